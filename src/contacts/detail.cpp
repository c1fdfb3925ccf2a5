// The contact card: the person row, the multi-values with their labels, composed addresses.
#include "contacts/detail.h"

#include "backup/reader.h"
#include "contacts/addressbook_files.h"
#include "contacts/postal.h"
#include "util/unicode.h"

namespace qv::contacts {
namespace {

// Builds a contact card from an open address book: first the person row, then that person's
// multi-values, then the entry rows under each postal address. The kind number of a multi-value
// picks the list it joins, and label_words turns its stored label into plain words on the way. A
// failed read at any step gives up the whole card, so a caller does not get a partly filled one.
// The to_json functions turn the finished card into the object for the page.
constexpr int64_t kPhoneKind = 3;
constexpr int64_t kEmailKind = 4;
constexpr int64_t kAddressKind = 5;

constexpr std::string_view kLabelOpen = "_$!<";
constexpr std::string_view kLabelClose = ">!$_";

// The LEFT JOIN keeps values that have no label or whose label row is missing; an inner join would
// drop them from the card. read_multi_value_row reads these columns by position.
constexpr const char* kMultiValueQuery =
    "SELECT mv.ROWID, mv.property, l.value, mv.value\n"
    "             FROM ABMultiValue mv\n"
    "             LEFT JOIN ABMultiValueLabel l ON l.ROWID = mv.label\n"
    "             WHERE mv.record_id = ?1";

// One row of kMultiValueQuery.
struct MultiValue {
  // Also the parent_id under which the parts of a postal address are stored in ABMultiValueEntry.
  int64_t id = 0;
  int64_t kind = 0;
  std::optional<std::string> label;
  std::optional<std::string> value;
};

MultiValue read_multi_value_row(sqlite::RowReader& r) {
  return {r.i64(0), r.i64(1), r.text_or_null(2), r.text_or_null(3)};
}

// The card's own fields from one row of
// "SELECT First, Last, Organization, JobTitle, Nickname, Birthday, Note FROM ABPerson".
void read_person_row(sqlite::RowReader& r, ContactDetail& detail) {
  std::optional<std::string> first = r.text_or_null(0);
  std::optional<std::string> last = r.text_or_null(1);
  if (first) detail.display_name = *first;
  // "Ada" and "Byron" give "Ada Byron"; a last name alone gets no leading space. With both NULL
  // the display name stays empty.
  if (last) detail.display_name += (first ? " " : "") + *last;
  detail.organization = r.text_or_null(2);
  detail.job_title = r.text_or_null(3);
  detail.nickname = r.text_or_null(4);
  detail.birthday = r.text_or_null(5);
  detail.note = r.text_or_null(6);
}

json::Json labeled_list(const std::vector<LabeledValue>& values) {
  json::Json out = json::Json::array();
  for (const auto& v : values) out.push_back(to_json(v));
  return out;
}

Status<> read_person(sqlite::Database& addressbook, ContactDetail& detail) {
  QV_TRY_ASSIGN(auto query,
                addressbook.prepare("SELECT First, Last, Organization, JobTitle, Nickname, "
                                    "Birthday, Note FROM ABPerson WHERE ROWID = ?1"));
  QV_TRY(query.bind_i64(1, detail.id));
  QV_TRY(query.step_to_row());
  sqlite::RowReader r(query);
  read_person_row(r, detail);
  // Column errors gather in the reader while the fields are filled; finish turns them into a
  // failure of the whole read.
  return std::move(r).finish(Unit{});
}

Result<std::vector<MultiValue>> read_multi_values(sqlite::Database& addressbook, int64_t id) {
  QV_TRY_ASSIGN(auto query, addressbook.prepare(kMultiValueQuery));
  QV_TRY(query.bind_i64(1, id));
  std::vector<MultiValue> rows;
  QV_TRY(sqlite::for_each_row(
      query, [&](sqlite::RowReader& r) { rows.push_back(read_multi_value_row(r)); }));
  return rows;
}

void add_if_not_blank(std::vector<LabeledValue>& list, const MultiValue& row) {
  // Trimming only decides whether the value is blank; a value that is kept goes into the list
  // exactly as stored, outer spaces included.
  if (!row.value || util::trim(*row.value).empty()) return;
  list.push_back({label_words(row.label), *row.value});
}

Status<> add_fields(sqlite::Database& addressbook, const std::vector<MultiValue>& rows,
                    ContactDetail& detail) {
  // Both are filled at the first postal address and reused for later ones. A person without
  // addresses therefore does not touch the entry tables, and a problem in those tables cannot cost
  // that person the card.
  std::optional<sqlite::Statement> entries;
  std::optional<PostalKeys> keys;
  for (const MultiValue& row : rows) {
    if (row.kind == kPhoneKind) {
      add_if_not_blank(detail.phones, row);
    } else if (row.kind == kEmailKind) {
      add_if_not_blank(detail.emails, row);
    } else if (row.kind != kAddressKind) {
      // Every kind besides phone, e-mail and address lands here, so unfamiliar kinds still show on
      // the card.
      add_if_not_blank(detail.other, row);
    } else {
      if (!entries) {
        QV_TRY_ASSIGN(keys, read_postal_keys(addressbook));
        QV_TRY_ASSIGN(
            auto prepared,
            addressbook.prepare("SELECT key, value FROM ABMultiValueEntry WHERE parent_id = ?1"));
        // Set last, after the keys: a filled statement thus implies filled keys, which the
        // dereference below relies on.
        entries.emplace(std::move(prepared));
      }
      QV_TRY_ASSIGN(PostalParts parts, read_postal_parts(*entries, *keys, row.id));
      // An address whose parts are all missing or blank composes to nothing and is left out
      // together with its label.
      if (auto text = compose_postal_address(parts)) {
        detail.addresses.push_back({label_words(row.label), std::move(*text)});
      }
    }
  }
  return ok();
}

}  // namespace

json::Json to_json(const LabeledValue& value) {
  json::Json out = json::Json::object();
  out["label"] = json::nullable(value.label);
  out["value"] = value.value;
  return out;
}

json::Json to_json(const ContactDetail& detail) {
  json::Json out = json::Json::object();
  out["id"] = detail.id;
  out["display_name"] = detail.display_name;
  out["organization"] = json::nullable(detail.organization);
  out["job_title"] = json::nullable(detail.job_title);
  out["nickname"] = json::nullable(detail.nickname);
  out["birthday"] = json::nullable(detail.birthday);
  out["note"] = json::nullable(detail.note);
  out["phones"] = labeled_list(detail.phones);
  out["emails"] = labeled_list(detail.emails);
  out["addresses"] = labeled_list(detail.addresses);
  out["other"] = labeled_list(detail.other);
  return out;
}

std::optional<std::string> label_words(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string_view text = *stored;
  // Both marks are 4 characters long: "_$!<Home>!$_" has 12, so the 4 from offset 4 remain,
  // "Home". With exactly 8 nothing remains, and the label counts as absent.
  if (text.size() >= kLabelOpen.size() + kLabelClose.size() && text.starts_with(kLabelOpen) &&
      text.ends_with(kLabelClose)) {
    text = text.substr(kLabelOpen.size(), text.size() - kLabelOpen.size() - kLabelClose.size());
  }
  std::string words = util::trim(text);
  if (words.empty()) return std::nullopt;
  return words;
}

Result<ContactDetail> read_contact_detail(sqlite::Database& addressbook, int64_t id) {
  ContactDetail detail;
  detail.id = id;
  // Comes first because an unknown id fails here, whereas the multi-value query would just return
  // no rows for it.
  QV_TRY(read_person(addressbook, detail));
  QV_TRY_ASSIGN(auto rows, read_multi_values(addressbook, id));
  QV_TRY(add_fields(addressbook, rows, detail));
  return detail;
}

Result<ContactDetail> get_contact_detail_from(const backup::OpenBackup& backup, int64_t id) {
  QV_TRY_ASSIGN(auto addressbook, addressbook_connection(backup));
  return read_contact_detail(addressbook, id);
}

}  // namespace qv::contacts
