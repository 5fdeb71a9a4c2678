/*
 * Supports in-process sign-in tests. IsolatedEnv points HOME at a fresh directory, gives
 * QUELT_API_TOKEN and QUELT_API no value, and sets QUELT_EXTRA_CA_CERTS to the test CA
 * certificate. Hand-made tokens are unpadded base64url header and payload joined to a fixed
 * signature. write_credentials writes the credentials file and registers both tokens with the
 * secret scanner, so a later run that prints either of them fails.
 */
#include "identity.h"

#include "secret_scan.h"

#include "harness.h"

namespace quelt::test {

IsolatedEnv::IsolatedEnv() : home_(temp_dir()), proxies_(without_proxies()) {
  env_.set("HOME", home_);
  env_.set("QUELT_API_TOKEN", std::nullopt);
  env_.set("QUELT_API", std::nullopt);
  env_.set("QUELT_EXTRA_CA_CERTS", test_ca().ca_cert);
}

std::string IsolatedEnv::credentials_file() const { return home_ + "/.config/quelt/credentials.json"; }

// Feeds bytes eight bits at a time into acc and emits a character for every six bits. For "M"
// (0x4D) the first character takes the top six bits, 19 → 'T', and two bits are left over; the
// tail step then gives 16 → 'Q', so the result is "TQ". Only the low bits of acc are ever read, so
// the bits that rise past the top do not matter.
std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Leftover bits are padded with zero bits on the right, and no '=' is added.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::string jwt_with_payload(const std::string& payload_json) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload_json) + ".c2lnbmF0dXJl";
}

// exp goes in as a bare JSON number, so the payload stays valid JSON for any int64 value.
std::string jwt_expiring_at(std::int64_t exp) {
  return jwt_with_payload(R"({"sub":"u1","exp":)" + std::to_string(exp) + "}");
}

void write_credentials(const std::string& home, const std::string& api_base, const std::string& account,
                       const std::string& session_token, const std::string& refresh_token) {
  nlohmann::json doc = {{"api_base", api_base},
                        {"account", account},
                        {"session_token", session_token},
                        {"refresh_token", refresh_token}};
  write_file(home + "/.config/quelt/credentials.json", doc.dump(2));
  // Registering the tokens here means a run that echoes a hand-written session also fails the
  // test.
  watch_secret(session_token);
  watch_secret(refresh_token);
}

}  // namespace quelt::test
