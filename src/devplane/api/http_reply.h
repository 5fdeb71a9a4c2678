// The small answers every devplane HTTP surface gives: a JSON body with its status,
// an error carrying "detail", and text escaped for the HTML pages.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "json_util.h"

namespace devplane {

inline void send_json(httplib::Response& res, int status, const quelt::json& body) {
  res.status = status;
  res.set_content(quelt::dump_compact(body), "application/json");
}

inline void send_error(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, quelt::json{{"detail", detail}});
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
