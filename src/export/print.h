// Printing the page of the window that invoked a command: the print dialog (print_page), or
// straight into a PDF file (export_pdf), which answers only once the file is complete. The
// print operation itself belongs to the shell and runs on the main thread; these functions run
// on a command's task and wait for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::export_ {

using PrintStarted = std::function<void(Status<>)>;
using PrintFinished = std::function<void(Status<>)>;

// Hands the print step of the invoking window to the main thread, or fails with the shell's
// text. The step calls `started` once: the operation is under way, or why it is not. After a
// successful start it may call `finished` once, when the print job has ended (success, or the
// job's failure text). A step that never runs (the event loop ended) drops both callbacks.
using SchedulePrint = std::function<Status<>(std::optional<std::string> save_path,
                                             PrintStarted started, PrintFinished finished)>;

// Runs the shell's start of a print operation on the main thread; an exception thrown by it is
// reported through `started` as "{failure_prefix}{reason}" ("unknown exception" without one).
void guard_print_start(std::string_view failure_prefix, const PrintStarted& started,
                       const std::function<void()>& start);

// Opens the print dialog and answers as soon as it is open: "Printing was interrupted." when the
// step never reports, else the step's failure.
Status<> print_page(const SchedulePrint& schedule);

// How export_pdf waits for the file; the defaults are the product's.
struct PdfWait {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds steady{1500};       // size unchanged this long, with a trailer
  std::chrono::milliseconds never_started{120000};
  std::chrono::milliseconds stalled{60000};
};

// Prints the page into the PDF file `path` and answers once it is complete. The job prints into
// a new private file "quillvault-pdf-{pid}-{random}.pdf" of the temporary root, complete when
// the job reports its end and the file is a complete PDF, or by polling its size (steady for
// `steady` with "%%EOF" in its last 64 bytes); it is then copied to `path` (replacing what stood
// there only when whole) and removed. One export at a time: "A PDF export is already in
// progress. Give it a moment." otherwise. A failure leaves `path` as it was.
Status<> export_pdf(const std::string& path, const SchedulePrint& schedule,
                    const PdfWait& wait = {});

// Whether the last 64 bytes of the file (all of a shorter one) hold "%%EOF"; false when it cannot
// be opened or read, or is not a regular file.
bool pdf_has_trailer(const std::filesystem::path& path);

}  // namespace qv::export_
