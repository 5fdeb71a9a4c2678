// Which known word a mistyped one stands for.
#include "typo.h"

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> kCommands = {"login", "logs", "deploy", "destroy", "docs", "doctor", "status", "pg"};
const std::vector<std::string> kFlags = {"--image", "--detach", "--timeout", "--json", "--api", "--project", "--app"};

}  // namespace

TEST(Typo, EditDistanceCountsASwapOfNeighboursAsOne) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t want;
  };
  const Case cases[] = {
      {"deploy", "deploy", 0}, {"dploy", "deploy", 1},  {"deplyo", "deploy", 1}, {"--imgae", "--image", 1},
      {"dpleoy", "deploy", 2}, {"", "pg", 2},           {"logs", "", 4},         {"status", "statsu", 1},
      {"abc", "xyz", 3},       {"deploy", "destroy", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quelt::edit_distance(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(quelt::edit_distance(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(Typo, NearestOnlyWhenCloseForItsLength) {
  struct Case {
    const char* typed;
    const std::vector<std::string>& candidates;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"dploy", kCommands, "deploy"},
      {"statsu", kCommands, "status"},
      {"lgs", kCommands, "logs"},
      {"dcos", kCommands, "docs"},
      {"deploy", kCommands, std::nullopt},     // a known word is no typo
      {"pq", kCommands, std::nullopt},         // too short to guess
      {"nosuchcommand", kCommands, std::nullopt},
      {"dplyo", kCommands, std::nullopt},      // two edits are too many for five letters
      {"--imgae", kFlags, "--image"},
      {"--projet", kFlags, "--project"},
      {"--jsn", kFlags, "--json"},
      {"--ap", kFlags, std::nullopt},          // two letters after the dashes
      {"--nosuchflag", kFlags, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt::nearest(c.typed, c.candidates), c.want) << c.typed;
  // A tie goes to the earlier candidate.
  EXPECT_EQ(quelt::nearest("abcx", {"abcy", "abcz"}), "abcy");
  EXPECT_EQ(quelt::nearest("abcx", {"abcz", "abcy"}), "abcz");
}
