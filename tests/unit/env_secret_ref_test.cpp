// `[env]` values taken from a secret: loaded, written back and sent as a reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy_spec.h"
#include "manifest.h"

using quelt::json;
using quelt::SecretKeyRef;
using ::testing::HasSubstr;

// The plain MODE string lands in env and the inline table in env_secrets; deploy_spec then merges
// both into spec.env, where the secret entry becomes a secretKeyRef object with name and key.
TEST(EnvSecretRef, LoadsNextToTextValuesAndCompilesToSecretKeyRef) {
  auto m = quelt::parse_app_toml(
      "app = \"shop\"\n[deploy]\nimage = \"img:1\"\n"
      "[env]\nMODE = \"prod\"\nDATABASE_URL = { secret = \"svc-db\", key = \"uri\" }\n");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->env, (std::map<std::string, std::string>{{"MODE", "prod"}}));
  EXPECT_EQ(m->env_secrets, (std::map<std::string, SecretKeyRef>{{"DATABASE_URL", {"svc-db", "uri"}}}));

  auto spec = quelt::deploy_spec(*m, std::nullopt);
  ASSERT_TRUE(spec);
  EXPECT_EQ((*spec)["spec"]["env"],
            (json{{"MODE", "prod"}, {"DATABASE_URL", {{"secretKeyRef", {{"key", "uri"}, {"name", "svc-db"}}}}}}));

  // A render and reparse must give an equal manifest, so secret entries survive being written
  // back.
  auto again = quelt::parse_app_toml(quelt::render_app_toml(*m));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *m);
}

// Covers a missing key, a non-string key, an extra member, name in place of secret, and a plain
// number; every one fails as Usage with a message naming env.DB.
TEST(EnvSecretRef, AnyOtherTableIsAnErrorNamingTheKey) {
  for (const char* value : {"{ secret = \"s\" }", "{ secret = \"s\", key = 1 }",
                            "{ secret = \"s\", key = \"k\", extra = \"x\" }", "{ name = \"s\", key = \"k\" }", "3"}) {
    SCOPED_TRACE(value);
    auto m = quelt::parse_app_toml(std::string("app = \"shop\"\n[env]\nDB = ") + value + "\n");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, quelt::Code::Usage);
    EXPECT_THAT(m.error().message, HasSubstr("invalid type for `env.DB`: expected a string"));
  }
}
