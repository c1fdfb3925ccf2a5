// Transcript layout on the plain PDF writer.
#include "verified_export/transcript.h"

#include "verified_export/pdf.h"

namespace qv::verified_export {

Result<FileFacts> render_transcript_pdf(const TranscriptMeta& meta,
                                        const std::vector<TranscriptSection>& sections,
                                        const std::filesystem::path& path) {
  auto created = Pdf::create(path, "Quillvault: Message Transcript",
                             "Quillvault transcript: " + meta.device + " \u00B7 " + meta.conversation);
  if (!created) return fail(std::move(created).error());
  Pdf& pdf = *created;
  pdf.line("MESSAGE TRANSCRIPT", true);
  pdf.gap();
  pdf.line("Device:        " + meta.device, false);
  pdf.line("Conversation:  " + meta.conversation, false);
  pdf.line("Source:        " + meta.source, false);
  pdf.line("Date range:    " + meta.date_range, false);
  pdf.line("Messages:      " + std::to_string(meta.messages), false);
  pdf.line("Generated:     " + meta.generated + " (UTC)", false);
  pdf.gap();
  pdf.line(std::string(86, '-'), false);
  pdf.gap();
  std::string buffer;
  for (const auto& section : sections) {
    if (section.title) {
      pdf.gap();
      pdf.line("=== " + *section.title + " ===", true);
      pdf.gap();
    }
    for (const auto& entry : section.entries) {
      buffer.assign("[").append(entry.time).append("] ").append(entry.sender).append(":");
      pdf.line(buffer, true);
      if (entry.notes) pdf.wrapped("(" + *entry.notes + ")", 2);
      if (!entry.text.empty()) pdf.wrapped(entry.text, 2);
      for (const auto& a : entry.attachments) pdf.wrapped("[attachment] " + a, 2);
      pdf.gap();
    }
  }
  return pdf.finish();
}

}  // namespace qv::verified_export
