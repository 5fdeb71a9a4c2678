// The lines `quelt runs` prints: status, exit status and duration of each run.
#include "runs.h"

#include "test_names.h"

namespace {

TEST(RunDuration, ReadsAtTheScaleOfTheRun) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.0s"},          {399, "0.3s"},        {9'999, "9.9s"},    {10'000, "10s"},
      {59'999, "59s"},      {60'000, "1m00s"},    {185'000, "3m05s"}, {3'599'999, "59m59s"},
      {3'600'000, "1h00m"}, {7'620'000, "2h07m"}, {-1, "-"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(quelt::run_duration_text(ms), text) << ms;
}

TEST(RunListLine, ShowsWhatTheRecordTellsAndADashForTheRest) {
  const std::pair<json, const char*> cases[] = {
      {{{"name", "web-run-3"}, {"status", "Failed"}, {"exitCode", 3}, {"durationMs", 412}},
       "web-run-3                    Failed     exit 3   0.4s"},
      {{{"name", "web-run-2"}, {"status", "Running"}, {"exitCode", nullptr}, {"durationMs", nullptr}},
       "web-run-2                    Running    -        -"},
      {{{"name", "web-run-1"}}, "web-run-1                    ?          -        -"},
      // Not an integer, or beyond what a signed 64-bit value holds: not known.
      {{{"name", "a-very-long-application-name-run-10"}, {"status", "Succeeded"}, {"exitCode", "0"},
        {"durationMs", 1.5}},
       "a-very-long-application-name-run-10 Succeeded  -        -"},
      {{{"name", "web-run-4"}, {"status", "Failed"}, {"exitCode", 18'446'744'073'709'551'615ull}},
       "web-run-4                    Failed     -        -"},
      {{{"name", "web-run-5"}, {"status", "Failed"}, {"exitCode", 137}, {"durationMs", 125'000}},
       "web-run-5                    Failed     exit 137 2m05s"},
  };
  for (const auto& [run, line] : cases) EXPECT_EQ(quelt::run_list_line(run), line) << run.dump();
}

}  // namespace
