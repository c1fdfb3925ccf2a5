// PDF 1.3 written object by object: the fonts and resources first, each page's content stream and
// page object when the page is done, the page tree, catalog, information dictionary and
// cross-reference table at the end. Numbers go through std::to_chars, never the C locale.
#include "verified_export/pdf.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "util/utf8.h"

namespace qv::verified_export {
namespace {

constexpr std::uint32_t kCatalog = 1;
constexpr std::uint32_t kPages = 2;
constexpr std::uint32_t kRegular = 3;
constexpr std::uint32_t kBold = 4;
constexpr std::uint32_t kResources = 5;
constexpr std::uint32_t kInfo = 6;
constexpr std::uint32_t kFirstPageObject = 7;

// WinAnsiEncoding bytes 0x80 to 0x9F and the code points they stand for (0 where unused).
constexpr char32_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The WinAnsiEncoding byte of a code point, or -1 when the encoding has none.
int win_ansi_byte(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return static_cast<int>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<int>(c);
  for (int i = 0; i < 32; ++i) {
    if (kWinAnsiHigh[i] == c && c != 0) return 0x80 + i;
  }
  return -1;
}

// Decodes one scalar of valid UTF-8 at `i`, advancing `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

bool printable_ascii(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Two decimals, without trailing zeros or a trailing point: 72, 690.6, 694.99.
void append_number(std::string& out, double value) {
  char buffer[32];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  char* end = r.ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  out.append(buffer, end);
}

void append_integer(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

bool continuation_byte(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// `s` with the three bytes that literal strings escape escaped; `s` is printable ASCII.
void append_escaped_ascii(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '(' || ch == ')' || ch == '\\') {
      out.append(s.data() + run, i - run);
      out += '\\';
      run = i;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// A PDF literal string of shown-form text in WinAnsiEncoding, after `indent` spaces.
void append_literal(std::string& out, std::string_view shown, std::size_t indent = 0,
                    bool ascii = false) {
  out += '(';
  out.append(indent, ' ');
  if (ascii || printable_ascii(shown)) {
    append_escaped_ascii(out, shown);
    out += ')';
    return;
  }
  for (std::size_t i = 0; i < shown.size();) {
    char32_t c = next_scalar(shown, i);
    int b = win_ansi_byte(c);
    if (b < 0) b = '?';  // not reached: shown form holds only encodable characters
    if (b == '(' || b == ')' || b == '\\') out += '\\';
    out += static_cast<char>(b);
  }
  out += ')';
}

}  // namespace

std::string shown_form(std::string_view text) {
  if (printable_ascii(text)) return std::string(text);
  std::string valid;
  if (!util::is_valid_utf8(text)) {
    valid = util::from_utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(text, i);
    if (win_ansi_byte(c) >= 0) {
      out.append(text.substr(start, i - start));
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "<U+%04X>", static_cast<unsigned>(c));
      out += buffer;
    }
  }
  return out;
}

namespace {

// The length of the shown form's name of a character ("<U+6587>", up to "<U+10FFFF>") that
// starts at `at`, else 0. A line is never cut inside one.
std::size_t escape_length(std::string_view text, std::size_t at) {
  if (text.substr(at, 3) != "<U+") return 0;
  std::size_t end = at + 3;
  while (end < text.size() && end - at < 9 && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
  std::size_t digits = end - at - 3;
  if (digits < 4 || end >= text.size() || text[end] != '>') return 0;
  return end + 1 - at;
}

// Where a cut of `line` at `width` may fall: before a name it would split (after it when the
// name opens the line).
std::size_t safe_cut(std::string_view line, std::size_t width) {
  std::size_t from = width > 9 ? width - 9 : 0;
  for (std::size_t at = line.find('<', from); at != std::string_view::npos && at < width;
       at = line.find('<', at + 1)) {
    std::size_t length = escape_length(line, at);
    if (length && at + length > width) return at > 0 ? at : length;
  }
  return width;
}

// The lines of one paragraph, word by word: a word joins the line when it fits, else the line is
// emitted and the word starts the next; a word longer than the width is cut every `width`
// scalars; the last line is emitted even when empty.
template <class Emit>
void wrap_scalar_paragraph(std::string_view paragraph, std::size_t width, Emit& emit) {
  std::size_t start = 0, stop = 0, len = 0;  // the line filled so far: [start, stop), len scalars
  auto line_done = [&](std::size_t next) {
    emit(paragraph.substr(start, stop - start));
    start = stop = next;
    len = 0;
  };
  for (std::size_t pos = 0;;) {
    auto space = paragraph.find(' ', pos);
    std::size_t word_end = space == std::string_view::npos ? paragraph.size() : space;
    std::size_t w = scalar_count(paragraph.substr(pos, word_end - pos));
    if (w > width) {
      if (len > 0) line_done(pos);
      start = stop = pos;
      for (std::size_t i = pos; i < word_end;) {
        std::size_t unit = escape_length(paragraph, i);
        std::size_t next = unit ? i + unit : i + 1;
        while (!unit && next < word_end && continuation_byte(paragraph[next])) ++next;
        std::size_t unit_width = unit ? unit : 1;
        if (len > 0 && len + unit_width > width) line_done(i);
        stop = i = next;
        len += unit_width;
        if (len >= width) line_done(i);
      }
    } else if (len + w + (len > 0 ? 1 : 0) > width) {
      line_done(pos);
      stop = word_end;
      len = w;
    } else {
      if (len == 0) start = pos;
      len += w + (len > 0 ? 1 : 0);
      stop = word_end;
    }
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  line_done(0);
}

// The same lines for a paragraph of printable ASCII, found by position instead of word by word
// (transcripts run to a million lines): a byte is a scalar, so a line is the longest run from
// its first non-space that ends at a space or the paragraph's end and fits `width`, and a first
// word longer than that is cut at the width.
template <class Emit>
void wrap_ascii_paragraph(std::string_view paragraph, std::size_t width, Emit& emit) {
  std::size_t pos = 0;
  bool cutting = false;  // `pos` is inside a long word that was cut
  for (;;) {
    std::size_t start = paragraph.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) start = paragraph.size();
    std::string_view rest = paragraph.substr(start);
    if (rest.size() <= width) {
      emit(rest);
      // A cut word whose last piece fills the width is cut once more, leaving an empty line.
      if (cutting && rest.size() == width && rest.find(' ') == std::string_view::npos) emit({});
      return;
    }
    cutting = false;
    if (rest[width] == ' ') {
      emit(rest.substr(0, width));
      pos = start + width + 1;
      continue;
    }
    auto space = rest.rfind(' ', width - 1);
    if (space != std::string_view::npos && space > 0) {
      emit(rest.substr(0, space));
      pos = start + space + 1;
    } else {
      std::size_t cut = safe_cut(rest, width);
      emit(rest.substr(0, cut));
      pos = start + cut;
      cutting = true;
    }
  }
}

// Calls `emit` with each line of `text` wrapped at `width` scalars. Words are joined by the spaces
// between them and a line breaks at a space it drops, so every line is a view into `text`.
// `Ascii` says the text is known to be printable ASCII.
template <bool Ascii = false, class Emit>
void wrap_each(std::string_view text, std::size_t width, Emit&& emit) {
  if (width == 0) width = 1;
  for (;;) {
    auto end = text.find('\n');
    std::string_view paragraph = text.substr(0, end);
    if (Ascii || printable_ascii(paragraph)) {
      wrap_ascii_paragraph(paragraph, width, emit);
    } else {
      wrap_scalar_paragraph(paragraph, width, emit);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> wrap_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  wrap_each(text, width, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

namespace {

// The start of a text object up to its y: "BT/F1 9 Tf 72 ".
void text_prefix(std::string& out, bool bold, int size, float x_mm) {
  out += bold ? "BT/F2 " : "BT/F1 ";
  append_integer(out, static_cast<std::uint64_t>(size));
  out += " Tf ";
  append_number(out, x_mm * kPointsPerMm);
  out += ' ';
}

}  // namespace

Pdf::Pdf(HashedFile out, std::string header) : out_(std::move(out)), header_(std::move(header)) {
  text_prefix(body_prefix_[0], false, kBodySize, kLeftMargin);
  text_prefix(body_prefix_[1], true, kBodySize, kLeftMargin);
}

std::uint32_t Pdf::begin_object(std::uint32_t number) {
  if (offsets_.size() <= number) offsets_.resize(number + 1, 0);
  offsets_[number] = out_.offset();
  std::string head;
  append_integer(head, number);
  head += " 0 obj\n";
  out_.write(head);
  return number;
}

Result<Pdf> Pdf::create(const std::filesystem::path& path, std::string_view title,
                        std::string_view header, std::function<void(std::string_view)> copy) {
  QV_TRY_ASSIGN(HashedFile out, HashedFile::create(path));
  if (copy) out.copy_to(std::move(copy));
  Pdf pdf(std::move(out), shown_form(header));
  pdf.title_ = shown_form(title);
  // The comment of high bytes tells transfer tools the file is binary.
  pdf.out_.write("%PDF-1.3\n%\xE2\xE3\xCF\xD3\n");
  pdf.begin_object(kRegular);
  pdf.out_.write("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\n");
  pdf.begin_object(kBold);
  pdf.out_.write("<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold /Encoding /WinAnsiEncoding >>\nendobj\n");
  pdf.begin_object(kResources);
  pdf.out_.write("<< /Font << /F1 3 0 R /F2 4 0 R >> /ProcSet [/PDF /Text] >>\nendobj\n");
  pdf.start_page(true);
  return pdf;
}

void Pdf::draw(std::string_view shown, bool bold, int size, float x_mm, float y_mm,
               std::size_t indent, bool ascii) {
  // One text object per line with no whitespace the syntax does not need: the content stream is
  // most of the file, and a transcript can run to a million lines.
  if (size == kBodySize && x_mm == kLeftMargin) {
    content_ += body_prefix_[bold];
  } else {
    text_prefix(content_, bold, size, x_mm);
  }
  append_number(content_, static_cast<double>(y_mm) * kPointsPerMm);
  content_ += " Td";
  append_literal(content_, shown, indent, ascii);
  content_ += "Tj ET\n";
}

void Pdf::end_page() {
  std::uint32_t content = kFirstPageObject + 2 * static_cast<std::uint32_t>(pages_.size());
  std::uint32_t page = content + 1;
  std::string text;
  begin_object(content);
  text = "<< /Length ";
  append_integer(text, content_.size());
  text += " >>\nstream\n";
  out_.write(text);
  out_.write(content_);
  out_.write("endstream\nendobj\n");
  content_.clear();
  begin_object(page);
  text = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 5 0 R /Contents ";
  append_integer(text, content);
  text += " 0 R >>\nendobj\n";
  out_.write(text);
  pages_.push_back(page);
}

void Pdf::start_page(bool first) {
  if (!first) end_page();
  ++page_number_;
  draw(header_, false, kHeaderSize, kLeftMargin, kHeaderBaseline);
  std::string footer = "Page ";
  append_integer(footer, page_number_);
  draw(footer, false, kHeaderSize, kFooterX, kFooterBaseline);
  cursor_ = kFirstBaseline;
}

void Pdf::line(std::string_view text, bool bold) {
  if (cursor_ - kLineHeight < kBottomLimit) start_page(false);
  if (printable_ascii(text)) {
    draw(text, bold, kBodySize, kLeftMargin, cursor_, 0, true);
  } else {
    draw(shown_form(text), bold, kBodySize, kLeftMargin, cursor_);
  }
  cursor_ -= kLineHeight;
}

void Pdf::gap() { cursor_ -= kGap; }

void Pdf::wrapped(std::string_view text, std::size_t indent) {
  std::size_t width = indent < kWrapWidth ? kWrapWidth - indent : 1;
  std::string converted;
  // Paragraphs are split before the shown form is made, since it turns a line feed into text.
  for (;;) {
    auto end = text.find('\n');
    std::string_view shown = text.substr(0, end);
    bool ascii = printable_ascii(shown);
    if (!ascii) {
      converted = shown_form(shown);
      shown = converted;
    }
    auto draw_line = [&](std::string_view line) {
      if (cursor_ - kLineHeight < kBottomLimit) start_page(false);
      draw(line, false, kBodySize, kLeftMargin, cursor_, indent, ascii);
      cursor_ -= kLineHeight;
    };
    if (ascii) {
      wrap_each<true>(shown, width, draw_line);
    } else {
      wrap_each(shown, width, draw_line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

Result<FileFacts> Pdf::finish() {
  end_page();
  std::string text;
  begin_object(kPages);
  text = "<< /Type /Pages /Count ";
  append_integer(text, pages_.size());
  text += " /Kids [";
  out_.write(text);
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    text.clear();
    if (i > 0) text += (i % 8 == 0) ? '\n' : ' ';
    append_integer(text, pages_[i]);
    text += " 0 R";
    out_.write(text);
  }
  out_.write("] >>\nendobj\n");
  begin_object(kCatalog);
  out_.write("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  begin_object(kInfo);
  text = "<< /Title ";
  append_literal(text, title_);
  text += " /Producer (Quillvault) >>\nendobj\n";
  out_.write(text);

  std::uint64_t xref = out_.offset();
  text = "xref\n0 ";
  append_integer(text, offsets_.size());
  text += "\n0000000000 65535 f \n";
  out_.write(text);
  for (std::size_t n = 1; n < offsets_.size(); ++n) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                  static_cast<unsigned long long>(offsets_[n]));
    out_.write(std::string_view(entry, 20));
  }
  text = "trailer\n<< /Size ";
  append_integer(text, offsets_.size());
  text += " /Root 1 0 R /Info 6 0 R >>\nstartxref\n";
  append_integer(text, xref);
  text += "\n%%EOF\n";
  out_.write(text);
  return out_.close();
}

}  // namespace qv::verified_export
