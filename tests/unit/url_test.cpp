#include "url.h"

#include <gtest/gtest.h>

TEST(Urlencode, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"caf\xc3\xa9", "caf%C3%A9"},  // each byte of a multi-byte character on its own
      {"100%", "100%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quelt::urlencode(c.in), c.out) << c.in;
}

TEST(PercentDecode, BytesFromEscapesAndPlusOnlyInQueries) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a%20b%2Fc", false, "a b/c"},  {"%41%4a%4A", false, "AJJ"},
      {"100%", false, "100%"},        {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},    {"p%00q", false, std::string("p\0q", 3)},
      {"a+b", false, "a+b"},          {"a+b%2B", true, "a b+"},
      {"%E2%9C%93", true, "\xe2\x9c\x93"},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt::percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(ApiPath, NamesAndIdsStayOneSegment) {
  EXPECT_EQ(quelt::api_path("/v1/projects/{}/apps/{}", {"web-prod", "app_1"}), "/v1/projects/web-prod/apps/app_1");
  EXPECT_EQ(quelt::api_path("/v1/projects/{}/apps", {"a/b?c#d"}), "/v1/projects/a%2Fb%3Fc%23d/apps");
  EXPECT_EQ(quelt::api_path("/v1/projects/{}/secrets/{}/reveal", {"p", "x y"}), "/v1/projects/p/secrets/x%20y/reveal");
}

TEST(ApiPath, DotSegmentsCannotClimbThePath) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"..", "/v1/projects/%2E%2E/apps"},
      {".", "/v1/projects/%2E/apps"},
      {"...", "/v1/projects/.../apps"},  // not a dot segment: stays as it is
      {"..a", "/v1/projects/..a/apps"},
      {"../x", "/v1/projects/..%2Fx/apps"},
  };
  for (const auto& c : cases) EXPECT_EQ(quelt::api_path("/v1/projects/{}/apps", {c.in}), c.out) << c.in;
}

TEST(RedactPassword, HidesOnlyThePasswordOfTheUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://u:s3cret@10.0.0.5:5432/db", "postgres://u:***@10.0.0.5:5432/db"},
      {"redis://:pw@127.0.0.6:6379", "redis://:***@127.0.0.6:6379"},
      {"postgres://u:p%40ss@h/db?sslmode=require", "postgres://u:***@h/db?sslmode=require"},
      {"postgres://u:pa@ss@h/db", "postgres://u:***@h/db"},          // an unencoded "@" in the password
      {"postgres://u@h/db", "postgres://u@h/db"},                    // no password
      {"postgres://h:5432/db", "postgres://h:5432/db"},              // no user information
      {"postgres://h/db?user=a:b@c", "postgres://h/db?user=a:b@c"},  // "@" only after the authority
      {"not a uri", "not a uri"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quelt::redact_password(in), out) << in;
}
