// Building a verified export's content, in the order the package is meant to be read: scope,
// messages and attachments, conversation.json, transcript.pdf, then the manifest that lists them.
#include "verified_export/content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backup/archive.h"
#include "backup/listing.h"
#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "platform/temp_root.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_pretty.h"
#include "util/little_endian.h"
#include "util/threads.h"
#include "util/unicode.h"
#include "verified_export/dates.h"
#include "verified_export/spill.h"
#include "verified_export/transcript.h"

namespace qv::verified_export {
namespace {

using json::Json;
namespace fs = std::filesystem;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Copied {
  std::string exported_path;
  std::string sha256;
  std::uint64_t bytes = 0;
};

Json nullable_text(const std::optional<std::string>& v) { return json::nullable(v); }

// One conversation of conversation.json: its members up to the opening of "messages", and where
// its messages' text lies in the spill.
struct ConversationText {
  std::string head;
  std::uint64_t begin = 0, end = 0;
};

// Everything gathered while the conversations are read. The messages' JSON text and transcript
// entries go to spills as they are read; only per-conversation and per-attachment facts stay.
struct Gathered {
  Gathered(Spill json_spill, Spill transcript_spill)
      : json(std::move(json_spill)), transcript(std::move(transcript_spill)) {}
  std::optional<std::int64_t> first_ms, last_ms;
  std::uint64_t message_count = 0;
  bool includes_deleted = false;
  std::uint64_t attachment_counter = 0;
  std::map<std::string, Copied> exported;  // by source path
  std::vector<Artifact> artifacts;
  Spill json;
  Spill transcript;
  std::vector<ConversationText> conversations;
  // The message being written, in buffers kept from one message to the next.
  std::string text, iso, minutes;
  std::vector<std::string> attachment_lines;
  std::vector<const Copied*> copies;
  std::optional<zip::SegmentedDeflate> deflate;  // conversation.json's entry, as it is made
};

// Copies one attachment (or finds its earlier copy): its copy, or none when the file is not in
// the backup, and its transcript line.
Result<const Copied*> export_attachment(const backup::OpenBackup& backup, const fs::path& work,
                                        const messages::AttachmentOut& att, Gathered& g,
                                        std::string& out_line) {
  std::string display = att.filename.value_or("attachment");
  const Copied* copy = nullptr;
  if (att.path) {
    if (auto it = g.exported.find(*att.path); it != g.exported.end()) copy = &it->second;
  }
  if (!copy && att.path) {
    std::error_code ec;
    // Only a regular file inside the backup (or its decrypted copies) is exported: a link
    // planted in a backup must not carry a file of this computer into the package.
    auto owned = backup.resolve_owned_attachment(*att.path);
    if (owned && fs::is_regular_file(*owned, ec)) {
      std::uint64_t n = ++g.attachment_counter;
      std::string exported_path = fmt::format("attachments/{:04}{}", n, extension_for(att.mime_type, att.filename));
      QV_TRY_ASSIGN(auto facts, copy_hashed(*owned, work / exported_path));
      auto [it, _] =
          g.exported.emplace(*att.path, Copied{exported_path, facts.sha256, facts.bytes});
      g.artifacts.push_back({exported_path, facts.bytes, facts.sha256});
      copy = &it->second;
    }
  }
  if (!copy) {
    out_line = display + " - not included (not in backup)";
    return copy;
  }
  std::string mime = att.mime_type ? *att.mime_type + ", " : "";
  out_line = fmt::format("{} ({}{}) - sha256:{}", copy->exported_path.substr(12), mime,
                         size_text(copy->bytes), copy->sha256.substr(0, 12));
  return copy;
}

std::optional<std::string_view> notes_of(const messages::MessageOut& m) {
  if (m.is_deleted) {
    if (m.was_removed) return "deleted on device; removed by sender";
    return m.was_edited ? "deleted on device; edited" : "deleted on device";
  }
  if (m.was_removed) return "removed by sender";
  if (m.was_edited) return "edited";
  return std::nullopt;
}

// Transcript records in the spill: a section ('S', whether titled, the title) or an entry
// ('E', time, sender, text, whether noted, the notes, the number of attachment lines, the
// lines), every text as a 4-byte little-endian length and its bytes.
void put_count(Spill& spill, std::uint32_t n) {
  std::string b;
  util::le::put32(b, n);
  spill.write(b);
}

void put_text(Spill& spill, std::string_view text) {
  // A text of 4 GiB cannot come from one row: the database layer refuses values past 64 MiB.
  put_count(spill, static_cast<std::uint32_t>(text.size()));
  spill.write(text);
}

void put_section(Spill& spill, const std::optional<std::string>& title) {
  spill.write(title ? "S\1" : std::string_view("S\0", 2));
  if (title) put_text(spill, *title);
}

void put_entry(Spill& spill, std::string_view time, std::string_view sender, std::string_view text,
               std::optional<std::string_view> notes, const std::vector<std::string>& attachments) {
  spill.write("E");
  put_text(spill, time);
  put_text(spill, sender);
  put_text(spill, text);
  spill.write(notes ? "\1" : std::string_view("\0", 1));
  if (notes) put_text(spill, *notes);
  put_count(spill, static_cast<std::uint32_t>(attachments.size()));
  for (const auto& a : attachments) put_text(spill, a);
}

Result<std::uint32_t> take_count(Spill::Reader& in) {
  QV_TRY_ASSIGN(auto b, in.take(4));
  return util::le::get32(b, 0);
}

Status<> take_text(Spill::Reader& in, std::string& into) {
  QV_TRY_ASSIGN(auto n, take_count(in));
  QV_TRY_ASSIGN(auto bytes, in.take(n));
  into.assign(bytes);
  return ok();
}

// Reads the records back in order into `sink`.
Status<> replay_transcript(const Spill& spill, TranscriptSink& sink) {
  Spill::Reader in(spill, 0, spill.size());
  TranscriptEntry e;
  std::optional<std::string> title;
  for (std::uint64_t left = spill.size(); left > 0;) {
    QV_TRY_ASSIGN(auto kind, in.take(1));
    if (kind[0] == 'S') {
      QV_TRY_ASSIGN(auto titled, in.take(1));
      title.reset();
      if (titled[0]) QV_TRY(take_text(in, title.emplace()));
      sink.section(title);
    } else {
      QV_TRY(take_text(in, e.time));
      QV_TRY(take_text(in, e.sender));
      QV_TRY(take_text(in, e.text));
      QV_TRY_ASSIGN(auto noted, in.take(1));
      e.notes.reset();
      if (noted[0]) QV_TRY(take_text(in, e.notes.emplace()));
      QV_TRY_ASSIGN(auto lines, take_count(in));
      e.attachments.resize(lines);
      for (auto& line : e.attachments) QV_TRY(take_text(in, line));
      sink.entry(e);
    }
    left = in.left();
  }
  return ok();
}

// One message: its JSON (at the depth of conversations[].messages[]) to the JSON spill, its
// entry to the transcript spill.
Status<> export_message(const backup::OpenBackup& backup, const fs::path& work,
                        const messages::MessageOut& m, bool first, Gathered& g) {
  if (m.date_ms) {
    g.first_ms = std::min(g.first_ms.value_or(*m.date_ms), *m.date_ms);
    g.last_ms = std::max(g.last_ms.value_or(*m.date_ms), *m.date_ms);
  }
  std::vector<std::string>& lines = g.attachment_lines;
  lines.resize(m.attachments.size());
  std::vector<const Copied*>& copies = g.copies;
  copies.clear();
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    QV_TRY_ASSIGN(auto copy, export_attachment(backup, work, m.attachments[i], g, lines[i]));
    copies.push_back(copy);
  }
  const bool dated = m.date_ms && utc_iso_and_minutes(*m.date_ms, g.iso, g.minutes);
  ++g.message_count;
  g.includes_deleted = g.includes_deleted || m.is_deleted;

  std::string& t = g.text;
  t.assign(first ? "\n" : ",\n").append(8, ' ');
  json::PrettyWriter w(t, 4);
  w.begin_object();
  w.key("id");
  w.integer(m.id);
  w.key("guid");
  w.string(m.guid);
  w.key("date_ms");
  w.optional(m.date_ms);
  w.key("date_utc");
  dated ? w.string(g.iso) : w.null();
  w.key("is_from_me");
  w.boolean(m.is_from_me);
  w.key("sender");
  w.optional(m.sender);
  w.key("text");
  w.optional(m.text);
  w.key("was_edited");
  w.boolean(m.was_edited);
  w.key("was_removed");
  w.boolean(m.was_removed);
  w.key("is_deleted");
  w.boolean(m.is_deleted);
  w.key("attachments");
  w.begin_array();
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const auto& att = m.attachments[i];
    const Copied* copy = copies[i];
    w.begin_object();
    w.key("filename");
    w.optional(att.filename);
    w.key("mime_type");
    w.optional(att.mime_type);
    w.key("exported_path");
    copy ? w.string(copy->exported_path) : w.null();
    w.key("sha256");
    copy ? w.string(copy->sha256) : w.null();
    w.key("bytes");
    copy ? w.unsigned_integer(copy->bytes) : w.null();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  g.json.write(t);
  g.deflate->write(t);

  std::string_view sender = m.is_from_me ? "Me"
                            : m.sender   ? std::string_view(*m.sender)
                                         : "Unknown";
  put_entry(g.transcript, dated ? std::string_view(g.minutes) : "unknown time", sender,
            m.text ? std::string_view(*m.text) : std::string_view(), notes_of(m), lines);
  return ok();
}

// The members of a conversation up to the opening of its "messages" (at the depth of
// conversations[]).
std::string conversation_head(const messages::ChatSummary& chat, std::uint64_t message_count) {
  std::string head;
  json::PrettyWriter w(head, 2);
  w.begin_object();
  w.key("chat_id");
  w.integer(chat.id);
  w.key("guid");
  w.string(chat.guid);
  w.key("display_name");
  w.optional(chat.display_name);
  w.key("is_group");
  w.boolean(chat.is_group);
  w.key("participants");
  w.begin_array();
  for (const auto& p : chat.participants) w.string(p);
  w.end_array();
  w.key("message_count");
  w.unsigned_integer(message_count);
  w.key("messages");
  w.begin_array();
  return head;
}

// Messages pass from the thread that reads them to the one that writes them in batches, so that
// SQLite and the writing of JSON, transcript entries and attachment copies overlap. The writer
// takes them in order; a failure on either side stops both, and the first in message order wins.
class MessagePipe {
 public:
  struct Batch {
    std::size_t chat = 0;  // index into the kept conversations
    std::vector<messages::MessageOut> messages;
    bool last = false;  // the conversation's last batch
  };

  // Hands a batch to the writer, waiting while enough are queued; false once the writer failed.
  bool put(Batch batch) {
    std::unique_lock lock(m_);
    space_.wait(lock, [&] { return queue_.size() < kQueued || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  // The reader is done (or failed): the writer ends when the queue is empty.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next batch for the writer, or none once the queue is closed and empty.
  std::optional<Batch> take() {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    space_.notify_one();
    return b;
  }
  void fail() {
    std::lock_guard lock(m_);
    failed_ = true;
    space_.notify_all();
  }

  // A batch's list for the reader to fill: one the writer is done with, so that its room is
  // not allocated (and faulted in) again for every batch.
  std::vector<messages::MessageOut> fresh_list() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    std::vector<messages::MessageOut> list = std::move(spare_.back());
    spare_.pop_back();
    return list;
  }
  void recycle(std::vector<messages::MessageOut> list) {
    list.clear();
    std::lock_guard lock(m_);
    if (spare_.size() < kQueued) spare_.push_back(std::move(list));
  }

 private:
  static constexpr std::size_t kQueued = 8;
  std::mutex m_;
  std::condition_variable ready_, space_;
  std::deque<Batch> queue_;
  std::vector<std::vector<messages::MessageOut>> spare_;
  bool closed_ = false, failed_ = false;
};

constexpr std::size_t kBatch = 512;

// The writing side: every message in order, each conversation's head once its last batch is in.
// A conversation without messages leaves no trace: its section starts with its first one.
Status<> write_messages(MessagePipe& pipe, const backup::OpenBackup& backup, const fs::path& work,
                        const std::vector<messages::ChatSummary>& kept, bool titled, Gathered& g) {
  std::uint64_t begin = g.json.size(), count = 0;
  while (auto batch = pipe.take()) {
    const auto& chat = kept[batch->chat];
    for (const auto& m : batch->messages) {
      if (count == 0) {
        put_section(g.transcript, titled ? std::optional(conversation_label(chat)) : std::nullopt);
        g.deflate->begin(2 * g.conversations.size() + 1);
      }
      auto st = export_message(backup, work, m, count == 0, g);
      if (!st) {
        pipe.fail();
        while (pipe.take()) {
        }
        return st;
      }
      ++count;
    }
    pipe.recycle(std::move(batch->messages));
    if (!batch->last) continue;
    if (count > 0)
      g.conversations.push_back({conversation_head(chat, count), begin, g.json.size()});
    begin = g.json.size();
    count = 0;
  }
  return ok();
}

// The reading side: every kept conversation's messages into the pipe, in batches.
Status<> read_messages(MessagePipe& pipe, messages::MessageReader& reader,
                       const std::vector<messages::ChatSummary>& kept) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    MessagePipe::Batch batch{i, pipe.fresh_list(), false};
    batch.messages.reserve(kBatch);
    bool writer_failed = false;
    auto st = reader.for_each(kept[i].id, [&](messages::MessageOut&& m) -> Status<> {
      batch.messages.push_back(std::move(m));
      if (batch.messages.size() < kBatch) return ok();
      if (!pipe.put(std::move(batch))) {
        writer_failed = true;
        return fail("");
      }
      batch = MessagePipe::Batch{i, pipe.fresh_list(), false};
      batch.messages.reserve(kBatch);
      return ok();
    });
    if (writer_failed) return ok();  // the writer's failure is the one reported
    if (!st) return st;
    batch.last = true;
    if (!pipe.put(std::move(batch))) return ok();
  }
  return ok();
}

// Reads on this thread and writes on another (here, when no thread can be started).
Status<> export_conversations(messages::MessageReader& reader, const backup::OpenBackup& backup,
                              const fs::path& work, const std::vector<messages::ChatSummary>& kept,
                              bool titled, Gathered& g) {
  MessagePipe pipe;
  std::optional<Status<>> written;
  Status<> read = ok();
  {
    std::vector<std::jthread> writer;
    try {
      writer.emplace_back(
          [&] { written.emplace(write_messages(pipe, backup, work, kept, titled, g)); });
    } catch (const std::system_error&) {
      // One thread: each conversation is read whole, then written.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        MessagePipe one;
        std::vector<messages::MessageOut> all;
        QV_TRY(reader.for_each(kept[i].id, [&](messages::MessageOut&& m) -> Status<> {
          all.push_back(std::move(m));
          return ok();
        }));
        (void)one.put({0, std::move(all), true});
        one.close();
        std::vector<messages::ChatSummary> single{kept[i]};
        QV_TRY(write_messages(one, backup, work, single, titled, g));
      }
      return ok();
    }
    read = read_messages(pipe, reader, kept);
    pipe.close();
  }
  if (written && !*written) return std::move(*written);
  return read;
}

// conversation.json: the document with an empty "conversations" as the JSON library lays it
// out, with the conversations spliced in from the spill. The bytes around the conversations'
// messages go to its zip entry too, each in its place: before the messages of conversation k
// at place 2k, after the last at place 2n.
Result<FileFacts> write_conversation_json(const fs::path& path, const Json& document, Gathered& g) {
  std::string text;
  try {
    text = json::dump_pretty(document);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  QV_TRY_ASSIGN(auto out, HashedFile::create(path));
  auto around = [&](std::uint64_t place, std::string_view bytes) {
    g.deflate->begin(place);
    g.deflate->write(bytes);
    out.write(bytes);
  };
  if (g.conversations.empty()) {
    around(0, text);
    return out.close();
  }
  constexpr std::string_view kEmptyEnd = "[]\n}";
  if (!text.ends_with(kEmptyEnd)) return fail("conversation.json could not be laid out");
  QV_TRY(g.json.flush());
  const std::string_view kEnd = "\n      ]\n    }";
  for (std::size_t i = 0; i < g.conversations.size(); ++i) {
    const auto& c = g.conversations[i];
    std::string before = i == 0 ? text.substr(0, text.size() - kEmptyEnd.size()) + "[\n    "
                                : std::string(kEnd) + ",\n    ";
    around(2 * i, before + c.head);
    Spill::Reader in(g.json, c.begin, c.end);
    QV_TRY(in.each_piece([&](std::string_view piece) -> Status<> {
      out.write(piece);
      return ok();
    }));
  }
  around(2 * g.conversations.size(), std::string(kEnd) + "\n  ]\n}");
  return out.close();
}

std::string scope_label(const ExportRequest& request, const std::vector<messages::ChatSummary>& kept,
                        std::uint64_t conversation_count, const std::string& udid) {
  if (!request.chat_id) return fmt::format("{} conversations", conversation_count);
  std::string computed = conversation_label(kept.front());
  std::string trimmed = request.label ? util::trim(*request.label) : "";
  if (!trimmed.empty()) {
    if (!computed.empty() && computed != trimmed) return fmt::format("{} ({})", trimmed, computed);
    return trimmed;
  }
  return computed.empty() ? udid : computed;
}

}  // namespace

Result<WorkFolder> WorkFolder::create() {
  QV_TRY_ASSIGN(auto root, platform::private_temp_root());
  std::int64_t ms = now_ms();
  // The name is the process and the millisecond; a second export in the same millisecond
  // takes the next free one rather than sharing a folder.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    fs::path path =
        root / fmt::format("{}{}-{}", platform::kVerifiedExportFolderPrefix, ::getpid(), ms);
    if (::mkdir(path.c_str(), 0700) == 0) {
      WorkFolder folder(path);
      if (::mkdir((path / "attachments").c_str(), 0700) != 0) return fail(util::os_error_text(errno));
      return folder;
    }
    if (errno != EEXIST) return fail(util::os_error_text(errno));
  }
  return fail(util::os_error_text(EEXIST));
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // a failure to remove is ignored
}

std::string conversation_label(const messages::ChatSummary& chat) {
  if (chat.display_name && !chat.display_name->empty()) return *chat.display_name;
  if (!chat.participants.empty()) {
    std::string joined = chat.participants[0];
    for (std::size_t i = 1; i < chat.participants.size(); ++i) joined += ", " + chat.participants[i];
    return joined;
  }
  return chat.guid;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMb = 1'048'576, kGb = 1'073'741'824;
  if (bytes < kMb) return fmt::format("{} KB", std::max<std::uint64_t>(1, bytes / 1024));
  if (bytes < kGb) return fmt::format("{} MB", (bytes + kMb / 2) / kMb);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGb));
}

std::string extension_for(const std::optional<std::string>& mime_type,
                          const std::optional<std::string>& filename) {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"image/jpeg", ".jpg"},  {"image/png", ".png"},       {"image/gif", ".gif"},
      {"image/heic", ".heic"}, {"image/heif", ".heif"},     {"image/webp", ".webp"},
      {"image/tiff", ".tiff"}, {"video/mp4", ".mp4"},       {"video/mpeg", ".mp4"},
      {"video/quicktime", ".mov"}, {"audio/mp4", ".m4a"},   {"audio/x-m4a", ".m4a"},
      {"audio/mpeg", ".mp3"},  {"audio/amr", ".amr"},       {"audio/caf", ".caf"},
      {"audio/x-caf", ".caf"}, {"text/plain", ".txt"},      {"text/vcard", ".vcf"},
      {"text/x-vcard", ".vcf"}, {"application/pdf", ".pdf"}};
  auto ascii_lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  if (mime_type) {
    std::string key = ascii_lower(util::trim(std::string_view(*mime_type).substr(0, mime_type->find(';'))));
    if (auto it = kTable.find(key); it != kTable.end()) return it->second;
  }
  if (!filename) return "";
  auto dot = filename->rfind('.');
  if (dot == std::string::npos) return "";
  std::string tail = filename->substr(dot + 1);
  if (tail.empty() || tail.size() > 5) return "";
  for (char c : tail) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return "";
  }
  return "." + ascii_lower(tail);
}

std::string content_root(const std::vector<Artifact>& sorted_artifacts) {
  Sha256 h;
  for (std::size_t i = 0; i < sorted_artifacts.size(); ++i) {
    if (i > 0) h.update("\n");
    h.update(sorted_artifacts[i].path);
    h.update(":");
    h.update(sorted_artifacts[i].sha256);
  }
  return hex(h.digest());
}

Result<BuiltPackage> build_package_content(const fs::path& backup_folder,
                                           const backup::OpenBackup& backup,
                                           const ExportRequest& request) {
  QV_TRY_ASSIGN(auto id, backup::archive::parse_backup_id(request.id));
  bool snapshot = id.timestamp.has_value();
  auto info = backup::read_info_plist(backup_folder);
  bool encrypted = backup::is_encrypted_backup(backup_folder);
  QV_TRY_ASSIGN(auto work, WorkFolder::create());
  const fs::path& dir = work.path();

  QV_TRY_ASSIGN(auto chats, messages::list_chats_from(backup));
  std::vector<messages::ChatSummary> kept;
  for (auto& c : chats) {
    if (!request.chat_id || c.id == *request.chat_id) kept.push_back(std::move(c));
  }
  if (kept.empty()) return fail("No matching conversation to export.");

  QV_TRY_ASSIGN(auto reader, messages::MessageReader::open(backup));
  QV_TRY_ASSIGN(auto json_spill, Spill::create());
  QV_TRY_ASSIGN(auto transcript_spill, Spill::create());
  Gathered g(std::move(json_spill), std::move(transcript_spill));
  QV_TRY_ASSIGN(auto deflate,
                zip::SegmentedDeflate::create(std::clamp(util::usable_cores(), 2u, 8u)));
  g.deflate.emplace(std::move(deflate));
  QV_TRY(export_conversations(reader, backup, dir, kept, !request.chat_id, g));
  std::string exported_at = utc_text(now_ms(), UtcForm::Iso).value_or("");
  std::uint64_t conversation_count = g.conversations.size();
  std::string label = scope_label(request, kept, conversation_count, id.udid);

  Json source = Json::object();
  source["device_udid"] = id.udid;
  source["device_name"] = nullable_text(info.device_name);
  source["product_type"] = nullable_text(info.product_type);
  source["product_version"] = nullable_text(info.product_version);
  source["backup_kind"] = snapshot ? "archive" : "live";
  source["archive_id"] = snapshot ? Json(request.id) : Json(nullptr);
  source["encrypted_source"] = encrypted;
  Json scope = Json::object();
  scope["kind"] = request.chat_id ? "conversation" : "archive";
  scope["conversation"] = label;
  scope["conversation_count"] = conversation_count;
  scope["message_count"] = g.message_count;
  scope["includes_deleted"] = g.includes_deleted;
  scope["first_date_ms"] = json::nullable(g.first_ms);
  scope["last_date_ms"] = json::nullable(g.last_ms);

  Json conversation = Json::object();
  conversation["format"] = kFormat;
  conversation["exported_at"] = exported_at;
  conversation["source"] = source;
  conversation["scope"] = scope;
  conversation["conversations"] = Json::array();

  // conversation.json and transcript.pdf are written side by side, each from its own spill.
  std::string device = info.device_name.value_or(id.udid);
  TranscriptMeta meta{device, label, snapshot ? "archive " + request.id : "live backup",
                      fmt_range(g.first_ms, g.last_ms), exported_at, g.message_count};
  QV_TRY(g.transcript.flush());
  QV_TRY_ASSIGN(auto transcript_deflate,
                zip::SegmentedDeflate::create(std::clamp(util::usable_cores(), 2u, 8u)));
  std::optional<Result<FileFacts>> pdf_facts;
  auto render = [&] {
    pdf_facts.emplace(render_transcript_pdf(
        meta, [&](TranscriptSink& sink) { return replay_transcript(g.transcript, sink); },
        dir / "transcript.pdf", [&](std::string_view bytes) { transcript_deflate.write(bytes); }));
  };
  std::optional<Result<FileFacts>> conv_facts;
  {
    std::vector<std::jthread> renderer;
    util::start_or_run(renderer, render);
    conv_facts.emplace(write_conversation_json(dir / "conversation.json", conversation, g));
  }
  if (!*conv_facts) return fail(std::move(*conv_facts).error());
  g.artifacts.push_back({"conversation.json", (*conv_facts)->bytes, (*conv_facts)->sha256});
  QV_TRY_ASSIGN(auto conversation_entry, g.deflate->finish("conversation.json"));
  g.deflate.reset();
  if (!*pdf_facts) return fail(std::move(*pdf_facts).error());
  g.artifacts.push_back({"transcript.pdf", (*pdf_facts)->bytes, (*pdf_facts)->sha256});
  QV_TRY_ASSIGN(auto transcript_entry, transcript_deflate.finish("transcript.pdf"));

  // Manifest: the snapshot's own checksums, the sorted artifacts, their content root.
  Json integrity = Json::object();
  std::optional<std::string> checksums;
  if (snapshot) {
    if (auto raw = util::read_file(backup_folder / "checksums.json")) checksums = sha256_hex(*raw);
  }
  integrity["checksums_algo"] = "sha256";
  integrity["baseline_present"] = checksums.has_value();
  integrity["archive_checksums_sha256"] = nullable_text(checksums);
  std::sort(g.artifacts.begin(), g.artifacts.end(),
            [](const Artifact& a, const Artifact& b) { return a.path < b.path; });
  Json artifacts = Json::array();
  for (const auto& a : g.artifacts) {
    artifacts.push_back(Json{{"path", a.path}, {"bytes", a.bytes}, {"sha256", a.sha256}});
  }
  Json manifest = Json::object();
  manifest["format"] = kFormat;
  manifest["app"] = Json{{"name", "Quillvault"}, {"version", request.app_version}};
  manifest["exported_at"] = exported_at;
  manifest["source"] = std::move(source);
  manifest["scope"] = std::move(scope);
  manifest["artifacts"] = std::move(artifacts);
  manifest["source_integrity"] = std::move(integrity);
  manifest["content_root_sha256"] = content_root(g.artifacts);
  std::string manifest_text;
  try {
    manifest_text = json::dump_pretty(manifest);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  QV_TRY(write_hashed(dir / "manifest.json", manifest_text));

  Sha256 h;
  h.update(manifest_text);
  BuiltPackage package{
      std::move(work),        {}, {}, h.digest(), g.message_count, conversation_count,
      std::move(g.artifacts), {}};
  package.prepared_entries.emplace("conversation.json", std::move(conversation_entry));
  package.prepared_entries.emplace("transcript.pdf", std::move(transcript_entry));
  package.manifest_sha256 = hex(package.manifest_digest);
  std::string device_row = device;
  if (info.product_type) device_row += fmt::format(" ({})", *info.product_type);
  std::string source_row = "live backup";
  if (snapshot) {
    source_row = fmt::format("archive {}{}", request.id, checksums ? " (integrity baseline recorded)" : "");
  }
  package.certificate_rows = {{"Device", device_row},
                              {"Conversation", label},
                              {"Source", source_row},
                              {"Messages", std::to_string(g.message_count)},
                              {"Date range", fmt_range(g.first_ms, g.last_ms)},
                              {"Exported", exported_at}};
  return package;
}

}  // namespace qv::verified_export
