// Manifest.mbdb parsing: hand-built records for each rule, every truncation of a real-shaped
// file, and the legacy backups of the fixture generator.
#include "backup/mbdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/test_support.h"

namespace {

namespace mbdb = qv::backup::mbdb;
using namespace std::string_literals;

// The s suffix makes this a six-byte string. Converted from a plain literal it would end at the
// zero byte and lose the sixth.
const std::string kMagic = "mbdb\x05\x00"s;
// A length of 0xFFFF stands for a string that is not there, unlike field(""), which is there with
// length 0.
const std::string kAbsent = "\xff\xff"s;

// Writes a two-byte big-endian length and then the bytes, so "HomeDomain" becomes 00 0A and ten
// characters. The text must be shorter than 65535 bytes: that length would read as kAbsent, and
// longer ones lose their upper bits.
std::string field(std::string_view text) {
  std::string out;
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xFF));
  return out.append(text);
}

// A record with the given encoded domain and path fields, mode and property fields.
std::string record(const std::string& domain, const std::string& path, std::uint16_t mode,
                   const std::vector<std::string>& properties = {}) {
  std::string out = domain + path + kAbsent + field("0123456789abcdefghij") + kAbsent;
  // The block after the five strings is 40 bytes, with the mode in bytes 0 and 1 and the property
  // count in byte 39. The rest is filled with 1, so a value taken from a wrong offset does not
  // pass as zero.
  std::string fixed(40, '\x01');
  fixed[0] = static_cast<char>(mode >> 8);
  fixed[1] = static_cast<char>(mode & 0xFF);
  // A property is a name and a value, two entries of the list, so the six entries of sms_record()
  // give a count of 3.
  fixed[39] = static_cast<char>(properties.size() / 2);
  out += fixed;
  for (const auto& p : properties) out += p;
  return out;
}

std::string sms_record() {
  // 0x81A4 is a regular file with permissions 0644. The three properties have a filled, an empty
  // and an absent value, and a parser has to step over all three forms to find the next record.
  return record(field("HomeDomain"), field("Library/SMS/sms.db"), 0x81A4,
                {field("com.apple.assetsd.UUID"), field("A1B2"), field("kMDItemWhereFroms"),
                 field(""), field("com.apple.lastuseddate#PS"), kAbsent});
}

TEST(Mbdb, RefusesBadMagic) {
  for (const std::string& data : {""s, "mbdb\x05"s, "mbdb\x05\x01"s, "mbdb\x05\x01"s + sms_record(),
                                  "MBDB\x05\x00"s}) {
    auto index = mbdb::parse(data);
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error(), "Manifest.mbdb: not an mbdb index (bad magic).");
  }
}

TEST(Mbdb, IndexesOnlyRegularFilesWithDomainAndPath) {
  // A top hex digit of 8 in the mode marks a regular file. 0x41ED is a folder, 0xA1FF a link, and
  // 0x8FFF and 0x7FFF lie at the top of the regular range and just below it. The sms.db record
  // comes twice, so the size of 2 also shows that a duplicate adds no second entry.
  std::string data = kMagic + sms_record() +
                     record(kAbsent, field("NoDomain"), 0x81A4) +
                     record(field("HomeDomain"), kAbsent, 0x81A4) +
                     record(field("HomeDomain"), field("Library/SMS"), 0x41ED) +
                     record(field("HomeDomain"), field("Library/link"), 0xA1FF) +
                     record(field("MediaDomain"), field("top"), 0x8FFF) +
                     record(field("MediaDomain"), field("below"), 0x7FFF) + sms_record();
  auto index = mbdb::parse(data);
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->size(), 2u);
  EXPECT_TRUE(index->contains("HomeDomain", "Library/SMS/sms.db"));
  EXPECT_TRUE(index->contains("MediaDomain", "top"));
  EXPECT_FALSE(index->contains("homedomain", "Library/SMS/sms.db"));
  EXPECT_FALSE(index->contains("HomeDomain", "Library/SMS"));
  EXPECT_FALSE(index->contains("HomeDomain", "Library/link"));
  EXPECT_FALSE(index->contains("MediaDomain", "below"));
  EXPECT_FALSE(index->contains("", "NoDomain"));
}

TEST(Mbdb, MagicAloneIsAnEmptyIndex) {
  auto index = mbdb::parse(kMagic);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->size(), 0u);
  EXPECT_FALSE(index->contains("HomeDomain", "Library/SMS/sms.db"));
}

TEST(Mbdb, ReplacesInvalidUtf8) {
  // 0xFF can't occur in UTF-8, and 0xC3 is a lead byte whose continuation is cut off by the end of
  // the field. Both become U+FFFD, so a lookup has to use the replaced text.
  auto index = mbdb::parse(kMagic + record(field("Home\xff"), field("a\xc3"), 0x81A4));
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->contains("Home\xEF\xBF\xBD", "a\xEF\xBF\xBD"));
}

TEST(Mbdb, FileIdIsSha1OfDomainHyphenPath) {
  EXPECT_EQ(mbdb::file_id("HomeDomain", "Library/SMS/sms.db"),
            "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

TEST(Mbdb, TruncationTexts) {
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  };
  // The text depends on what runs out: "truncated string" when a declared length exceeds the bytes
  // left (ten declared, four present), "truncated record" when a length field or the fixed block
  // is short. Cutting sms_record() at 80 lands in the fixed block, which spans bytes 58 to 97.
  const Case cases[] = {
      {"inside a length field", kMagic + "\x00"s, "Manifest.mbdb: truncated record"},
      {"string past the end", kMagic + "\x00\x0aHome"s, "Manifest.mbdb: truncated string"},
      {"inside the fixed block", kMagic + sms_record().substr(0, 80), "Manifest.mbdb: truncated record"},
      {"property past the end", kMagic + record(field("D"), field("P"), 0x81A4, {field("n")}),
       "Manifest.mbdb: truncated record"},
      {"after one good record", kMagic + sms_record() + "\x00\x05" + "ab"s,
       "Manifest.mbdb: truncated string"},
  };
  for (const auto& c : cases) {
    auto index = mbdb::parse(c.data);
    ASSERT_FALSE(index.ok()) << c.what;
    EXPECT_EQ(index.error(), c.error) << c.what;
  }
}

// Every cut of a valid file inside its records fails with one of the truncation texts.
TEST(Mbdb, EveryTruncationFails) {
  std::string data = kMagic + sms_record() + record(field("CameraRollDomain"), field("x"), 0x81A4);
  for (std::size_t cut = kMagic.size() + 1; cut < data.size(); ++cut) {
    auto index = mbdb::parse(std::string_view(data).substr(0, cut));
    // The format has no record count or end mark, so a cut between two records leaves a valid
    // shorter file. Here that is byte 184: 6 of magic and 178 of sms_record().
    if (cut == kMagic.size() + sms_record().size()) {
      EXPECT_TRUE(index.ok()) << cut;
      continue;
    }
    ASSERT_FALSE(index.ok()) << cut;
    EXPECT_TRUE(index.error() == "Manifest.mbdb: truncated record" ||
                index.error() == "Manifest.mbdb: truncated string")
        << cut << ": " << index.error();
  }
}

TEST(Mbdb, ReadsTheGeneratorsLegacyBackups) {
  for (const char* scenario : {"legacy", "legacy-encrypted"}) {
    qv::test::TempDir tmp;
    qv::test::run_fixture({"--scenario", scenario, "--out", (tmp / "b").string(), "--expect",
                           (tmp / "expect.json").string()});
    auto expect = nlohmann::json::parse(qv::test::read_file(tmp / "expect.json"));
    std::string data = qv::test::read_file(tmp / "b" / "Manifest.mbdb");
    auto index = mbdb::parse(data);
    ASSERT_TRUE(index.ok()) << scenario << ": " << index.error();
    for (const char* name : {"sms_db", "addressbook", "addressbook_images"}) {
      const auto& file = expect["files"][name];
      // Not all scenarios need to hold all three files. A name the description lacks reads as null
      // and is skipped.
      if (file.is_null()) continue;
      std::string domain = file["domain"], path = file["relativePath"];
      EXPECT_TRUE(index->contains(domain, path)) << scenario << " " << name;
      EXPECT_EQ(mbdb::file_id(domain, path), file["fileID"].get<std::string>());
    }
    // The cuts must fall inside a record, since one on a boundary would parse. Seven bytes leave
    // the magic and half a length field.
    for (std::size_t cut : {data.size() - 1, data.size() - 20, data.size() / 2, std::size_t{7}}) {
      auto cut_index = mbdb::parse(std::string_view(data).substr(0, cut));
      ASSERT_FALSE(cut_index.ok()) << scenario << " cut " << cut;
      EXPECT_TRUE(cut_index.error() == "Manifest.mbdb: truncated record" ||
                  cut_index.error() == "Manifest.mbdb: truncated string")
          << cut_index.error();
    }
  }
}

}  // namespace
