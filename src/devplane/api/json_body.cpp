/*
 * Guards every JSON request body in two passes: json_depth scans the raw text for bracket nesting,
 * and only a body within kMaxJsonDepth reaches the strict parser. Either refusal answers 400
 * through send_error and yields nothing.
 */
#include "api/json_body.h"

#include <httplib.h>

#include <algorithm>

#include "api/http_reply.h"

namespace devplane {

std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character, a quote included
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stopping here bounds the scan: with a limit of 64, a body opening 65 brackets returns 65
      // at once, which the caller reads as too deep.
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<quelt::json> read_json_body(const httplib::Request& req, httplib::Response& res) {
  if (json_depth(req.body, kMaxJsonDepth) > kMaxJsonDepth) {
    send_error(res, 400,
               "request body nests arrays and objects deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return std::nullopt;
  }
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(req.body, doc, error)) {
    send_error(res, 400, "request body is not valid JSON: " + error);
    return std::nullopt;
  }
  return doc;
}

}  // namespace devplane
