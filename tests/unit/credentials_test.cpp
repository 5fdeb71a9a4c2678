#include "credentials.h"

#include <filesystem>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults.h"
#include "fake_plane.h"
#include "harness.h"
#include "identity.h"

using quelt::Credentials;
using quelt::test::base64url;
using quelt::test::FakePlane;
using quelt::test::jwt_expiring_at;
using quelt::test::jwt_with_payload;
using quelt::test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The names in the credentials' directory: a save leaves nothing but the file.
std::vector<std::string> names_beside(const std::string& file) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    names.push_back(e.path().filename().string());
  return names;
}

int mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(JwtExp, ReadsOnlyAnIntegerExpiryFromAStrictPayload) {
  const std::string header = base64url(R"({"alg":"none"})");
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::int64_t> exp;
  };
  // "{}" encodes as "e30": its last character carries two unused bits.
  const std::vector<Case> cases = {
      {"plain", jwt_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"negative", jwt_with_payload(R"({"exp":-5})"), -5},
      {"largest", jwt_with_payload(R"({"exp":9223372036854775807})"), INT64_MAX},
      {"no signature segment", header + "." + base64url(R"({"exp":7})"), 7},
      {"too large", jwt_with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {"float with fraction", jwt_with_payload(R"({"exp":1700000000.5})"), std::nullopt},
      {"float without fraction", jwt_with_payload(R"({"exp":1700000000.0})"), std::nullopt},
      {"string", jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {"missing", jwt_with_payload(R"({"sub":"u"})"), std::nullopt},
      {"array payload", jwt_with_payload(R"([1])"), std::nullopt},
      {"text after the JSON", jwt_with_payload(R"({"exp":1} x)"), std::nullopt},
      {"padded", header + "." + base64url(R"({"exp":1})") + "=.sig", std::nullopt},
      {"standard alphabet", header + ".e30+.sig", std::nullopt},
      {"non-zero trailing bits", header + ".e31.sig", std::nullopt},
      {"impossible length", header + ".e30aa.sig", std::nullopt},
      {"one segment", base64url(R"({"exp":1})"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  ASSERT_EQ(base64url("{}"), "e30");
  for (const auto& c : cases) EXPECT_EQ(quelt::jwt_exp(c.token), c.exp) << c.name;
}

TEST(NowSecs, IsTheWallClock) {
  auto t = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(quelt::now_secs() - t), 1);
}

class CredentialsTest : public ::testing::Test {
 protected:
  quelt::test::IsolatedEnv iso_;
};

TEST_F(CredentialsTest, PathNeedsHome) {
  EXPECT_EQ(*Credentials::path(), iso_.home() + "/.config/quelt/credentials.json");
  iso_.env().set("HOME", std::nullopt);
  auto p = Credentials::path();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "HOME not set");
  EXPECT_EQ(Credentials{}.save(), "HOME not set");
  EXPECT_FALSE(Credentials::load());
}

TEST_F(CredentialsTest, SaveWritesThePrivateFileInItsFixedFormat) {
  Credentials c{"https://api.example", "acct \"1\"", "sess", "refr"};
  ::mode_t old = umask(0);  // a permissive umask must not widen the file
  auto err = c.save();
  umask(old);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(quelt::test::read_file(iso_.credentials_file()),
            "{\n  \"api_base\": \"https://api.example\",\n  \"account\": \"acct \\\"1\\\"\",\n"
            "  \"session_token\": \"sess\",\n  \"refresh_token\": \"refr\"\n}");
  EXPECT_EQ(mode_of(iso_.credentials_file()), 0600);
  EXPECT_EQ(names_beside(iso_.credentials_file()), std::vector<std::string>{"credentials.json"});

  auto back = Credentials::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->account, "acct \"1\"");
  EXPECT_EQ(back->refresh_token, "refr");
}

TEST_F(CredentialsTest, SaveReplacesAWorldReadableFileWithAPrivateOne) {
  quelt::test::write_file(iso_.credentials_file(), "old");
  chmod(iso_.credentials_file().c_str(), 0644);
  ASSERT_FALSE((Credentials{"b", "a", "s", "r"}.save()));
  EXPECT_EQ(mode_of(iso_.credentials_file()), 0600);
  EXPECT_EQ(Credentials::load()->session_token, "s");
}

TEST_F(CredentialsTest, LoadAcceptsOnlyFourStringKeys) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"any order and spacing",
       R"({"refresh_token":"r","session_token":"s","account":"a","api_base":"b","extra":1})", true},
      {"missing account", R"({"refresh_token":"r","session_token":"s","api_base":"b"})", false},
      {"number", R"({"refresh_token":"r","session_token":"s","account":7,"api_base":"b"})", false},
      {"null", R"({"refresh_token":null,"session_token":"s","account":"a","api_base":"b"})", false},
      {"key given twice",
       R"({"refresh_token":"r","session_token":"s","account":"a","api_base":"b","account":"c"})", false},
      {"not JSON", "{", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    quelt::test::write_file(iso_.credentials_file(), c.text);
    auto got = Credentials::load();
    EXPECT_EQ(got.has_value(), c.readable) << c.name;
    if (got) {
      EXPECT_EQ(got->api_base, "b");
      EXPECT_EQ(got->account, "a");
      EXPECT_EQ(got->session_token, "s");
      EXPECT_EQ(got->refresh_token, "r");
    }
  }
  std::filesystem::remove(iso_.credentials_file());
  EXPECT_FALSE(Credentials::load());
}

TEST_F(CredentialsTest, ResolvePrefersANonBlankKey) {
  quelt::test::write_credentials(iso_.home(), "https://stored.example", "acct", "sess", "refr");
  struct Case {
    std::string name;
    std::optional<std::string> key, api_env, override_;
    std::string base, token, account;
  };
  const std::vector<Case> cases = {
      {"override", " key-1\n", "https://env.example", "https://flag.example//", "https://flag.example", "key-1", ""},
      {"QUELT_API", "key-1", "https://env.example/", std::nullopt, "https://env.example", "key-1", ""},
      {"default", "key-1", std::nullopt, std::nullopt, quelt::kDefaultApiBase, "key-1", ""},
      // A blank key is no key: the stored session, with its own base, is used.
      {"blank key", "   ", "https://env.example", "https://flag.example", "https://stored.example", "sess", "acct"},
      {"no key", std::nullopt, std::nullopt, "https://flag.example", "https://stored.example", "sess", "acct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quelt::test::ScopedEnv env{{"QUELT_API_TOKEN", c.key}, {"QUELT_API", c.api_env}};
    auto got = Credentials::resolve(c.override_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->api_base, c.base);
    EXPECT_EQ(got->session_token, c.token);
    EXPECT_EQ(got->account, c.account);
    EXPECT_EQ(got->key_mode(), c.account.empty());
  }
  std::filesystem::remove(iso_.credentials_file());
  EXPECT_FALSE(Credentials::resolve(std::nullopt));
}

class FreshSessionTest : public CredentialsTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;

  Credentials stored(const std::string& session) {
    quelt::test::write_credentials(iso_.home(), plane_.url() + "/", "acct", session, "refresh-1");
    return *Credentials::load();
  }

  FakePlane plane_;
};

TEST_F(FreshSessionTest, KeyModeNeverRefreshes) {
  Credentials c{plane_.url(), "", "the-key", ""};
  EXPECT_EQ(*quelt::fresh_session(c, kNow), "the-key");
  EXPECT_TRUE(plane_.requests().empty());
}

TEST_F(FreshSessionTest, RefreshesAtOneHundredTwentySecondsLeftAndNotAt121) {
  std::string later = jwt_expiring_at(kNow + 121);
  Credentials keep = stored(later);
  EXPECT_EQ(*quelt::fresh_session(keep, kNow), later);
  EXPECT_TRUE(plane_.requests().empty());

  plane_.on("POST", "/v1/auth/cli/refresh", Reply::json({{"token", "new-session"}, {"other", 1}}));
  Credentials c = stored(jwt_expiring_at(kNow + 120));
  auto token = quelt::fresh_session(c, kNow);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "new-session");
  EXPECT_EQ(c.session_token, "new-session");

  auto seen = plane_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/auth/cli/refresh");  // one slash despite the stored base's
  EXPECT_EQ(seen[0].body, R"({"refresh_token":"refresh-1"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);

  auto file = Credentials::load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->session_token, "new-session");
  EXPECT_EQ(file->refresh_token, "refresh-1");
  EXPECT_EQ(file->account, "acct");
  EXPECT_EQ(mode_of(iso_.credentials_file()), 0600);
  EXPECT_EQ(names_beside(iso_.credentials_file()), std::vector<std::string>{"credentials.json"});
  plane_.expect_no_surprises();
}

TEST_F(FreshSessionTest, UnreadableExpiryMeansRefresh) {
  plane_.on("POST", "/v1/auth/cli/refresh", Reply::json({{"token", "new-session"}}));
  for (std::string session : {jwt_with_payload(R"({"exp":1800000000.5})"),
                              base64url("{}") + "." + base64url(R"({"exp":1800009999})") + "=.sig", std::string("opaque")}) {
    Credentials c = stored(session);
    EXPECT_EQ(*quelt::fresh_session(c, kNow), "new-session") << session;
  }
  EXPECT_EQ(plane_.requests().size(), 3u);
}

TEST_F(FreshSessionTest, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string name;
    Reply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rejected", Reply::json({{"detail", "expired"}}, 401), "refresh rejected (401 Unauthorized) — run `quelt login`"},
      {"server error", Reply::text(503, "<html>"), "refresh rejected (503 Service Unavailable) — run `quelt login`"},
      {"not JSON", Reply::text(200, "<html>"), "bad refresh response: "},
      {"cut short", Reply::text(200, R"({"token":"secret-new-session)"), "bad refresh response: "},
      {"no token", Reply::json({{"session", "x"}}), "bad refresh response: "},
      {"token not a string", Reply::json({{"token", 5}}), "bad refresh response: "},
  };
  const std::string old = jwt_expiring_at(kNow - 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plane_.on("POST", "/v1/auth/cli/refresh", c.reply).once();
    Credentials creds = stored(old);
    std::string before = quelt::test::read_file(iso_.credentials_file());
    auto token = quelt::fresh_session(creds, kNow);
    ASSERT_FALSE(token);
    EXPECT_THAT(token.error(), StartsWith(c.message));
    EXPECT_THAT(token.error(), ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(token.error(), ::testing::Not(HasSubstr("json.exception")));
    EXPECT_EQ(creds.session_token, old);
    EXPECT_EQ(quelt::test::read_file(iso_.credentials_file()), before);
  }
  plane_.expect_no_surprises();
}

TEST_F(FreshSessionTest, TransportAndSaveFailures) {
  Credentials gone{"https://127.0.0.1:" + std::to_string(quelt::test::unused_port()), "a", "s", "r"};
  auto t1 = quelt::fresh_session(gone, kNow);
  ASSERT_FALSE(t1);
  EXPECT_THAT(t1.error(), StartsWith("refresh request failed: "));
  EXPECT_THAT(t1.error(), ::testing::Not(HasSubstr("\"r\"")));

  plane_.on("POST", "/v1/auth/cli/refresh", Reply::json({{"token", "new-session"}}));
  Credentials c = stored("opaque");
  iso_.env().set("HOME", std::nullopt);
  auto t2 = quelt::fresh_session(c, kNow);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error(), "could not persist refreshed token: HOME not set");
  EXPECT_EQ(c.session_token, "opaque");
}

}  // namespace
