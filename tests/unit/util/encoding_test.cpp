/*
 * Checks the base64 and hex codecs in both directions against fixed pairs, round trips over all
 * byte values, and malformed text that decoding must refuse.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace qv::util {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  const std::pair<const char*, const char*> base64[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : base64) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
  }
  const std::pair<const char*, const char*> hex[] = {
      {"", ""}, {"f", "66"}, {"foobar", "666f6f626172"}};
  for (const auto& [plain, encoded] : hex) {
    EXPECT_EQ(hex_encode(plain), encoded);
    EXPECT_EQ(hex_decode(encoded).value(), plain);
  }
}

TEST(Encoding, RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so each base64 padding case
  // recurs on long input; only 256 reaches byte 0xFF.
  for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    std::string bytes = all.substr(0, length);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(hex_decode(hex_encode(bytes)).value(), bytes);
  }
  EXPECT_EQ(hex_encode("\xAB\xFF"), "abff");
  EXPECT_EQ(hex_decode("ABff").value(), "\xAB\xFF");
  // The bits regroup as 62, 63 and 60, which reaches both symbols outside the alphanumerics.
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
}

TEST(Encoding, RefusesMalformedText) {
  // "Zh==" has valid length and padding, but h is 100001 and its low four bits belong to no byte;
  // they must be zero, so "f" has one spelling, "Zg==".
  for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==Zg==",
                           "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(base64_decode(text).ok()) << text;
  }
  for (const char* text : {"6", "6g", "0x66", " 66"}) EXPECT_FALSE(hex_decode(text).ok()) << text;
}

}  // namespace
}  // namespace qv::util
