/*
 * Checks how one person's card and thumbnail are read from address-book databases and turned into
 * JSON and data URLs. The first tests feed tables of inputs to the label, postal and image
 * helpers, with no database. The SmallAddressBook tests build a database holding person 7, add the
 * rows a rule is about and read the card back through read_contact_detail. The last ones hold the
 * generated modern backup against its expect file and probe the size cap of thumbnails.
 */
#include "contacts/detail.h"

#include <gtest/gtest.h>

#include "contacts/avatar.h"
#include "contacts/postal.h"
#include "support/test_support.h"
#include "unit/contacts/contacts_fixture.h"

namespace qv::contacts {
namespace {

// The opening and closing markers take four bytes each, so a system label has at least eight;
// anything shorter, or with one marker only, is kept as a custom label. Trimming happens after
// unwrapping, which turns "_$!< Home >!$_" into "Home". Words that end up empty become no label,
// also when the white space is the ideographic space e3 80 80.
TEST(LabelWords, UnwrapsSystemLabelsAndTrimsCustomOnes) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> words;
  } cases[] = {
      {"_$!<Mobile>!$_", "Mobile"},
      {"  Office line  ", "Office line"},
      {"_$!<>!$_", std::nullopt},
      {"_$!< Home >!$_", "Home"},
      {"_$!<>!$", "_$!<>!$"},  // one byte short of both markers: a custom label
      {"_$!<Home", "_$!<Home"},
      {"\xe3\x80\x80", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(label_words(c.stored), c.words) << c.stored.value_or("NULL");
}

// A country name wins over the code, so "de" with "Deutschland" gives "Deutschland", except that
// the code US in either case always gives "United States". The names "USA" and "U.S.A" are
// rewritten too, but "u.s.a." stays as typed. A state is upper-cased only when it is two letters:
// "il" becomes "IL", while "Cal" and "c1" stay. Separators appear only between parts that exist.
TEST(ComposePostalAddress, ComposesStreetCityRegionAndCountryLines) {
  struct Case {
    PostalParts parts;
    std::optional<std::string> text;
  } cases[] = {
      {{.street = "1 Main St", .postal_code = "62701", .city = "Springfield", .country_code = "us",
        .state = "il"},
       "1 Main St\nSpringfield, IL 62701\nUnited States"},
      {{.country_code = "gb"}, "GB"},
      {{.country_code = "de", .country_name = "Deutschland"}, "Deutschland"},
      {{.country_name = "USA"}, "United States"},
      {{.country_code = "US", .country_name = "Amerika"}, "United States"},
      {{.country_name = "United States"}, "United States"},
      {{.country_name = "u.s.a."}, "u.s.a."},
      {{.country_name = "U.S.A"}, "United States"},
      {{.country_code = "\xc3\x9f"}, "SS"},  // full upper-casing of the code
      {{.state = "Cal"}, "Cal"},
      {{.state = "c1"}, "c1"},
      {{.state = "ca"}, "CA"},
      {{.city = "Springfield"}, "Springfield"},
      {{.postal_code = "62701", .state = "il"}, "IL 62701"},
      {{.postal_code = "10115", .city = "Berlin"}, "Berlin, 10115"},
      {{.street = "Unter den Linden 1", .country_code = "de"}, "Unter den Linden 1\nDE"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_postal_address(c.parts), c.text) << c.text.value_or("(none)");
  }
}

// The first six bytes of a PNG file are enough to be typed as PNG, but three are not. Empty input
// still gives a data URL, with nothing after the comma.
TEST(ToDataUrl, TypesPngBySignatureAndEverythingElseAsJpeg) {
  EXPECT_EQ(to_data_url("\x01\x02\x03"), "data:image/jpeg;base64,AQID");
  EXPECT_EQ(to_data_url(""), "data:image/jpeg;base64,");
  EXPECT_EQ(to_data_url(std::string("\x89PNG\r\n", 6)), "data:image/png;base64,iVBORw0K");
  EXPECT_EQ(to_data_url("\x89PN"), "data:image/jpeg;base64,iVBO");
}

// An address book of our own with one person, for the rules the fixture does not reach.
class SmallAddressBook : public ::testing::Test {
 protected:
  // Columns declared without a type keep each value in the storage type it was inserted with.
  // There is no ABMultiValueEntryKey table here; the tests that need one create it themselves.
  void SetUp() override {
    auto db = sqlite::open_own_db(dir_ / "ab.db", true);
    ASSERT_TRUE(db.ok()) << db.error();
    db_.emplace(std::move(db).value());
    sql("CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First, Last, Organization, JobTitle,"
        " Nickname, Birthday, Note);"
        "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,"
        " label INTEGER, value);"
        "CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));"
        "CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value);"
        "INSERT INTO ABPerson VALUES (7, NULL, NULL, ' Acme ', 'Boss', 'B', '2001-02-03', 'x');"
        "INSERT INTO ABMultiValueLabel (rowid, value) VALUES (1, '_$!<Home>!$_');");
  }
  void sql(const std::string& text) {
    auto done = db_->execute(text);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << text;
  }
  // A failed read is recorded as a test failure and gives an empty list.
  std::vector<std::string> addresses() {
    auto detail = read_contact_detail(*db_, 7);
    EXPECT_TRUE(detail.ok()) << detail.error();
    std::vector<std::string> out;
    if (detail.ok()) {
      for (const auto& a : detail->addresses) out.push_back(a.value);
    }
    return out;
  }

  qv::test::TempDir dir_;
  std::optional<sqlite::Database> db_;
};

// Row 1 keeps the spaces around its number, while the blank row 2 and the NULL row 5 drop out.
// Label 99 has no row in the label table, so the e-mail gets a null label. The organization does
// not stand in for a missing name. Comparing the dumped text pins the key order as well.
TEST_F(SmallAddressBook, PassesThePersonsColumnsOnAsStored) {
  sql("INSERT INTO ABMultiValue VALUES (1, 7, 3, 1, ' 555 1234 '), (2, 7, 3, NULL, '  '),"
      " (3, 7, 4, 99, 'b@example.com'), (4, 7, 46, NULL, 'Sis'), (5, 7, 3, NULL, NULL)");
  auto detail = read_contact_detail(*db_, 7);
  ASSERT_TRUE(detail.ok()) << detail.error();
  EXPECT_EQ(to_json(*detail).dump(),
            R"({"id":7,"display_name":"","organization":" Acme ","job_title":"Boss",)"
            R"("nickname":"B","birthday":"2001-02-03","note":"x",)"
            R"("phones":[{"label":"Home","value":" 555 1234 "}],)"
            R"("emails":[{"label":null,"value":"b@example.com"}],"addresses":[],)"
            R"("other":[{"label":null,"value":"Sis"}]})");
}

TEST_F(SmallAddressBook, UnknownPersonAndUnreadableRowsFail) {
  auto missing = read_contact_detail(*db_, 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");

  // SQLite cannot turn 'three' into a number, so the INTEGER column stores it as text. One such
  // row fails the whole card instead of being skipped.
  sql("INSERT INTO ABMultiValue VALUES (1, 7, 'three', NULL, 'x')");
  auto bad_kind = read_contact_detail(*db_, 7);
  ASSERT_FALSE(bad_kind.ok());
  EXPECT_EQ(bad_kind.error(), "Invalid column type Text at index: 1, name: property");
}

// With no key table the numbers have fixed meanings: 1 street, 2 postal code, 3 city, 4 country, 5
// state; the text under 7 is left out. The address row's own value, 'ignored', is not used.
// Address 2 has only blank and NULL parts and disappears, and address 3 keeps the first of its two
// cities.
TEST_F(SmallAddressBook, ReadsPartNumbersWithoutAnEntryKeyTable) {
  sql("INSERT INTO ABMultiValue VALUES (1, 7, 5, 1, 'ignored'), (2, 7, 5, NULL, NULL),"
      " (3, 7, 5, NULL, NULL), (4, 7, 5, NULL, NULL);"
      "INSERT INTO ABMultiValueEntry VALUES (1, 1, ' 1 Main St '), (1, 3, 'Springfield'),"
      " (1, 5, 'il'), (1, 2, '62701'), (1, 4, 'us'), (1, 6, NULL), (1, 7, 'Downtown'),"
      " (2, 3, '  '), (2, 1, NULL), (3, 3, 'Berlin'), (3, 3, 'Bonn'),"
      // Blank parts (white space of any kind) drop out: no empty street line, no ", " before
      // the region.
      " (4, 1, char(9, 160, 12288)), (4, 3, ' '), (4, 5, 'il'), (4, 2, '60601')");
  EXPECT_EQ(addresses(),
            (std::vector<std::string>{"1 Main St\nSpringfield, IL 62701\nUnited States", "Berlin",
                                      "IL 60601"}));
}

// The table gives the numbers other meanings than the fixed ones: here 1 is the city and 2 the
// street, so reading them the fixed way would swap the two. 'Downtown' belongs to a name that is
// no part of the composed text.
TEST_F(SmallAddressBook, ReadsPartsByTheNamesOfTheEntryKeyTable) {
  sql("CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value));"
      "INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (1, 'City'), (2, 'Street'),"
      " (3, 'SubLocality'), (4, 'ZIP'), (5, 'Country'), (6, 'State'), (7, 'CountryCode');"
      "INSERT INTO ABMultiValue VALUES (1, 7, 5, 1, NULL);"
      "INSERT INTO ABMultiValueEntry VALUES (1, 2, '1 Main St'), (1, 1, 'Springfield'),"
      " (1, 3, 'Downtown'), (1, 6, 'il'), (1, 4, '62701'), (1, 7, 'gb')");
  EXPECT_EQ(addresses(), std::vector<std::string>{"1 Main St\nSpringfield, IL 62701\nGB"});
}

// Key 2 is a blob and key 3 is NULL. Their entries are dropped without an error, and they do not
// fall back to the fixed numbers, by which 3 would make 'Downtown' the city.
TEST_F(SmallAddressBook, AnEntryKeyThatIsNoTextNamesNoPart) {
  sql("CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value));"
      "INSERT INTO ABMultiValueEntryKey (rowid, value) VALUES (1, 'City'), (2, x'537472656574'),"
      " (3, NULL);"
      "INSERT INTO ABMultiValue VALUES (1, 7, 5, 1, NULL);"
      "INSERT INTO ABMultiValueEntry VALUES (1, 2, '1 Main St'), (1, 1, 'Springfield'),"
      " (1, 3, 'Downtown')");
  EXPECT_EQ(addresses(), std::vector<std::string>{"Springfield"});
}

TEST(ContactDetailOfTheFixture, GivesEveryCardAndThumbnailAsWritten) {
  const auto& backup = test_fixture::modern_backup();
  auto addressbook = backup.open("addressbook");
  auto images = backup.open("addressbook_images");
  for (const auto& person : backup.expect["contacts"]["persons"]) {
    const int64_t id = person["id"].get<int64_t>();
    SCOPED_TRACE(id);
    auto detail = read_contact_detail(addressbook, id);
    ASSERT_TRUE(detail.ok()) << detail.error();
    json::Json card = to_json(*detail);
    // The card also has keys such as job_title and note, so the shared keys are compared one by
    // one.
    for (const char* key : {"id", "display_name", "phones", "emails", "addresses", "other"}) {
      EXPECT_EQ(card[key], person[key]) << key;
    }
    auto avatar = read_avatar(images, id);
    if (person["avatar_mime"].is_null()) {
      EXPECT_EQ(avatar, std::nullopt);
    } else {
      ASSERT_TRUE(avatar.has_value());
      EXPECT_TRUE(avatar->starts_with("data:" + person["avatar_mime"].get<std::string>() +
                                      ";base64,"))
          << *avatar;
    }
  }
  auto missing = read_contact_detail(addressbook, 9999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_EQ(read_avatar(images, 9999), std::nullopt);
}

// The cap is inclusive: a blob of exactly kMaxAvatarBytes is encoded, one byte more gives no
// avatar. zeroblob makes the sizes without long literals, and three zero bytes encode to "AAAA".
TEST(ReadAvatar, ABlobPastTheCapIsNoAvatar) {
  test::TempDir dir;
  auto images = sqlite::open_own_db(dir / "images.db", true);
  ASSERT_TRUE(images.ok());
  ASSERT_TRUE(images->execute("CREATE TABLE ABThumbnailImage (record_id INTEGER, data BLOB);"
                              "INSERT INTO ABThumbnailImage VALUES (1, zeroblob(" +
                              std::to_string(kMaxAvatarBytes) + ")), (2, zeroblob(" +
                              std::to_string(kMaxAvatarBytes + 1) + "))").ok());
  auto at_cap = read_avatar(*images, 1);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_TRUE(at_cap->starts_with("data:image/jpeg;base64,AAAA"));
  EXPECT_EQ(read_avatar(*images, 2), std::nullopt);
}

}  // namespace
}  // namespace qv::contacts
