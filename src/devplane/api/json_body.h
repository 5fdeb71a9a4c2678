// The one reader of JSON request bodies for every devplane surface. Bodies come
// from anyone who can reach the port (some routes need no key), so the nesting
// is measured before anything is parsed: a parsed value costs tens of bytes per
// bracket, and a 16 MiB body of nested arrays would otherwise take hundreds of
// megabytes to refuse.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json_util.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devplane {

// Deeper than any body a client sends (an app spec nests about six levels).
inline constexpr std::size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text`, counted without parsing
// and only up to the first level past `limit`; brackets inside strings do not count.
std::size_t json_depth(std::string_view text, std::size_t limit);

// The request body as JSON (a key twice in one object is refused), or nothing
// after answering 400 with a "detail" that says why.
std::optional<quelt::json> read_json_body(const httplib::Request& req, httplib::Response& res);

}  // namespace devplane
