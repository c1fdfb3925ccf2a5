// The transcript of a verified export (transcript.pdf): a header block with the export's facts,
// then every message as a bold time-and-sender line with its notes, text and attachment lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "verified_export/hashing.h"

namespace qv::verified_export {

struct TranscriptMeta {
  std::string device;        // device name, or the udid
  std::string conversation;  // the scope label
  std::string source;        // "live backup" or "archive {id}"
  std::string date_range;    // fmt_range of the first and last message dates
  std::string generated;     // exported_at
  std::uint64_t messages = 0;
};

struct TranscriptEntry {
  std::string time;
  std::string sender;
  std::string text;  // may be empty
  std::vector<std::string> attachments;
  std::optional<std::string> notes;
};

struct TranscriptSection {
  std::vector<TranscriptEntry> entries;
  std::optional<std::string> title;  // absent for a one-conversation export
};

// Receives the transcript's sections in order: each section's title, then its entries.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  virtual void section(const std::optional<std::string>& title) = 0;
  virtual void entry(const TranscriptEntry& entry) = 0;
};

// Hands every section and entry to the sink, in order; fails when they cannot be had.
using TranscriptSource = std::function<Status<>(TranscriptSink&)>;

// Writes the transcript to a new file at `path` (every byte also handed to `copy` when given);
// its size and SHA-256, the writer's error or the source's.
Result<FileFacts> render_transcript_pdf(const TranscriptMeta& meta, const TranscriptSource& source,
                                        const std::filesystem::path& path,
                                        std::function<void(std::string_view)> copy = {});
Result<FileFacts> render_transcript_pdf(const TranscriptMeta& meta,
                                        const std::vector<TranscriptSection>& sections,
                                        const std::filesystem::path& path);

}  // namespace qv::verified_export
