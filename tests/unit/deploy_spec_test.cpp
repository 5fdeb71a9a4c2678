/*
 * Checks that deploy_spec turns a parsed app.toml manifest into the JSON deploy request, and that
 * parse_duration_secs accepts exactly its duration grammar. Each spec test parses TOML text with
 * manifest, builds the request with spec_of, and then compares either the whole document or single
 * members. Together the tests fix which members are always present and which appear only when
 * their table is set. They also cover how a static kind reshapes the request and which image
 * inputs are refused with a Usage error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "deploy_spec.h"

using quelt::AppToml;
using quelt::Code;
using quelt::json;
using quelt::parse_duration_secs;

namespace {

// A parse failure is reported with the loader's message attached, and a default AppToml is
// returned. The calling test keeps running and fails on its own comparisons rather than stopping
// here.
AppToml manifest(const std::string& toml) {
  auto m = quelt::parse_app_toml(toml);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : AppToml{};
}

// Leaving image unset makes deploy_spec use the manifest's [deploy].image. A given string replaces
// it, even when blank. On failure this records the message and returns a null json, so later
// member lookups still run.
json spec_of(const AppToml& m, const std::optional<std::string>& image = std::nullopt) {
  auto spec = quelt::deploy_spec(m, image);
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().message);
  return spec ? *spec : json();
}

}  // namespace

TEST(DeploySpec, MinimalManifestHasExactlyTheAlwaysMembers) {
  json spec = spec_of(manifest("app = \"shop\"\n[deploy]\nimage = \"nginx:1\"\n"));
  // The exact string fixes the full member set for a manifest with no optional tables: env is an
  // empty object, replicas is 1, and cpuMillis and memoryMb are 0 when no [scale].size is given.
  EXPECT_EQ(quelt::dump_compact(spec),
            R"({"spec":{"cpuMillis":0,"env":{},"image":"nginx:1","kind":"web","memoryMb":0,"name":"shop","replicas":1}})");
}

TEST(DeploySpec, EveryConditionalMember) {
  json spec = spec_of(manifest(R"(app = "shop"
kind = "cron"
[deploy]
image = " nginx "
[http]
port = 8080
[http.checks]
path = "/healthz"
interval = "1m"
timeout = "5"
[env]
Z = "last"
A = "first"
[scale]
replicas = 0
size = "small-2"
[network]
network = "private"
security_groups = ["a", "b"]
[cron]
schedule = "@hourly"
command = ["job", "--x"]
[static]
spa = true
)"));
  // Several rules are read from this document. The image keeps its surrounding spaces. replicas 0
  // is copied rather than defaulted. "small-2" becomes 500 CPU millis and 512 MB. "1m" gives 60,
  // and the bare "5" gives 5 seconds. No staticConfig appears for a cron kind, even though
  // [static] is set. Comparing parsed json ignores member order.
  json expected = json::parse(R"({"spec":{
    "name":"shop","kind":"cron","image":" nginx ","env":{"A":"first","Z":"last"},"replicas":0,
    "cpuMillis":500,"memoryMb":512,"size":"small-2","httpPort":8080,"healthPath":"/healthz",
    "healthIntervalS":60,"healthTimeoutS":5,"cronSchedule":"@hourly","cronCommand":["job","--x"],
    "network":"private","securityGroups":["a","b"]}})");
  EXPECT_EQ(spec, expected);
}

TEST(DeploySpec, UnknownSizeIsCopiedWithZeroResources) {
  // The size lookup is case-sensitive. "Small-2" matches no known size, so the name is copied and
  // both resources stay 0.
  json spec = spec_of(manifest("app = \"a\"\n[deploy]\nimage = \"i\"\n[scale]\nsize = \"Small-2\"\n"));
  EXPECT_EQ(spec["spec"]["size"], "Small-2");
  EXPECT_EQ(spec["spec"]["cpuMillis"], 0);
  EXPECT_EQ(spec["spec"]["memoryMb"], 0);
}

TEST(DeploySpec, InvalidDurationsAreLeftOutSilently) {
  // "10 s" fails on its inner space. The timeout fits as a count but overflows 64 bits once
  // multiplied by 3600. Both members are simply absent, and the spec still builds.
  json spec = spec_of(manifest(
      "app = \"a\"\n[deploy]\nimage = \"i\"\n[http.checks]\ninterval = \"10 s\"\ntimeout = \"99999999999999999h\"\n"));
  EXPECT_FALSE(spec["spec"].contains("healthIntervalS"));
  EXPECT_FALSE(spec["spec"].contains("healthTimeoutS"));
}

TEST(DeploySpec, StaticAddsItsConfigAndDropsServingMembers) {
  json spec = spec_of(manifest(R"(app = "site"
kind = "static"
[http]
port = 80
[http.checks]
path = "/"
interval = "5s"
timeout = "1s"
[network]
network = "n"
security_groups = ["g"]
[static]
dir = "dist"
spa = true
)"),
                      "registry.example/p/site:v3");
  // For a static kind, the HTTP, health and network members are all dropped. The image comes from
  // the override. staticConfig holds null for the unset notFound and immutable, and dir does not
  // appear in it.
  EXPECT_EQ(quelt::dump_compact(spec),
            R"({"spec":{"cpuMillis":0,"env":{},"image":"registry.example/p/site:v3","kind":"static","memoryMb":0,)"
            R"("name":"site","replicas":1,"staticConfig":{"immutable":null,"notFound":null,"spa":true}}})");

  json full = spec_of(manifest("app = \"s\"\nkind = \"static\"\n[static]\nnot_found = \"404.html\"\nimmutable = []\n"),
                      "ref");
  // An empty immutable list stays an empty array rather than null, and spa defaults to false.
  EXPECT_EQ(full["spec"]["staticConfig"], json::parse(R"({"immutable":[],"notFound":"404.html","spa":false})"));
}

TEST(DeploySpec, KindIsCaseSensitive) {
  // "Static" is not the static kind, so the request is built as a serving app that keeps httpPort
  // and gets no staticConfig.
  json spec = spec_of(manifest("app = \"a\"\nkind = \"Static\"\n[deploy]\nimage = \"i\"\n[http]\nport = 80\n"));
  EXPECT_FALSE(spec["spec"].contains("staticConfig"));
  EXPECT_EQ(spec["spec"]["httpPort"], 80);
}

TEST(DeploySpec, OverrideReplacesTheManifestImage) {
  json spec = spec_of(manifest("app = \"a\"\n[deploy]\nimage = \"old\"\n"), "new");
  EXPECT_EQ(spec["spec"]["image"], "new");
}

TEST(DeploySpec, NoUsableImage) {
  const std::string no_image = "no image — set [deploy].image in app.toml or pass --image";
  const std::string internal = "internal: a static deploy reached the spec builder without a pushed artifact";
  struct Case {
    std::string toml;
    std::optional<std::string> override_image;
    std::string message;
  };
  // A manifest image of only spaces and a tab counts as missing. A static kind needs a non-blank
  // override, and a whitespace-only one is treated like none. All of these cases fail with
  // Code::Usage.
  const Case cases[] = {
      {"app = \"a\"\n", std::nullopt, no_image},
      {"app = \"a\"\n[deploy]\nimage = \" \\t \"\n", std::nullopt, no_image},
      // A blank override does not fall back to the manifest's image.
      {"app = \"a\"\n[deploy]\nimage = \"nginx\"\n", std::string(""), no_image},
      {"app = \"a\"\nkind = \"static\"\n", std::nullopt, internal},
      {"app = \"a\"\nkind = \"static\"\n", std::string("  "), internal},
  };
  for (const Case& c : cases) {
    auto spec = quelt::deploy_spec(manifest(c.toml), c.override_image);
    ASSERT_FALSE(spec.has_value()) << c.toml;
    EXPECT_EQ(spec.error().code, Code::Usage);
    EXPECT_EQ(spec.error().message, c.message) << c.toml;
  }
}

// The accepted form is an optional sign, decimal digits with leading zeros allowed, and at most
// one lowercase unit from s, m or h. Whitespace around the text is trimmed. Worked limits:
// 153722867280912930 × 60 = 9223372036837775800 fits in int64, but adding one more minute passes
// 9223372036854775807. Likewise -2562047788015216 × 3600 falls below the minimum.
TEST(DurationSecs, Grammar) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {"5m", 300},
      {"2h", 7200},
      {"-5m", -300},
      {"+7", 7},
      {"+1h", 3600},
      {"0s", 0},
      {"  45s\t\n", 45},
      {"007m", 420},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"s", std::nullopt},
      {"-", std::nullopt},
      {"-s", std::nullopt},
      {"+m", std::nullopt},
      {"1.5m", std::nullopt},
      {"2d", std::nullopt},
      {"10 s", std::nullopt},
      {"5ms", std::nullopt},
      {"5S", std::nullopt},
      {"5\xc2\xb5", std::nullopt},  // a non-ASCII last character
      {"--5", std::nullopt},
      {"1_000", std::nullopt},
      // The 64-bit limits are accepted as plain seconds and in units while they fit;
      // anything past them is rejected rather than wrapped.
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775807s", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809s", std::nullopt},
      {"153722867280912930m", 153722867280912930 * 60},
      {"153722867280912931m", std::nullopt},
      {"2562047788015215h", 2562047788015215 * 3600},
      {"2562047788015216h", std::nullopt},
      {"-2562047788015216h", std::nullopt},
      {"99999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is printed in quotes so that the whitespace cases can be read in a failure.
    EXPECT_EQ(parse_duration_secs(c.text), c.secs) << '"' << c.text << '"';
  }
}
