#include <gtest/gtest.h>

#include "text.h"

TEST(Text, TrimAndBlank) {
  EXPECT_EQ(quelt::trim(" \t a b \n"), "a b");
  EXPECT_EQ(quelt::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic space
  EXPECT_EQ(quelt::trim("caf\xc3\xa9"), "caf\xc3\xa9");   // a multi-byte letter at the end stays
  EXPECT_EQ(quelt::trim("\xff "), "\xff");                // bad bytes are not white space
  EXPECT_TRUE(quelt::is_blank(""));
  EXPECT_TRUE(quelt::is_blank(" \r\n\t\v\f\xe2\x80\x83"));
  EXPECT_FALSE(quelt::is_blank(" . "));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(quelt::is_valid_utf8("plain caf\xc3\xa9 \xf0\x9f\x9a\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"}) {
    EXPECT_FALSE(quelt::is_valid_utf8(bad)) << bad;
  }
  // One replacement per maximal ill-formed subsequence.
  EXPECT_EQ(quelt::to_valid_utf8("a\xe2\x82z\xff\xfe"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(quelt::to_valid_utf8("ok"), "ok");
}
