// The small answers every devplane HTTP surface gives: a JSON body with its status,
// an error carrying "detail", a store's refusal as its status, and text escaped
// for the HTML pages.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "db/error.h"
#include "json_util.h"

namespace devplane {

inline void send_json(httplib::Response& res, int status, const quelt::json& body) {
  res.status = status;
  res.set_content(quelt::dump_compact(body), "application/json");
}

// {"detail": …}, and "code" when there is one.
inline void send_error(httplib::Response& res, int status, const std::string& detail, const std::string& code = "") {
  quelt::json body = {{"detail", detail}};
  if (!code.empty()) body["code"] = code;
  send_json(res, status, body);
}

// What a store's refusal means on the wire.
inline int http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Invalid: return 400;
    case ErrorKind::BudgetExhausted: return 429;
    case ErrorKind::Failed: return 500;
  }
  return 500;
}

inline void send_error(httplib::Response& res, const StoreError& error) {
  send_error(res, http_status(error.kind), error.detail, error.code);
}

inline std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace devplane
