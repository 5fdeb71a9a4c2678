#include "sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using quelt::Sha256;
using quelt::sha256_digest;
using quelt::sha256_hex;

TEST(Sha256Digest, NamesBytesByContent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"{}", "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {"abc", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "sha256:cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_digest(c.in), c.out) << c.in.substr(0, 8);
    EXPECT_EQ(sha256_hex(c.in), c.out.substr(7)) << "the digits alone";
  }
}

TEST(Sha256Digest, PiecesHashAsTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (std::size_t cut : {0ul, 1ul, 27ul, text.size()}) {
    Sha256 sha;
    sha.update(text.substr(0, cut));
    sha.update(text.substr(cut));
    EXPECT_EQ(sha.finish(), "sha256:248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
  }
}

}  // namespace
