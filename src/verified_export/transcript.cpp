// Transcript layout on the plain PDF writer.
#include "verified_export/transcript.h"

#include "verified_export/pdf.h"

namespace qv::verified_export {
namespace {

// Draws what the source hands it, section by section.
class Drawer final : public TranscriptSink {
 public:
  // Keeps only a reference, so the Pdf must outlive the drawer.
  explicit Drawer(Pdf& pdf) : pdf_(pdf) {}

  // Without a title nothing is drawn, not even a gap, so the entries follow the header block
  // directly.
  void section(const std::optional<std::string>& title) override {
    if (!title) return;
    pdf_.gap();
    pdf_.line("=== " + *title + " ===", true);
    pdf_.gap();
  }

  void entry(const TranscriptEntry& entry) override {
    // One buffer serves all entries, so its capacity is reused. Time "10:02" and sender "Ana" give
    // "[10:02] Ana:".
    buffer_.assign(1, '[').append(entry.time).append("] ").append(entry.sender).append(":");
    pdf_.line(buffer_, true);
    // The indent of 2 counts towards the width, leaving 84 characters for the text of each line.
    if (entry.notes) pdf_.wrapped("(" + *entry.notes + ")", 2);
    if (!entry.text.empty()) pdf_.wrapped(entry.text, 2);
    for (const auto& a : entry.attachments) pdf_.wrapped("[attachment] " + a, 2);
    pdf_.gap();
  }

 private:
  Pdf& pdf_;
  std::string buffer_;
};

}  // namespace

Result<FileFacts> render_transcript_pdf(const TranscriptMeta& meta, const TranscriptSource& source,
                                        const std::filesystem::path& path,
                                        std::function<void(std::string_view)> copy) {
  // `create` already starts the first page, so drawing can begin at once.
  QV_TRY_ASSIGN(
      Pdf pdf, Pdf::create(path, "Quillvault: Message Transcript",
                           "Quillvault transcript: " + meta.device + " \u00B7 " + meta.conversation,
                           std::move(copy)));
  pdf.line("MESSAGE TRANSCRIPT", true);
  pdf.gap();
  pdf.line("Device:        " + meta.device, false);
  pdf.line("Conversation:  " + meta.conversation, false);
  pdf.line("Source:        " + meta.source, false);
  pdf.line("Date range:    " + meta.date_range, false);
  pdf.line("Messages:      " + std::to_string(meta.messages), false);
  pdf.line("Generated:     " + meta.generated + " (UTC)", false);
  pdf.gap();
  // As wide as a full wrapped line (`kWrapWidth`).
  pdf.line(std::string(86, '-'), false);
  pdf.gap();
  Drawer drawer(pdf);
  // A failing source returns here, before `finish` has written the page tree, cross-reference
  // table and trailer.
  QV_TRY(source(drawer));
  // The drawing calls report nothing, so a write error from any of them surfaces only here.
  return pdf.finish();
}

// Wraps the ready-made sections in a source, so both overloads share one layout. The lambda may
// capture by reference because the source is called before this returns.
Result<FileFacts> render_transcript_pdf(const TranscriptMeta& meta,
                                        const std::vector<TranscriptSection>& sections,
                                        const std::filesystem::path& path) {
  return render_transcript_pdf(
      meta,
      [&](TranscriptSink& sink) -> Status<> {
        for (const auto& section : sections) {
          sink.section(section.title);
          for (const auto& entry : section.entries) sink.entry(entry);
        }
        return ok();
      },
      path);
}

}  // namespace qv::verified_export
