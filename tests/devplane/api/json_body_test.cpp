// The one reader of request bodies: nesting measured before parsing (brackets in
// strings do not count, escapes are followed), then a strict parse; every refusal
// is a 400 with a detail.
#include "api/json_body.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace devplane {
namespace {

TEST(JsonBody, DepthCountsOnlyTheBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"17", 0},
      {"[]", 1},
      {"{\"a\": [1, {\"b\": []}]}", 4},
      {"[[], [], []]", 2},
      {"\"[[[[\"", 0},
      {"[\"]]]]\", [[]]]", 3},
      {"[\"\\\"[[[\", []]", 2},    // an escaped quote does not end the string
      {"[\"\\\\\", [[]]]", 3},     // an escaped backslash does not escape the quote after it
      {"]]]][[", 2},               // unbalanced: the parser says what is wrong
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth(c.text, 100), c.depth) << c.text;
}

TEST(JsonBody, CountingStopsJustPastTheLimit) {
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(json_depth(deep, 64), 65u);
  EXPECT_EQ(json_depth(deep, 1'000'000), 1'000'000u);
}

TEST(JsonBody, RefusalsAre400WithADetail) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    std::string detail;  // empty: read
  };
  const std::vector<Case> cases = {
      {"{\"spec\": {}}", ""},
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), "request body nests arrays and objects deeper than 64 levels"},
      {nested(5'000'000), "request body nests arrays and objects deeper than 64 levels"},
      {"{\"a\": 1, \"a\": 2}", "request body is not valid JSON: duplicate key 'a'"},
      {"{\"spec\": ", "request body is not valid JSON: "},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.body = c.body;
    httplib::Response res;
    auto doc = read_json_body(req, res);
    const std::string what = c.body.substr(0, 40);
    if (c.detail.empty()) {
      EXPECT_TRUE(doc.has_value()) << what << " -> " << res.body;
      continue;
    }
    EXPECT_FALSE(doc.has_value()) << what;
    EXPECT_EQ(res.status, 400) << what;
    const auto body = quelt::json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res.body;
    EXPECT_EQ(body.value("detail", "").rfind(c.detail, 0), 0u) << what << " -> " << res.body;
  }
}

}  // namespace
}  // namespace devplane
