// Strict base64url decoding (RFC 4648 §5), as session tokens carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// Decodes unpadded base64url. Refuses "=", characters outside the alphabet, a
// length no encoding produces, and set bits past the last whole byte.
std::optional<std::string> base64url_decode(std::string_view in);

}  // namespace quelt
