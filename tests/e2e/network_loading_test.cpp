// Commands that never touch the network must not pay for loading libcurl, nor
// libcrypto, which only a static-site deploy needs for its digests.
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NetworkLoading, OfflineCommandsNeverMapLibcurl) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"--json", "sizes"}}) {
    SCOPED_TRACE(args.back());
    quelt::test::RunOptions opts;
    opts.args = args;
    // The dynamic loader reports every library it maps on standard error.
    opts.env["LD_DEBUG"] = "libs";
    auto r = quelt::test::run(opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("libc.so.6"));  // the report is there at all
    EXPECT_THAT(r.err, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.err, Not(HasSubstr("quelt-net")));
    EXPECT_THAT(r.err, Not(HasSubstr("libcrypto")));
  }
}

namespace {

// The names in an object's dynamic symbol table that nm lists with `flags`.
std::vector<std::string> dynamic_symbols(const std::string& file, const std::string& flags) {
  quelt::test::RunOptions o;
  o.program = "/usr/bin/nm";
  o.args = {"-D", flags, "--format=posix", file};
  auto r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    names.push_back(name.substr(0, name.find('@')));
  }
  return names;
}

// A symbol of the C++ runtime or of C++ code: mangled names, the ABI's support
// functions and the unwinder.
bool is_cxx_symbol(const std::string& name) {
  for (const char* prefix : {"_Z", "__cxa_", "__gxx_", "_Unwind_"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Whether `file` is linked against the shared C++ runtime.
bool uses_shared_cxx_runtime(const std::string& file) {
  quelt::test::RunOptions o;
  o.program = "/usr/bin/readelf";
  o.args = {"-d", file};
  auto r = quelt::test::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.find("Shared library: [libstdc++.so.6]") != std::string::npos;
}

}  // namespace

// quelt carries its own C++ runtime and the network module uses the shared one;
// that is safe only while the C entry point is all that joins them.
TEST(NetworkLoading, OnlyTheCEntryPointJoinsQueltAndItsNetworkModule) {
  const std::string quelt = quelt::test::quelt_path();
  const std::string module = std::filesystem::path(quelt).parent_path() / "quelt-net.so";

  EXPECT_THAT(dynamic_symbols(module, "--defined-only"), ::testing::ElementsAre("quelt_net_interface"));
  EXPECT_TRUE(uses_shared_cxx_runtime(module));
  if (uses_shared_cxx_runtime(quelt)) {
    // The sanitized build links quelt against the shared runtime too: one runtime
    // serves both halves, and C++ symbols may bind between them.
    return;
  }
  for (const std::string& name : dynamic_symbols(quelt, "--defined-only")) {
    EXPECT_FALSE(is_cxx_symbol(name)) << "quelt exports " << name << ", which the module could bind to";
  }

  // A command that goes through the module: no C++ symbol of any loaded object
  // may be bound to the executable's copy of the runtime.
  quelt::test::RunOptions o;
  o.args = {"--project", "p", "-a", "w", "status"};
  o.env = {{"QUELT_API", "http://127.0.0.1:" + std::to_string(quelt::test::unused_port())},
           {"QUELT_API_TOKEN", "a-service-account-key"},
           {"LD_DEBUG", "bindings"}};
  auto r = quelt::test::run(o);
  EXPECT_THAT(r.err, HasSubstr("quelt-net.so"));  // the module was loaded and used
  EXPECT_THAT(r.err, HasSubstr("Couldn't connect"));
  std::istringstream lines(r.err);
  const std::string to_quelt = " to " + quelt + " [0]: normal symbol `";
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(to_quelt);
    if (at == std::string::npos) continue;
    std::string symbol = line.substr(at + to_quelt.size());
    symbol = symbol.substr(0, symbol.find('\''));
    EXPECT_FALSE(is_cxx_symbol(symbol)) << line;
  }
}
