// SHA-256, the one digest of the whole tree: artifact and blob names ("sha256:…"),
// hashed tokens, checked downloads.
#pragma once

#include <string>
#include <string_view>

namespace quelt {

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64 lowercase hexadecimal digits of everything given so far; ends the hash.
  std::string finish_hex();
  // "sha256:" and finish_hex().
  std::string finish() { return "sha256:" + finish_hex(); }

 private:
  void* ctx_;
};

// "sha256:" and the 64 lowercase hexadecimal digits of the bytes' SHA-256 hash.
std::string sha256_digest(std::string_view bytes);

// The 64 lowercase hexadecimal digits alone.
std::string sha256_hex(std::string_view bytes);

}  // namespace quelt
