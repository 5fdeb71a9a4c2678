// The host name of a URL, as the system resolver wants it.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// The host of `url` (after its "scheme://"): without path, query, fragment, user
// information or port, and an IPv6 literal without its brackets. Empty when there
// is none.
std::string url_host(std::string_view url);

}  // namespace quelt
