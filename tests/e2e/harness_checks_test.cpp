// The checks every run of the harness applies: a secret a fixture issued must not
// show in any output, and a sanitizer's report fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "identity.h"

using json = nlohmann::json;
using quelt::test::FakePlane;
using quelt::test::Reply;
using quelt::test::RunOptions;

namespace {

quelt::test::RunResult print(const std::string& text, bool prints_secret = false, bool to_stderr = false) {
  RunOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", to_stderr ? "printf '%s\\n' \"$0\" >&2" : "printf '%s\\n' \"$0\"", text};
  o.prints_secret = prints_secret;
  return quelt::test::run(o);
}

}  // namespace

TEST(HarnessChecks, AnIssuedSecretInAnyOutputFailsTheTest) {
  FakePlane plane;
  // What the plane serves is registered as it is served: here to quelt, listing the apps.
  plane.on("GET", "/v1/projects/p/apps", Reply::json(json::array({{{"token", "served-token-0123"}}})));
  RunOptions o;
  o.env = plane.env("the service/account+key");
  o.args = {"--project", "p", "-a", "w", "status"};
  quelt::test::run(o);
  ASSERT_FALSE(plane.requests("GET", "/v1/projects/p/apps").empty());

  EXPECT_NONFATAL_FAILURE(print("key: the service/account+key"), "appears in the stdout");
  EXPECT_NONFATAL_FAILURE(print("served-token-0123", false, true), "appears in the stderr");
  // Percent-encoded, as inside a URL.
  EXPECT_NONFATAL_FAILURE(print("https://x/?t=the%20service%2Faccount%2Bkey"), "appears in the stdout");
  // A session written for a run is watched too.
  const std::string home = quelt::test::temp_dir();
  quelt::test::write_credentials(home, plane.url(), "acct", "stored-session-token", "stored-refresh-token");
  EXPECT_NONFATAL_FAILURE(print("stored-refresh-token"), "appears in the stdout");

  // A run whose job is to print one opts out; other text passes.
  print("the service/account+key", true);
  print("nothing secret here");
}

TEST(HarnessChecks, ASanitizerReportFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(print("==12==ERROR: AddressSanitizer: heap-use-after-free on address", false, true),
                          "a sanitizer reported an error");
  EXPECT_NONFATAL_FAILURE(print("src/x.cpp:3:5: runtime error: signed integer overflow", false, true),
                          "a sanitizer reported an error");
}

// A run that does not end, or leaves a process holding its output open, is killed
// at its time limit and fails the test instead of stalling the suite.
TEST(HarnessChecks, ARunPastItsTimeLimitIsKilledAndFailsTheTest) {
  for (const char* script : {"echo started; exec sleep 60", "sleep 60 & echo started"}) {
    SCOPED_TRACE(script);
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.time_limit = std::chrono::seconds(1);
    quelt::test::RunResult r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(r = quelt::test::run(o), "was still running after 1 s and was killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.out, "started\n");
  }
}
