// Percent-encoding, and request paths built from names and ids.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quelt {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%XX" (upper case).
std::string urlencode(std::string_view text);

// "%XX" becomes its byte (and "+" a space when `plus_is_space`, as in a query); a
// "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// One path segment holding `text`: percent-encoded, and "." or ".." written as
// "%2E" / "%2E%2E" so that no resolution of dot segments (by a client, a proxy or
// a server) can turn the segment into a step up or sideways in the path.
std::string path_segment(std::string_view text);

// Fills each "{}" of `pattern` with the next argument as one path segment, so that a
// name holding "/", "?" or "#", or a name "..", stays one path segment:
// api_path("/v1/projects/{}/apps/{}", {project, id}).
std::string api_path(std::string_view pattern, std::initializer_list<std::string_view> segments);

// `uri` with the password of its user information ("scheme://user:password@host…")
// shown as "***", for a connection string on screen; unchanged when it has none.
std::string redact_password(std::string_view uri);

}  // namespace quelt
