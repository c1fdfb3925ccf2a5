/*
 * Checks how the handles of an sms.db are matched to address-book persons through keys made from
 * phone numbers and e-mail addresses. Two tests pin down the keys themselves. The SmallBackup
 * tests fill both databases by SQL and run match(), which builds a directory from the address book
 * and then looks up the handles in it. The last test takes the same two steps over the generated
 * modern backup and compares the result with its expect file.
 */
#include "contacts/directory.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "unit/contacts/contacts_fixture.h"

namespace qv::contacts {
namespace {

// The key order of the result carries no meaning.
nlohmann::json unordered(const json::Json& value) { return nlohmann::json::parse(value.dump()); }

// Only ASCII digits survive, and a leading 1 is dropped only when exactly 11 digits remain. "+1
// (555) 123-4567" leaves 15551234567 and so becomes 5551234567, but "tel:+1-555-0100 ext. 9"
// leaves nine digits and keeps its 1. In the Arabic-Indic case the literal is split so that the
// last 5 is not read as part of the hex escape.
TEST(NormalizePhone, KeepsAsciiDigitsAndDropsTheNorthAmericanOne) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"+1 (555) 123-4567", "5551234567"},
      {"555.123.4567", "5551234567"},
      {"+44 20 7946 0958", "442079460958"},
      {"*86", "86"},
      {"25551234567", "25551234567"},    // 11 digits not starting with 1 stay whole
      {"125551234567", "125551234567"},  // 12 digits starting with 1 stay whole
      {"1555123456", "1555123456"},      // 10 digits starting with 1 stay whole
      {"tel:+1-555-0100 ext. 9", "155501009"},
      {"\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95", ""},         // full-width digits
      {"\xd9\xa5\xd9\xa5" "5", "5"},                        // Arabic-Indic digits
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_phone(c.text), c.key) << c.text;
}

// The no-break space c2 a0 is trimmed like a plain one. The capital dotted I (c4 b0) lower-cases
// to an i plus a combining dot, so a key can be longer than its text.
TEST(EmailKey, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
  EXPECT_EQ(email_key("  Anna@Example.COM\xc2\xa0"), "anna@example.com");
  EXPECT_EQ(email_key("\xc4\xb0nci@example.com"), "i\xcc\x87nci@example.com");
}

// An address book and an sms.db of our own, small enough to state each matching rule.
class SmallBackup : public ::testing::Test {
 protected:
  // The value and id columns have no type, so SQLite stores numbers and text as inserted, which
  // the storage type test relies on.
  void SetUp() override {
    addressbook_ = open(dir_ / "ab.db",
                        "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First, Last);"
                        "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER,"
                        " property INTEGER, value);");
    sms_ = open(dir_ / "sms.db", "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id);");
  }
  sqlite::Database open(const std::filesystem::path& path, const std::string& schema) {
    auto db = sqlite::open_own_db(path, true);
    EXPECT_TRUE(db.ok()) << db.error();
    EXPECT_TRUE(db->execute(schema).ok());
    return std::move(db).value();
  }
  void sql(sqlite::Database& db, const std::string& text) {
    auto done = db.execute(text);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << text;
  }
  // An address book that cannot be read ends the match before the handles are looked at, so its
  // error is the one returned.
  Result<ContactMap> match() {
    auto directory = build_directory(*addressbook_);
    if (!directory) return fail(directory.error());
    return match_handles(*directory, *sms_);
  }

  qv::test::TempDir dir_;
  std::optional<sqlite::Database> addressbook_;
  std::optional<sqlite::Database> sms_;
};

TEST_F(SmallBackup, MatchesHandlesByTheRulesOfThePhoneAndEmailKeys) {
  sql(*addressbook_,
      "INSERT INTO ABPerson VALUES (1, 'Anna', 'Berg'), (2, 'Gus', NULL), (3, NULL, NULL),"
      " (4, ' ', NULL), (5, '', 'Berg'), (6, 'Eve', 'One'), (7, 'Eve', 'Two'), (8, 'Mail', "
      "'Digits'),"
      " (9, 'Seven', 'Digits');"
      "INSERT INTO ABMultiValue (record_id, property, value) VALUES"
      " (1, 3, '+1 (555) 123-4567'), (1, 4, ' Anna@Example.com '), (1, 22, 'https://anna.example'),"
      " (2, 3, '123456'), (2, 3, "
      "'\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95'),"
      " (2, 4, NULL), (3, 3, '+1 555 000 2222'), (4, 3, '+1 555 000 3333'),"
      " (5, 4, 'berg@example.com'), (6, 3, '+1 555 000 1111'), (7, 3, '(555) 000-1111'),"
      " (8, 4, 'user1234567@example.com'), (2, 4, 'user1234567@example.com'), (1, 4, "
      "'5550001111x@m'),"
      " (9, 3, '555-1234'), (9, 3, '555-123');");
  // The handles 123456 and 555123 have six digits, one too few for a phone match, although both
  // numbers are in the address book. The full-width digits leave no digits at all. The NULL handle
  // is skipped without an error, and the repeated +15551234567 gives one entry.
  sql(*sms_,
      "INSERT INTO handle (id) VALUES ('+15551234567'), ('5551234567'), ('+1 555 123 4567'),"
      " ('anna@example.com'), ('ANNA@EXAMPLE.COM'), ('https://anna.example'), ('123456'),"
      " ('\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95'),"
      " ('+15550002222'), ('+15550003333'), ('berg@example.com'), ('+15550001111'),"
      " ('user1234567@example.com'), ('5550001111x@m'), (NULL), ('+15551234567'), "
      "('nobody@example.com'),"
      " ('5551234'), ('555123');");
  auto contacts = match();
  ASSERT_TRUE(contacts.ok()) << contacts.error();
  ContactMap expected{
      {"+15551234567", {1, "Anna Berg"}},
      {"5551234567", {1, "Anna Berg"}},
      {"+1 555 123 4567", {1, "Anna Berg"}},
      {"anna@example.com", {1, "Anna Berg"}},
      {"ANNA@EXAMPLE.COM", {1, "Anna Berg"}},
      {"berg@example.com", {5, " Berg"}},               // an empty First still names the card
      {"+15550001111", {7, "Eve Two"}},                 // the person read later holds the key
      {"user1234567@example.com", {8, "Mail Digits"}},  // no phone hit: the e-mail key of the
                                                        // person read later
      {"5550001111x@m", {7, "Eve Two"}},                // seven digits: tried as a phone first
      {"5551234", {9, "Seven Digits"}},                 // the shortest key that names a person
  };
  EXPECT_EQ(unordered(to_json(*contacts)), unordered(to_json(expected)));
}

TEST_F(SmallBackup, FailsWithSqlitesTextWhenATableIsMissing) {
  // The address book is still whole at this point, so match() gets as far as reading the handles.
  sql(*sms_, "DROP TABLE handle");
  auto contacts = match();
  ASSERT_FALSE(contacts.ok());
  EXPECT_EQ(contacts.error(), "no such table: handle");
  sql(*addressbook_, "DROP TABLE ABMultiValue");
  auto directory = build_directory(*addressbook_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "no such table: ABMultiValue");
}

// A value that cannot be read as its column fails the listing with the database layer's text;
// left out, its person would be shown by a bare handle with nothing to say why.
TEST_F(SmallBackup, FailsWhenAValueHasAnotherStorageType) {
  sql(*addressbook_,
      "INSERT INTO ABPerson VALUES (1, 'Anna', 'Berg');"
      "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, '+1 555 765 4321');");
  // This match succeeds first, which shows that the failures below come from the added row alone.
  sql(*sms_, "INSERT INTO handle (id) VALUES ('+15557654321');");
  auto readable = match();
  ASSERT_TRUE(readable.ok()) << readable.error();
  EXPECT_EQ(unordered(to_json(*readable)),
            unordered(to_json(ContactMap{{"+15557654321", {1, "Anna Berg"}}})));

  struct Case {
    bool in_sms;
    const char* row;
    const char* error;
  } cases[] = {
      {false, "INSERT INTO ABPerson VALUES (2, x'00ff', 'Blob')",
       "Invalid column type Blob at index: 1, name: First"},
      {false, "INSERT INTO ABPerson VALUES (2, 'Real', 2.5)",
       "Invalid column type Real at index: 2, name: Last"},
      {false, "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, 5551234567)",
       "Invalid column type Integer at index: 1, name: value"},
      {false, "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 'mobile', 'x')",
       "Invalid column type Text at index: 0, name: property"},
      {true, "INSERT INTO handle (id) VALUES (5551234567)",
       "Invalid column type Integer at index: 0, name: id"},
  };
  // The match has to run between the insert and the rollback, on the same connection, to see the
  // bad row. Undoing the row keeps the cases apart: the first two both insert person 2 and would
  // otherwise collide on the primary key. ROLLBACK TO leaves the savepoint open, so RELEASE is
  // needed to end it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    sqlite::Database& db = c.in_sms ? *sms_ : *addressbook_;
    sql(db, "SAVEPOINT unreadable");
    sql(db, c.row);
    auto contacts = match();
    sql(db, "ROLLBACK TO unreadable; RELEASE unreadable");
    ASSERT_FALSE(contacts.ok());
    EXPECT_EQ(contacts.error(), c.error);
  }
}

// The modern backup is made once and shared within the test program, so tests should only read
// from it.
TEST(ContactMatching, GivesTheFixturesHandleMatches) {
  const auto& backup = test_fixture::modern_backup();
  auto addressbook = backup.open("addressbook");
  auto sms = backup.open("sms_db");
  auto directory = build_directory(addressbook);
  ASSERT_TRUE(directory.ok()) << directory.error();
  auto contacts = match_handles(*directory, sms);
  ASSERT_TRUE(contacts.ok()) << contacts.error();
  json::Json expected = backup.expect["contacts"]["handle_matches"];
  EXPECT_EQ(unordered(to_json(*contacts)), unordered(expected));
}

}  // namespace
}  // namespace qv::contacts
