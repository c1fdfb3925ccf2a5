// Contact matching: the person directory of the address book and its lookup by handle.
#include "contacts/directory.h"

#include <optional>

#include "backup/reader.h"
#include "contacts/addressbook_files.h"
#include "util/unicode.h"

namespace qv::contacts {
namespace {

// Matches message handles to persons by reducing both sides to the same keys. build_directory
// reads the named persons and files their phone numbers and e-mail addresses under normalized
// keys; match_handles then reduces each handle the same way and looks it up, phone first. The two
// sides meet only through normalize_phone and email_key, so a change to either function affects
// storing and lookup alike. list_contacts_from runs both steps over one backup.
constexpr int64_t kPhoneKind = 3;
constexpr int64_t kEmailKind = 4;
// Keys of six digits or fewer are too short to name one person.
constexpr std::size_t kMinPhoneKeyDigits = 7;

// First and Last, those not NULL, joined by one space, untrimmed; none when the result is blank.
std::optional<std::string> list_name(const std::optional<std::string>& first,
                                     const std::optional<std::string>& last) {
  std::string name;
  if (first) name = *first;
  if (last) name += (first ? " " : "") + *last;
  if (util::trim(name).empty()) return std::nullopt;
  return name;
}

struct Person {
  int64_t id;
  std::string name;
};

// One row of "SELECT ROWID, First, Last FROM ABPerson".
struct PersonRow {
  int64_t id = 0;
  std::optional<std::string> first;
  std::optional<std::string> last;
};

PersonRow read_person_row(sqlite::RowReader& r) {
  return {r.i64(0), r.text_or_null(1), r.text_or_null(2)};
}

// One row of "SELECT property, value FROM ABMultiValue WHERE record_id = ?1".
struct MultiValueRow {
  int64_t kind = 0;
  std::optional<std::string> value;
};

MultiValueRow read_multi_value_row(sqlite::RowReader& r) { return {r.i64(0), r.text_or_null(1)}; }

// Persons without a usable name are dropped here, before their values are read, so they cannot
// take a key from a named person.
Result<std::vector<Person>> read_named_persons(sqlite::Database& addressbook) {
  QV_TRY_ASSIGN(auto query, addressbook.prepare("SELECT ROWID, First, Last FROM ABPerson"));
  std::vector<Person> persons;
  QV_TRY(sqlite::for_each_row(query, [&](sqlite::RowReader& r) {
    PersonRow row = read_person_row(r);
    if (auto name = list_name(row.first, row.last)) persons.push_back({row.id, std::move(*name)});
  }));
  return persons;
}

void add_multi_value(Directory& directory, const Person& person, int64_t kind,
                     const std::string& value) {
  ContactOut contact{person.id, person.name};
  if (kind == kPhoneKind) {
    std::string key = normalize_phone(value);
    // Assignment replaces an earlier holder: if persons 3 and 9 share a number and are read in
    // that order, the key ends up with 9.
    if (key.size() >= kMinPhoneKeyDigits) directory.phones[key] = std::move(contact);
  } else if (kind == kEmailKind) {
    directory.emails[email_key(value)] = std::move(contact);
  }
}

std::optional<ContactOut> find_contact(const Directory& directory, const std::string& handle) {
  std::string phone = normalize_phone(handle);
  // Handles are not sorted by type beforehand. An e-mail handle without digits gives an empty
  // phone key and moves on to the e-mail lookup, as does a short code of five digits. The minimum
  // length equals the one used when storing, so shorter keys could not be found anyway.
  if (phone.size() >= kMinPhoneKeyDigits && !directory.phones.empty()) {
    if (auto hit = directory.phones.find(phone); hit != directory.phones.end()) return hit->second;
  }
  if (!directory.emails.empty()) {
    if (auto hit = directory.emails.find(email_key(handle)); hit != directory.emails.end()) {
      return hit->second;
    }
  }
  return std::nullopt;
}

}  // namespace

json::Json to_json(const ContactOut& contact) {
  json::Json out = json::Json::object();
  out["id"] = contact.id;
  out["display_name"] = contact.display_name;
  return out;
}

json::Json to_json(const ContactMap& contacts) {
  json::Json out = json::Json::object();
  for (const auto& [handle, contact] : contacts) out[handle] = to_json(contact);
  return out;
}

std::string normalize_phone(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Only this one form is shortened, so numbers written with and without the leading 1 share a
  // key. A 12-digit number, or an 11-digit one starting with another digit, keeps all its digits.
  if (digits.size() == 11 && digits[0] == '1') digits.erase(0, 1);
  return digits;
}

std::string email_key(std::string_view text) { return util::to_lower(util::trim(text)); }

Result<Directory> build_directory(sqlite::Database& addressbook) {
  QV_TRY_ASSIGN(auto persons, read_named_persons(addressbook));
  QV_TRY_ASSIGN(auto values, addressbook.prepare(
                                 "SELECT property, value FROM ABMultiValue WHERE record_id = ?1"));
  Directory directory;
  for (const Person& person : persons) {
    // One statement serves all persons; SQLite refuses a new binding on a statement that has been
    // stepped and not reset.
    QV_TRY(values.reset());
    QV_TRY(values.bind_i64(1, person.id));
    QV_TRY(sqlite::for_each_row(values, [&](sqlite::RowReader& r) {
      MultiValueRow row = read_multi_value_row(r);
      // A NULL value has nothing to make a key from. Kinds other than phone and e-mail are ignored
      // inside add_multi_value.
      if (row.value) add_multi_value(directory, person, row.kind, *row.value);
    }));
  }
  return directory;
}

Result<ContactMap> match_handles(const Directory& directory, sqlite::Database& sms) {
  QV_TRY_ASSIGN(auto handles, sms.prepare("SELECT id FROM handle"));
  ContactMap contacts;
  QV_TRY(sqlite::for_each_row(handles, [&](sqlite::RowReader& r) {
    std::optional<std::string> id = r.text_or_null(0);
    if (!id) return;
    // The map is keyed by the handle as stored, not by its normalized key, so two spellings of one
    // number give two entries with the same person.
    if (auto contact = find_contact(directory, *id)) contacts[*id] = std::move(*contact);
  }));
  return contacts;
}

Result<ContactMap> list_contacts_from(const backup::OpenBackup& backup,
                              const backup::DatabaseFile& messages_db) {
  auto addressbook = addressbook_connection(backup);
  // Returns before sms.db is opened, so without an address book a missing sms.db is not reported
  // either.
  if (!addressbook) return ContactMap{};
  QV_TRY_ASSIGN(Directory directory, build_directory(*addressbook));
  QV_TRY_ASSIGN(auto sms, backup.connection(messages_db));
  return match_handles(directory, sms);
}

}  // namespace qv::contacts
