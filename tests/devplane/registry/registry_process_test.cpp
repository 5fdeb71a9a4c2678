// The registry devplane runs beside itself: started again when it dies, and never
// outliving devplane.
#include <csignal>
#include <filesystem>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "runtime_support.h"

namespace quelt::test {
namespace {

using devplane::runtime::test::eventually;

// The pid of `parent`'s child whose command is `name`, or -1.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    if (read_file(entry.path().string() + "/comm").rfind(name, 0) == 0) return std::stoi(pid);
  }
  return -1;
}

// Whether the registry answers /v2/ (401 without a token) through devplane's CA.
bool registry_answers(const Devplane& d) {
  const int status = RegistryClient(d, "").request("GET", "/v2/").status;
  return status == 401 || status == 200;
}

TEST(RegistryProcess, ARegistryThatDiesIsStartedAgain) {
  auto d = Devplane::start();
  const pid_t first = child_named(d->pid, "docker-registry");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(registry_answers(*d));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  pid_t second = -1;
  EXPECT_TRUE(eventually([&] {
    second = child_named(d->pid, "docker-registry");
    return second > 0 && second != first && registry_answers(*d);
  }, 20)) << read_file(d->log_path);
  EXPECT_THAT(read_file(d->log_path), ::testing::HasSubstr("the registry exited (signal 9); starting it again"));
  EXPECT_EQ(d->stop(), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }, 10)) << "the registry outlived devplane's stop";
}

}  // namespace
}  // namespace quelt::test
