// quelt-devplane's start as a newcomer meets it: the ports it serves on are its own
// (a second devplane on a busy port stops at once, saying why), and `env` speaks
// only for a state directory that a `serve` made.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "fake_plane.h"
#include "harness.h"
#include "port_sharer.h"

namespace quelt::test {
namespace {

using ::testing::HasSubstr;

RunResult devplane(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   bool prints_secret = false) {
  RunOptions o;
  o.program = devplane_path();
  o.args = std::move(args);
  o.env = std::move(env);
  o.prints_secret = prints_secret;
  // One that wrongly starts serving would run until killed here.
  o.time_limit = std::chrono::seconds(60);
  return run(o);
}

std::string busy(int port) {
  return "quelt-devplane: port " + std::to_string(port) + " is in use (is another quelt-devplane running?)\n";
}

}  // namespace

TEST(DevplaneStart, ASecondServeOnABusyPortExitsAtOnce) {
  auto first = Devplane::start();
  PortSharer sharing;
  struct Case {
    const char* what;
    int api;
    int registry;
    int busy;
  };
  const Case cases[] = {
      {"the API port of a running devplane", first->api_port, unused_port(), first->api_port},
      {"its registry port", unused_port(), first->registry_port, first->registry_port},
      {"a port another program shares out", sharing.port(), unused_port(), sharing.port()},
      {"a registry port another program shares out", unused_port(), sharing.port(), sharing.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = temp_dir() + "/second";
    RunResult second = devplane({"serve", "--port", std::to_string(c.api), "--registry-port",
                                 std::to_string(c.registry), "--state", state});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, busy(c.busy));
    EXPECT_FALSE(std::filesystem::exists(state + "/serve.json"));
  }
  // Every request still reaches the first devplane, which knows its own key.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first->get("/v1/orgs").status, 200) << i;
}

TEST(DevplaneStart, EnvNeedsTheStateOfAServe) {
  // Neither a --state that names nothing, nor the default place under a fresh home.
  const std::string nothing = temp_dir() + "/nothing";
  RunResult r = devplane({"env", "--state", nothing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quelt-devplane: no devplane state in " + nothing +
                       " (start `quelt-devplane serve` first, or pass --state)\n");
  EXPECT_FALSE(std::filesystem::exists(nothing));

  const std::string home = temp_dir();
  r = devplane({"env"}, {{"HOME", home}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quelt-devplane: no devplane state in " + home +
                       "/.local/state/quelt-devplane (start `quelt-devplane serve` first, or pass --state)\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/.local/state/quelt-devplane"));

  // The state a serve made: its address, its key and its authority. (The run's
  // job is to print the key.)
  auto d = Devplane::start();
  r = devplane({"env", "--state", d->state_dir}, {}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "export QUELT_API='" + d->api + "'\nexport QUELT_API_TOKEN='" + d->key +
                       "'\nexport QUELT_EXTRA_CA_CERTS='" + d->ca_path + "'\n");
}

}  // namespace quelt::test
