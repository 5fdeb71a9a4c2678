/*
 * Checks the dotenv writer and reader against each other and separately. render_env_lines output
 * is fed back through parse_env_lines, which must return each awkward value byte for byte. The
 * output format is pinned exactly: bare values when plain, double quotes otherwise, and keys in
 * the map's sorted order. fits_env_line refuses a line feed, and quoted lines are read literally
 * with no escape processing.
 */
#include "dotenv.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// On failure this records the message and returns no pairs, so the comparison that follows fails
// visibly.
Pairs parse(const std::string& text) {
  auto pairs = quelt::parse_env_lines(text);
  EXPECT_TRUE(pairs) << (pairs ? "" : pairs.error().message);
  return pairs ? *pairs : Pairs();
}

}  // namespace

TEST(Dotenv, EveryValueReadsBackByteForByte) {
  const std::vector<std::string> values = {
      "",
      "plain-value_1.2:3/4@5+6%7=8~",
      "two words",
      "  leading and trailing  ",
      "a\rb\r",
      "say \"hi\"",
      "\"",
      "\"quoted\"",
      "'single'",
      "# not a comment",
      "value # with a hash",
      "$HOME and ${PATH} and $(id)",
      "back\\slash",
      "\\n is no line feed",
      "ends with a backslash\\",
      "\\\"",
      "\\\\\\",
      "tab\there",
      "caf\xc3\xa9 \xc2\xa0no-break\xc2\xa0",
      "\xe2\x80\x83",  // an em space, which the reader trims outside quotes
      "export X=1",
      "=starts with equals",
      std::string("nul\0byte", 8),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // Each value is rendered alone under key V. Carriage returns, a NUL byte, quotes and trailing
    // backslashes must all survive the round trip.
    const std::string text = quelt::render_env_lines({{"V", value}});
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(parse(text), (Pairs{{"V", value}})) << text;
  }
}

TEST(Dotenv, PlainValuesAreWrittenBareAndOthersInDoubleQuotes) {
  const std::map<std::string, std::string> pairs = {
      {"URL", "postgresql://u@h:5432/db"}, {"EMPTY", ""}, {"SPACED", "a b"}, {"QUOTE", "x\"y"}, {"SLASH", "c:\\dir"}};
  // Inner quotes and backslashes are not escaped; the value is only wrapped. So x"y is written as
  // "x"y".
  EXPECT_EQ(quelt::render_env_lines(pairs),
            "EMPTY=\n"
            "QUOTE=\"x\"y\"\n"
            "SLASH=\"c:\\dir\"\n"
            "SPACED=\"a b\"\n"
            "URL=postgresql://u@h:5432/db\n");
  EXPECT_TRUE(quelt::fits_env_line("a \"b\" \\n \r"));
  EXPECT_FALSE(quelt::fits_env_line("line one\nline two"));
}

TEST(Dotenv, QuotedValuesAreTakenAsTheyStand) {
  struct Case {
    std::string line, value;
  };
  // Inside double quotes, backslash sequences stay literal, and one pair of outer quotes is
  // removed. An unmatched opening quote is kept, and single quotes are never stripped.
  const std::vector<Case> cases = {
      {R"(K="a\nb")", "a\\nb"},
      {R"(K="say \"hi\"")", "say \\\"hi\\\""},
      {R"(K="C:\Users\tmp")", "C:\\Users\\tmp"},
      {R"(K=""inner"")", "\"inner\""},
      {R"(K="open)", "\"open"},
      {R"(K='kept')", "'kept'"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.line), (Pairs{{"K", c.value}})) << c.line;
}
