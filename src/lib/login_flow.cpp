/*
 * Builds and reads the messages of the browser sign-in: the broker URL that names a loopback
 * callback, the callback's request line and query, and the fixed HTML answer written back on the
 * raw socket. callback_query extracts the query, parse_callback_query fills CallbackParams, and
 * callback_response picks the page from them. The clamps and account_label are independent helpers
 * for pairing and display.
 */
#include "login_flow.h"

#include <algorithm>

#include "text.h"
#include "url.h"

namespace quelt {
namespace {

bool present(const std::optional<std::string>& value) { return value && !is_blank(*value); }

std::string html_response(std::string_view status_line, std::string_view message) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>quelt</title><body style=\"font-family:system-ui;max-width:32rem;"
      "margin:4rem auto;text-align:center\"><h2>quelt CLI</h2><p>";
  body += message;
  body += "</p></body>";
  // Content-Length counts the body's bytes, and Connection: close lets the listener answer once
  // and drop the socket; the message goes into the HTML unescaped, and only the fixed texts in
  // this file pass through.
  std::string head = std::string(status_line) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head + body;
}

}  // namespace

bool CallbackParams::complete() const { return present(token) && present(refresh) && present(account); }

std::string broker_login_url(std::string_view base, int port, const std::optional<std::string>& email) {
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  std::string url = std::string(base) + "/v1/auth/cli/hrd?return_to=" + urlencode(redirect);
  if (email && !is_blank(*email)) url += "&login_hint=" + urlencode(*email);
  return url;
}

std::string decode_query_value(std::string_view raw) { return to_valid_utf8(percent_decode(raw, true)); }

CallbackParams parse_callback_query(std::string_view query) {
  CallbackParams params;
  while (true) {
    std::size_t amp = query.find('&');
    // With no "&" left, amp is npos and substr takes the rest; an empty piece or one without "="
    // is skipped, and "a=1=2" reads as key "a", value "1=2".
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      if (key == "token") params.token = decode_query_value(value);
      else if (key == "refresh") params.refresh = decode_query_value(value);
      else if (key == "account") params.account = decode_query_value(value);
      else if (key == "error") params.error = decode_query_value(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::optional<std::string> callback_query(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP TARGET SP VERSION, nothing else.
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || line.substr(0, sp1) != "GET") return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a target holding a raw space fails; "GET /callback?
  // HTTP/1.1" yields an empty query, while "/callback" alone yields nothing.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  if (line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return std::nullopt;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  constexpr std::string_view kPrefix = "/callback?";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return std::string(target.substr(kPrefix.size()));
}

std::string callback_response(const CallbackParams& params) {
  const char* message;
  // An error wins over everything else, a missing token means the request was not a broker
  // redirect, and every case answers 200 with only the message differing.
  if (params.error) message = "Login failed. You can close this tab and try again.";
  else if (!params.token) message = "Unexpected callback. You can close this tab.";
  else if (!params.complete()) message = "Login failed. You can close this tab and try again.";
  else message = "You're signed in to quelt. You can close this tab and return to the terminal.";
  return html_response("HTTP/1.1 200 OK", message);
}

std::string not_found_response() { return html_response("HTTP/1.1 404 Not Found", "Not found."); }

// For example an interval of 0 becomes 1 and 60 becomes 10; a lifetime of 5 becomes 30 and 3600
// becomes 1800.
std::int64_t pairing_interval_secs(std::int64_t requested) { return std::clamp<std::int64_t>(requested, 1, 10); }
std::int64_t pairing_lifetime_secs(std::int64_t requested) { return std::clamp<std::int64_t>(requested, 30, 1800); }

std::string account_label(const json& me, const std::string& account) {
  if (!me.is_object()) return account;
  for (const char* key : {"displayName", "display_name", "username", "email"}) {
    auto it = me.find(key);
    if (it != me.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
      return std::string(trim(it->get_ref<const std::string&>()));
    }
  }
  return account;
}

}  // namespace quelt
