// Media types sniffed from the first bytes, and the data URLs built on them.
#include <gtest/gtest.h>

#include <string>

#include "messages/attachment_data.h"

namespace qv::messages {
namespace {

using std::string;

// The size field starts with NUL bytes, so the length 8 is passed explicitly; without it the
// string would end at once. The literal is split because f is a hex digit and would be read as
// part of \x18. The brand therefore starts at offset 8, with eight NULs after it.
string iso(const char* brand) { return string("\x00\x00\x00\x18" "ftyp", 8) + brand + string(8, '\0'); }

TEST(Sniffing, FirstMatchingTestOfTheTableWins) {
  struct Case {
    const char* name;
    string bytes;
    const char* type;
  };
  // An ftyp header needs its whole four-byte brand, so 11 bytes fall back to
  // application/octet-stream. A complete brand that is neither M4A nor one of the HEIC names, such
  // as avif, gives video/mp4.
  const Case cases[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"jpeg magic alone", "\xFF\xD8\xFF", "image/jpeg"},
      {"two bytes of jpeg", "\xFF\xD8", "application/octet-stream"},
      {"png", "\x89PNG\r\n\x1A\n", "image/png"},
      {"gif87a", "GIF87a...", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"GIF87 then b", "GIF87b", "application/octet-stream"},
      {"GIF8 cut short", "GIF87", "application/octet-stream"},
      {"m4a brand", iso("M4A "), "audio/mp4"},
      {"heic", iso("heic"), "image/heic"},
      {"mif1", iso("mif1"), "image/heic"},
      {"heix", iso("heix"), "image/heic"},
      {"heim", iso("heim"), "image/heic"},
      {"heis", iso("heis"), "image/heic"},
      {"hevc", iso("hevc"), "image/heic"},
      {"hevx", iso("hevx"), "image/heic"},
      {"mp42", iso("mp42"), "video/mp4"},
      {"M4V ", iso("M4V "), "video/mp4"},
      {"avif", iso("avif"), "video/mp4"},
      {"ftyp with 11 bytes", string("\x00\x00\x00\x18" "ftypM4A", 11), "application/octet-stream"},
      {"caf", "caff\x00\x01", "audio/x-caf"},
      {"four-byte caf", "caff", "audio/x-caf"},
      {"amr", "#!AMR\n", "audio/amr"},
      {"amr cut short", "#!AM", "application/octet-stream"},
      {"pdf", "%PDF-1.4", "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_type(c.bytes), c.type) << c.name;
}

TEST(DataUrl, MediaTypeAndPaddedBase64OfEveryByte) {
  // FF D8 FF encodes to /9j/; the fourth byte would add 4A==, which the prefix check leaves open.
  EXPECT_TRUE(bytes_to_data_url("\xFF\xD8\xFF\xE0").starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(bytes_to_data_url(""), "data:application/octet-stream;base64,");
  EXPECT_EQ(bytes_to_data_url("caff"), "data:audio/x-caf;base64,Y2FmZg==");
  // The length is explicit because a bare NUL literal would convert to an empty string.
  EXPECT_EQ(bytes_to_data_url(string("\x00", 1)), "data:application/octet-stream;base64,AA==");
}

}  // namespace
}  // namespace qv::messages
