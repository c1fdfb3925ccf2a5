// The plain PDF writer of verified exports: US Letter pages in Courier and Courier-Bold (the
// standard Type 1 fonts, not embedded, WinAnsiEncoding), a running header and a page number,
// text laid out line by line. Pages are written to the file as they fill, so memory stays flat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "verified_export/hashing.h"

namespace qv::verified_export {

// Page geometry, in millimetres from the lower-left corner.
inline constexpr double kPointsPerMm = 2.834646;
inline constexpr float kLeftMargin = 25.4f;
inline constexpr float kHeaderBaseline = 254.0f;
inline constexpr float kFooterX = 170.5f;
inline constexpr float kFooterBaseline = 15.24f;
inline constexpr float kFirstBaseline = 245.2f;
inline constexpr float kLineHeight = 4.4f;
inline constexpr float kBottomLimit = 25.4f;
inline constexpr float kGap = 2.64f;
inline constexpr int kBodySize = 9;
inline constexpr int kHeaderSize = 8;
inline constexpr std::size_t kWrapWidth = 86;

// The text as these pages show it, in UTF-8: every character that WinAnsiEncoding has stays,
// every other one (other scripts, emoji, control characters) becomes "<U+XXXX>" with its code
// point in upper-case hex, so the reader sees which character stood there. Invalid UTF-8 is
// replaced by U+FFFD first.
std::string shown_form(std::string_view text);

// The lines `text` breaks into at width `width` (in Unicode scalar values): paragraphs at every
// line feed, words at every single space, a word longer than the width cut into pieces of the
// width, each paragraph ending its last line even when empty.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width);

// One document being written to a new file. Drawing never fails; a write error is kept and
// returned by `finish`. Not thread-safe.
class Pdf {
 public:
  // Creates the file at `path` (it must not exist), writes the fixed objects and starts the
  // first page; every byte of the file is also handed to `copy` when given. Fails with the
  // system's error text.
  static Result<Pdf> create(const std::filesystem::path& path, std::string_view title,
                            std::string_view header,
                            std::function<void(std::string_view)> copy = {});
  Pdf(Pdf&&) noexcept = default;
  Pdf& operator=(Pdf&&) noexcept = default;

  // Ends the current page (unless `first`) and begins another: header, "Page N", cursor at the
  // first baseline.
  void start_page(bool first);
  // One line, unwrapped, at the cursor; a new page first when the line would fall below the
  // bottom limit.
  void line(std::string_view text, bool bold);
  // Lowers the cursor without checking for the end of the page (the next line does).
  void gap();
  // `text` broken into lines of at most 86 - indent characters, each drawn regular after
  // `indent` spaces.
  void wrapped(std::string_view text, std::size_t indent);
  // Writes the last page, the page tree, the catalog, the information dictionary, the
  // cross-reference table and the trailer, and closes the file: its size and SHA-256, or the
  // first error met while writing.
  Result<FileFacts> finish();

  std::uint32_t page_number() const { return page_number_; }
  float cursor() const { return cursor_; }

 private:
  Pdf(HashedFile out, std::string header);
  // `indent` spaces are drawn before the text; `ascii` says it is known to be printable ASCII.
  void draw(std::string_view shown, bool bold, int size, float x_mm, float y_mm,
            std::size_t indent = 0, bool ascii = false);
  void end_page();
  std::uint32_t begin_object(std::uint32_t number);

  HashedFile out_;
  std::string header_;  // in shown form
  std::string content_;  // the current page's content stream
  std::string body_prefix_[2];  // a body line's text object up to its y, regular and bold
  std::vector<std::uint64_t> offsets_;  // by object number; 0 for "not written yet"
  std::vector<std::uint32_t> pages_;    // page object numbers in order
  std::uint32_t page_number_ = 0;
  float cursor_ = kFirstBaseline;
  std::string title_;
};

}  // namespace qv::verified_export
