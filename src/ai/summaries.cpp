// The saved-summaries store. A sealed file is nonce (12) | AES-256-GCM ciphertext | tag (16) of
// the same compact JSON array a plain backup keeps as text; files are replaced through the JSON
// file store, so a killed save leaves the old list or the new one.
#include "ai/summaries.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "backup/open_device.h"
#include "backup/unlocked_keys.h"
#include "settings/settings.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/json_store.h"

namespace qv::ai {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// A few thousand summaries fit in far less; a larger file is unreadable, never read whole.
constexpr std::uint64_t kMaxFileBytes = util::kJsonFileMaxBytes;

// Serialises the read-modify-write of saving and deleting, whichever backup they concern.
// std::mutex has no poisoned state: an earlier failure never blocks a later save.
std::mutex summaries_mutex;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// nonce | ciphertext | tag, with a fresh nonce from the OS random source; none on any failure.
std::optional<std::string> seal(const qvl::Key256& key, std::string_view plain) {
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  if (RAND_bytes(bytes_of(out), kNonceBytes) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!ctx || plain.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceBytes, &length, bytes_of(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceBytes + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          bytes_of(out) + kNonceBytes + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext of a sealed file; none when it is too short or its tag does not verify.
std::optional<std::string> unseal(const qvl::Key256& key, std::string_view sealed) {
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::string_view cipher = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  if (!ctx || cipher.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &length, bytes_of(cipher),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, bytes_of(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + length, &final_length) != 1) {
    return std::nullopt;
  }
  return plain;
}

Result<std::vector<PersistedSummary>> parse_list(std::string_view text) {
  QV_TRY_ASSIGN(Json parsed, json::parse_strict(text));
  if (!parsed.is_array()) return fail(json::invalid_type(parsed, "a sequence"));
  std::vector<PersistedSummary> list;
  for (const Json& item : parsed) {
    QV_TRY_ASSIGN(PersistedSummary record, read_persisted_summary(item));
    list.push_back(std::move(record));
  }
  return list;
}

// A file's bytes to the list they hold.
Result<std::vector<PersistedSummary>> decode(std::string_view bytes,
                                             const std::optional<qvl::Key256>& key) {
  if (!key) return parse_list(bytes);
  auto plain = unseal(*key, bytes);
  if (!plain) return fail("the saved summaries do not decrypt");
  return parse_list(*plain);
}

fs::path file_of(const fs::path& folder, const std::optional<qvl::Key256>& key) {
  return folder / (key ? kSealedSummariesFile : kPlainSummariesFile);
}

// The store of one summaries file: records are the file's bytes, accepted on reading only when
// they decode to a list under the key, so an undecodable file is kept aside before a save.
util::JsonFileStore<std::string> file_store(const fs::path& folder,
                                            const std::optional<qvl::Key256>& key) {
  util::JsonFormat<std::string> format;
  format.parse = [key](std::string_view bytes) -> Result<std::string> {
    QV_TRY(decode(bytes, key));
    return std::string(bytes);
  };
  format.serialize = [](const std::string& bytes) { return bytes; };
  format.max_bytes = kMaxFileBytes;
  format.keep_unreadable_aside = true;
  format.label = "saved summaries";
  // The folder is a backup's or a snapshot's, which is exported whole: no lock file there.
  format.cross_process = util::CrossProcess::Folder;
  return util::JsonFileStore<std::string>(file_of(folder, key), std::move(format));
}

Status<> remove_file(const fs::path& file) {
  if (std::remove(file.c_str()) == 0 || errno == ENOENT) return ok();
  return fail("Unable to remove summaries: " + util::os_error_text(errno));
}

}  // namespace

Result<PersistedSummary> read_persisted_summary(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct PersistedSummary"));
  PersistedSummary s;
  QV_TRY_ASSIGN(s.chat_id, json::required_field<int64_t>(value, "chat_id"));
  QV_TRY_ASSIGN(s.text, json::required_field<std::string>(value, "text"));
  QV_TRY_ASSIGN(s.engine_label, json::required_field<std::string>(value, "engine_label"));
  QV_TRY_ASSIGN(s.cloud, json::required_field<bool>(value, "cloud"));
  QV_TRY_ASSIGN(s.generated_at, json::required_field<int64_t>(value, "generated_at"));
  return s;
}

Json to_json(const PersistedSummary& s) {
  Json j = Json::object();
  j["chat_id"] = s.chat_id;
  j["text"] = s.text;
  j["engine_label"] = s.engine_label;
  j["cloud"] = s.cloud;
  j["generated_at"] = s.generated_at;
  return j;
}

Result<SummaryCtx> open_summary_ctx(backup::BackupKeys& keys, const std::string& id) {
  settings::Settings settings = settings::load();
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, settings, id));
  SummaryCtx ctx{backup.dir(), std::nullopt};
  const auto& decryption = backup.decryption();
  if (decryption && decryption->keys) ctx.key = decryption->keys->derive_summary_key();
  return ctx;
}

std::vector<PersistedSummary> summaries_read(const fs::path& folder,
                                             const std::optional<qvl::Key256>& key) {
  auto bytes = util::read_file(file_of(folder, key), kMaxFileBytes);
  if (!bytes) return {};
  auto list = decode(*bytes, key);
  return list ? std::move(list).value() : std::vector<PersistedSummary>{};
}

Status<> summaries_write(const fs::path& folder, const std::optional<qvl::Key256>& key,
                         const std::vector<PersistedSummary>& list) {
  auto store = file_store(folder, key);
  if (list.empty()) return remove_file(store.path());
  Json array = Json::array();
  for (const auto& s : list) array.push_back(to_json(s));
  std::string text;
  try {
    text = json::dump_compact(array);
  } catch (const std::exception&) {
    return fail("summarySerializeFailed");
  }
  if (key) {
    auto sealed = seal(*key, text);
    if (!sealed) return fail("summaryEncryptFailed");
    text = std::move(*sealed);
  }
  auto saved = store.save(text);
  if (!saved) return fail("Unable to write summaries: " + saved.error());
  return ok();
}

Status<> save_ai_summary(backup::BackupKeys& keys, const std::string& id, PersistedSummary summary) {
  std::lock_guard lock(summaries_mutex);
  QV_TRY_ASSIGN(SummaryCtx ctx, open_summary_ctx(keys, id));
  util::FileCycleLock cycle(file_of(ctx.folder, ctx.key), util::CrossProcess::Folder);
  auto list = summaries_read(ctx.folder, ctx.key);
  std::erase_if(list, [&](const PersistedSummary& s) { return s.chat_id == summary.chat_id; });
  list.push_back(std::move(summary));
  return summaries_write(ctx.folder, ctx.key, list);
}

std::vector<PersistedSummary> load_ai_summaries(backup::BackupKeys& keys, const std::string& id) {
  auto ctx = open_summary_ctx(keys, id);
  if (!ctx) return {};
  return summaries_read(ctx->folder, ctx->key);
}

Status<> delete_ai_summary(backup::BackupKeys& keys, const std::string& id, int64_t chat_id) {
  std::lock_guard lock(summaries_mutex);
  QV_TRY_ASSIGN(SummaryCtx ctx, open_summary_ctx(keys, id));
  util::FileCycleLock cycle(file_of(ctx.folder, ctx.key), util::CrossProcess::Folder);
  auto list = summaries_read(ctx.folder, ctx.key);
  if (std::erase_if(list, [&](const PersistedSummary& s) { return s.chat_id == chat_id; }) == 0) {
    return ok();
  }
  return summaries_write(ctx.folder, ctx.key, list);
}

}  // namespace qv::ai
