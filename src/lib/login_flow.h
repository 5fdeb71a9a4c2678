// The pure parts of signing in: the broker URL, the loopback callback's query and
// the page it is answered with, the remote pairing's clamps, and the label that
// names an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

namespace quelt {

// What the broker's redirect to the loopback listener carried.
struct CallbackParams {
  std::optional<std::string> token;
  std::optional<std::string> refresh;
  std::optional<std::string> account;
  std::optional<std::string> error;

  // Token, refresh token and account all present and not blank.
  bool complete() const;
};

// "{base}/v1/auth/cli/hrd?return_to=…" with the redirect address of `port`, plus
// "&login_hint=…" when `email` is given and not blank.
std::string broker_login_url(std::string_view base, int port, const std::optional<std::string>& email);

// A query value: "+" is a space, "%XX" (either case) a byte, any other "%" stays;
// invalid UTF-8 in the result becomes U+FFFD.
std::string decode_query_value(std::string_view raw);

// The recognised keys of a query ("token", "refresh", "account", "error"); keys are
// compared undecoded, pieces without "=" are skipped, the last occurrence wins.
CallbackParams parse_callback_query(std::string_view query);

// The query of a request line that is exactly "GET /callback?… HTTP/…"; nothing for
// any other method, path or a target without a query.
std::optional<std::string> callback_query(std::string_view request_line);

// The complete HTTP answer to the callback: the signed-in page only when the
// callback is complete and carries no error.
std::string callback_response(const CallbackParams& params);

// The answer to anything that is not the callback.
std::string not_found_response();

// The remote pairing's poll interval (1 to 10 s) and lifetime (30 to 1800 s).
std::int64_t pairing_interval_secs(std::int64_t requested);
std::int64_t pairing_lifetime_secs(std::int64_t requested);

// The first of "displayName", "display_name", "username", "email" in `me` that is
// a string not blank after trimming, trimmed; else `account`.
std::string account_label(const json& me, const std::string& account);

}  // namespace quelt
