// Tokens and the base64url decoder: any text, no crash; what decodes encodes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64url.h"
#include "credentials.h"

namespace {

// Encodes bytes as base64url without padding. Each whole group of three bytes gives four
// characters, a single trailing byte gives two and a trailing pair gives three. For "M" (0x4D), v
// is 0x4D0000: bits 18 and up give 19 ('T') and bits 12 to 17 give 16 ('Q'), so the result is
// "TQ".
std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, so an input shorter than two bytes cannot
  // wrap the unsigned subtraction.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quelt::jwt_exp(text);
  if (auto decoded = quelt::base64url_decode(text)) {
    // The decoder is strict: only the canonical encoding of its result decodes.
    if (encode(*decoded) != text) std::abort();
  }
  return 0;
}
