/*
 * Checks bearer tokens and issues the JWTs devplane hands out. Session tokens are HS256-signed
 * with session_secret_ and carry an exp that bearer_valid enforces. Refresh tokens are random
 * strings, and only their SHA-256 hex goes to the Store, where refresh and revoke look them up.
 * Registry tokens are ES256-signed with the Pki token key and carry the token certificate in their
 * header. jwt_part is the shared parser: it splits a compact JWT and decodes one JSON object from
 * it.
 */
#include "identity/identity.h"

#include <chrono>

#include "identity/crypto.h"

namespace devplane {
namespace {

std::optional<quelt::json> jwt_part(const std::string& token, int index) {
  std::size_t a = token.find('.');
  if (a == std::string::npos) return std::nullopt;
  std::size_t b = token.find('.', a + 1);
  // Exactly two dots are required: "a.b.c" gives a=1 and b=3, so index 0 reads "a" and any other
  // index reads "b". The signature segment is never decoded here.
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return std::nullopt;
  std::string_view part = index == 0 ? std::string_view(token).substr(0, a)
                                     : std::string_view(token).substr(a + 1, b - a - 1);
  auto raw = base64url_decode(part);
  if (!raw) return std::nullopt;
  quelt::json doc;
  std::string error;
  if (!quelt::parse_strict(*raw, doc, error) || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> jwt_exp(const std::string& token) {
  auto payload = jwt_part(token, 1);
  if (!payload) return std::nullopt;
  auto it = payload->find("exp");
  // A non-integer exp such as 1.5e9 is treated as missing.
  if (it == payload->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool Identity::bearer_valid(const std::string& token) const {
  if (token.empty()) return false;
  // The raw service-account key is accepted as a bearer before any JWT parsing.
  if (secrets_equal(token, key_)) return true;
  std::size_t last = token.rfind('.');
  if (last == std::string::npos) return false;
  // The MAC covers everything before the last dot, that is header.payload. The JSON checks run
  // only after it matches.
  std::string expected = base64url(hmac_sha256(session_secret_, std::string_view(token).substr(0, last)));
  if (!secrets_equal(std::string_view(token).substr(last + 1), expected)) return false;
  auto header = jwt_part(token, 0);
  if (!header || quelt::read_string(*header, "/alg") != "HS256") return false;
  auto exp = jwt_exp(token);
  // A token whose exp equals the current second is already expired.
  return exp && *exp > now_secs();
}

std::string Identity::session_jwt(std::int64_t exp) const {
  quelt::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The random jti makes two tokens issued in the same second differ.
  quelt::json claims = {{"iss", kTokenIssuer},
                        {"sub", kAccountId},
                        {"iat", now_secs()},
                        {"exp", exp},
                        {"jti", random_hex(12)}};
  std::string signing_input = base64url(quelt::dump_compact(header)) + "." + base64url(quelt::dump_compact(claims));
  return signing_input + "." + base64url(hmac_sha256(session_secret_, signing_input));
}

Session Identity::new_session() {
  Session s;
  s.refresh_token = "qdr_" + random_hex(32);
  // Only the hash is stored; the plain refresh token exists only in the returned Session.
  store_.add_refresh_token(sha256_hex(s.refresh_token));
  s.expires_at = now_secs() + kSessionSeconds;
  s.token = session_jwt(s.expires_at);
  return s;
}

std::optional<Session> Identity::refresh(const std::string& refresh_token) {
  if (refresh_token.empty() || !store_.refresh_token_valid(sha256_hex(refresh_token))) return std::nullopt;
  Session s;
  s.expires_at = now_secs() + kSessionSeconds;
  // The reply carries no refresh token, and the one presented is left in the store as it was.
  s.token = session_jwt(s.expires_at);
  return s;
}

void Identity::revoke(const std::string& refresh_token) { store_.revoke_refresh_token(sha256_hex(refresh_token)); }

std::string Identity::registry_token(const std::vector<RegistryAccess>& access) const {
  quelt::json grants = quelt::json::array();
  for (const auto& a : access) grants.push_back({{"type", a.type}, {"name", a.name}, {"actions", a.actions}});
  // The registry checks the signature against the certificate named in "x5c",
  // which must be the one it was told to trust.
  quelt::json header = {{"alg", "ES256"}, {"typ", "JWT"}, {"x5c", {base64(pki_.token_cert_der)}}};
  const std::int64_t now = now_secs();
  // nbf lies 10 seconds in the past, so a registry clock slightly behind this one still accepts
  // the token. exp lies kRegistryTokenSeconds ahead.
  quelt::json claims = {{"iss", kTokenIssuer},   {"sub", kAccountId},     {"aud", kRegistryService},
                        {"iat", now},            {"nbf", now - 10},       {"exp", now + kRegistryTokenSeconds},
                        {"jti", random_hex(12)}, {"access", grants}};
  std::string signing_input = base64url(quelt::dump_compact(header)) + "." + base64url(quelt::dump_compact(claims));
  std::string sig = es256_sign(pki_.token_key.get(), signing_input);
  if (sig.empty()) return {};
  return signing_input + "." + base64url(sig);
}

}  // namespace devplane
