// The contact card: one address-book person with every phone number, e-mail address, postal
// address and other field, labels as plain words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::contacts {

struct LabeledValue {
  std::optional<std::string> label;
  std::string value;
};

struct ContactDetail {
  int64_t id = 0;
  std::string display_name;
  std::optional<std::string> organization, job_title, nickname, birthday, note;
  std::vector<LabeledValue> phones, emails, addresses, other;
};

json::Json to_json(const LabeledValue& value);
json::Json to_json(const ContactDetail& detail);

// A stored label as plain words: the system's "_$!<Mobile>!$_" gives "Mobile", a custom label
// is trimmed; blank or NULL gives none.
std::optional<std::string> label_words(const std::optional<std::string>& stored);

// The card of person `id` from an open address book. An unknown id fails with
// "Query returned no rows"; any statement or row failure with SQLite's text.
Result<ContactDetail> read_contact_detail(sqlite::Database& addressbook, int64_t id);

// The same through the backup's address book, whose opening failure is passed on.
Result<ContactDetail> get_contact_detail_from(const backup::OpenBackup& backup, int64_t id);

}  // namespace qv::contacts
