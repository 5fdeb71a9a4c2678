/*
 * Checks the helpers a browser sign-in passes through: callback_query picks the query out of the
 * raw request line, parse_callback_query decodes it into CallbackParams, and callback_response
 * builds the page sent back. Further tests cover the broker login URL, the pairing clamps, the
 * account label and url_host.
 */
#include "login_flow.h"

#include <gtest/gtest.h>

#include "url_host.h"

namespace quelt {
namespace {

// Only % with two hex digits of either case decodes and + becomes a space; a lone or short % stays
// literal, and bytes that form no UTF-8 come out as the three-byte replacement character.
TEST(DecodeQueryValue, PlusPercentAndInvalidBytes) {
  struct Case {
    const char* raw;
    const char* decoded;
  } cases[] = {
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%2b%2F", "+/"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%41%", "A%"},
      {"%FF", "\xEF\xBF\xBD"},       // a lone byte that is not UTF-8
      {"%C3%A9", "\xC3\xA9"},        // é
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_query_value(c.raw), c.decoded) << c.raw;
}

TEST(ParseCallbackQuery, RecognisedKeysLastWinsAndUndecodedKeys) {
  // Recognised keys are token, refresh, account and error, matched without decoding, so tok%65n is
  // ignored; a repeated token keeps its last value t2, and pieces without = such as junk are
  // skipped.
  CallbackParams p = parse_callback_query("token=t%2B1&refresh=r+1&account=acc&token=t2&junk&x=1&tok%65n=no&error");
  EXPECT_EQ(p.token, "t2");
  EXPECT_EQ(p.refresh, "r 1");
  EXPECT_EQ(p.account, "acc");
  EXPECT_FALSE(p.error);  // "error" without "=" is skipped
  EXPECT_TRUE(p.complete());

  EXPECT_EQ(parse_callback_query("error=access+denied&token=t").error, "access denied");
  EXPECT_FALSE(parse_callback_query("").token);
}

// A value that decodes to only whitespace, whether +, %09 or an ideographic space, counts as
// missing for complete().
TEST(CallbackParams, BlankValuesCountAsMissing) {
  struct Case {
    const char* query;
    bool complete;
  } cases[] = {
      {"token=t&refresh=r&account=a", true},
      {"token=t&refresh=r&account=", false},
      {"token=t&refresh=r&account=+%09", false},
      {"token=%E3%80%80&refresh=r&account=a", false},  // ideographic space only
      {"token=t&refresh=r", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_callback_query(c.query).complete(), c.complete) << c.query;
}

// Only GET, then /callback with a ?, then an HTTP version passes; the method is case-sensitive, a
// trailing \r is tolerated, a bare ? yields an empty query, and a missing version or an extra word
// yields nullopt.
TEST(CallbackQuery, OnlyGetOfTheCallbackPathWithAQuery) {
  struct Case {
    const char* line;
    std::optional<std::string> query;
  } cases[] = {
      {"GET /callback?token=a HTTP/1.1\r", "token=a"},
      {"GET /callback?token=a HTTP/1.0", "token=a"},
      {"GET /callback? HTTP/1.1", ""},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"GET /callbackx?token=a HTTP/1.1", std::nullopt},
      {"POST /callback?token=a HTTP/1.1", std::nullopt},
      {"get /callback?token=a HTTP/1.1", std::nullopt},
      {"GET /callback?token=a", std::nullopt},
      {"GET /callback?token=a HTTP/1.1 extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(callback_query(c.line), c.query) << c.line;
}

// Any recognised key, even an empty error, gives the failure page unless the callback is complete
// and has no error; a query with none of them gets the unexpected page.
TEST(CallbackResponse, SignedInPageOnlyForACompleteCallback) {
  const std::string signed_in = "You're signed in to quelt. You can close this tab and return to the terminal.";
  const std::string failed = "Login failed. You can close this tab and try again.";
  const std::string unexpected = "Unexpected callback. You can close this tab.";
  struct Case {
    const char* query;
    const std::string& message;
  } cases[] = {
      {"token=t&refresh=r&account=a", signed_in},
      {"token=t&refresh=r&account=a&error=x", failed},
      {"token=t", failed},
      {"token=t&refresh=r&account=%20", failed},
      {"error=", failed},
      {"state=1", unexpected},
  };
  for (const Case& c : cases) {
    std::string res = callback_response(parse_callback_query(c.query));
    // Splits head from body at the blank line so Content-Length can be checked against the body's
    // real size.
    std::size_t head_end = res.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string body = res.substr(head_end + 4);
    // Seventeen characters are exactly the status line with its CRLF; every outcome uses 200 OK.
    EXPECT_EQ(res.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.query;
    EXPECT_NE(res.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(body.find("<p>" + c.message + "</p></body>"), std::string::npos) << c.query << "\n" << body;
  }
}

TEST(BrokerLoginUrl, EncodesTheRedirectAndTheHint) {
  EXPECT_EQ(broker_login_url("https://api.example", 4242, std::nullopt),
            "https://api.example/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback");
  EXPECT_EQ(broker_login_url("https://api.example", 1, std::string("a+b@c.d")),
            "https://api.example/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A1%2Fcallback"
            "&login_hint=a%2Bb%40c.d");
  EXPECT_EQ(broker_login_url("b", 1, std::string(" \t")).find("login_hint"), std::string::npos);
}

// The interval is clamped to 1 to 10 seconds and the lifetime to 30 to 1800; a request of 60 gives
// 10 and 60, and the int64 extremes clamp without overflow.
TEST(PairingClamps, IntervalAndLifetime) {
  struct Case {
    std::int64_t requested, interval, lifetime;
  } cases[] = {
      {INT64_MIN, 1, 30}, {-5, 1, 30}, {0, 1, 30}, {5, 5, 30}, {10, 10, 30},
      {60, 10, 60},       {1800, 10, 1800}, {86400, 10, 1800}, {INT64_MAX, 10, 1800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairing_interval_secs(c.requested), c.interval) << c.requested;
    EXPECT_EQ(pairing_lifetime_secs(c.requested), c.lifetime) << c.requested;
  }
}

// Members are tried in turn and trimmed; a blank or non-string one is passed over, and when none
// is usable, or me is an array or null, the fallback acct is returned.
TEST(AccountLabel, FirstUsableMemberTrimmed) {
  struct Case {
    json me;
    const char* label;
  } cases[] = {
      {json{{"displayName", " Ada "}, {"username", "ada"}}, "Ada"},
      {json{{"displayName", "  "}, {"display_name", 3}, {"username", "ada"}}, "ada"},
      {json{{"display_name", "Ada L"}, {"email", "a@x"}}, "Ada L"},
      {json{{"email", "a@x"}}, "a@x"},
      {json{{"displayName", "\xE3\x80\x80"}}, "acct"},  // ideographic space only
      {json::array({"Ada"}), "acct"},
      {json(nullptr), "acct"},
  };
  for (const Case& c : cases) EXPECT_EQ(account_label(c.me, "acct"), c.label) << c.me.dump();
}

// Scheme, user info, port, path, query and fragment are removed and IPv6 brackets stripped; user
// info ends at the last @ before the host, an @ in the query or fragment is not user info, and an
// empty or unclosed host yields an empty string.
TEST(UrlHost, BareHostForTheResolver) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://app.example.com", "app.example.com"},
      {"https://app.example.com/path?q=1#f", "app.example.com"},
      {"https://app.example.com:8443/x", "app.example.com"},
      {"https://user:pw@app.example.com:8443", "app.example.com"},
      {"https://a@b@app.example.com/", "app.example.com"},
      {"https://[2001:db8::1]:443/x", "2001:db8::1"},
      {"https://[::1]", "::1"},
      {"https://app.example.com?x=@evil", "app.example.com"},
      {"https://app.example.com#@evil", "app.example.com"},
      {"https://", ""},
      {"https://[::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace quelt
