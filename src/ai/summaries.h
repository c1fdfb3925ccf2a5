// Saved summaries: one small file per backup or snapshot folder holding the summaries the user
// kept, plain JSON for a plain backup, sealed with AES-256-GCM under the backup's summary key for
// an encrypted one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvl/crypto_hot.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class BackupKeys;
}

namespace qv::ai {

// One saved summary; the store reads no field but chat_id.
struct PersistedSummary {
  int64_t chat_id = 0;
  std::string text;
  std::string engine_label;
  bool cloud = false;
  int64_t generated_at = 0;  // Unix milliseconds
  bool operator==(const PersistedSummary&) const = default;
};

// An object with all five keys (unknown ones ignored): "missing field `{}`" or the type failure
// otherwise.
Result<PersistedSummary> read_persisted_summary(const json::Json& value);
// chat_id, text, engine_label, cloud, generated_at.
json::Json to_json(const PersistedSummary& summary);

inline constexpr const char* kPlainSummariesFile = "ai-summaries.json";
inline constexpr const char* kSealedSummariesFile = "ai-summaries.enc";

// Where a backup's summaries live: its folder, and the summary key when it is encrypted.
struct SummaryCtx {
  std::filesystem::path folder;
  std::optional<qvl::Key256> key;
};

// Opens the backup by id with the cached keys or the remembered password (its failure text
// unchanged, "__QV_ENCRYPTED_LOCKED__" for a locked encrypted backup), and answers its folder
// and, when encrypted, its summary key. May derive keys: never call it on the main thread.
Result<SummaryCtx> open_summary_ctx(backup::BackupKeys& keys, const std::string& id);

// The stored list in file order; empty when the file is missing, unreadable, fails to decrypt
// or is not a valid list. Never fails.
std::vector<PersistedSummary> summaries_read(const std::filesystem::path& folder,
                                             const std::optional<qvl::Key256>& key);

// Replaces the file atomically with `list` (an empty list removes it). A file there that cannot
// be read is first renamed aside ("{name}.unreadable"), never overwritten. Fails with
// "summarySerializeFailed", "summaryEncryptFailed", "Unable to write summaries: {}" or
// "Unable to remove summaries: {}".
Status<> summaries_write(const std::filesystem::path& folder, const std::optional<qvl::Key256>& key,
                         const std::vector<PersistedSummary>& list);

// Replaces the summary of the same conversation (every record of it) by `summary`, at the end.
Status<> save_ai_summary(backup::BackupKeys& keys, const std::string& id, PersistedSummary summary);
// The stored list in stored order; empty when the backup cannot be opened.
std::vector<PersistedSummary> load_ai_summaries(backup::BackupKeys& keys, const std::string& id);
// Removes every record of the conversation; writes nothing when there was none.
Status<> delete_ai_summary(backup::BackupKeys& keys, const std::string& id, int64_t chat_id);

}  // namespace qv::ai

namespace qv::json {
template <>
inline Result<ai::PersistedSummary> read_value(const Json& v) {
  return ai::read_persisted_summary(v);
}
}  // namespace qv::json
