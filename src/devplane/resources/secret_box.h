// Secret values at rest: AES-256-GCM under one key that lives in the state
// directory (mode 0600), never in the database. Each sealed value carries its own
// random 96-bit nonce and its tag, and is bound to a label (the secret's id and
// version) so a sealed value copied onto another row does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace devplane {

class SecretBox {
 public:
  // Loads the key file, creating it with 32 random bytes on first use.
  static quelt::Expected<SecretBox, std::string> open(const std::string& key_path);

  // base64 of nonce, ciphertext and tag; empty when the cipher failed.
  std::string seal(std::string_view plain, std::string_view label) const;
  // Nothing when the text was not sealed by this key with this label.
  std::optional<std::string> unseal(std::string_view sealed, std::string_view label) const;

 private:
  std::string key_;  // 32 raw bytes
};

}  // namespace devplane
