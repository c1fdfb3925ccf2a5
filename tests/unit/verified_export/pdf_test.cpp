// The plain PDF writer and the transcript layout, checked by qpdf and poppler's tools.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "verified_export/dates.h"
#include "verified_export/pdf.h"
#include "verified_export/transcript.h"

namespace qv::verified_export {
namespace {

using std::string;
using std::vector;

// Checks how text becomes PDF pages, from wrapping and character names up to a whole transcript.
// wrap_lines is held against a table and then against a slow, literal version of its rule on
// generated texts. The page tests draw lines, close the file with finish() and only then read it,
// either as raw drawing objects or through pdftotext. The last test renders a transcript and lets
// qpdf and poppler's tools confirm its structure, fonts, size and text.
TEST(Wrapping, BreaksAtSpacesAndCutsLongWords) {
  struct Case {
    const char* name;
    string text;
    std::size_t width;
    vector<string> lines;
  };
  // At width 84 this is cut into 84 + 84 + 32 letters; the remaining 32 and " ab cd" make 38, so
  // the following words join the last piece.
  string long_word(200, 'x');
  // Two cases end in less obvious ways. Four accented letters at width 2 fill two lines exactly,
  // and the empty rest still counts as a line. A shown name takes 8 columns, so at width 20 two of
  // them fit (16) and a third (24) moves down whole.
  const Case cases[] = {
      {"long word continues with following words", long_word + " ab cd", 84,
       {string(84, 'x'), string(84, 'x'), string(32, 'x') + " ab cd"}},
      {"double space kept", "a  b", 84, {"a  b"}},
      {"leading spaces dropped", "   x", 84, {"x"}},
      {"trailing line feed gives an empty line", "a\n", 84, {"a", ""}},
      {"empty text is one empty line", "", 84, {""}},
      {"words move to the next line", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"word of exactly the width", "abc de", 3, {"abc", "de"}},
      {"scalars, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", ""}},
      // A character's name in the shown form is one unit: a cut falls before it.
      {"names are not cut", shown_form("\xE6\x96\x87\xE6\x96\x87\xE6\x96\x87\xE6\x96\x87\xE6\x96\x87"), 20,
       {"<U+6587><U+6587>", "<U+6587><U+6587>", "<U+6587>"}},
      {"names among other letters", "\xC3\xA9<U+6587><U+6587><U+6587>", 10,
       {"\xC3\xA9<U+6587>", "<U+6587>", "<U+6587>"}},
      {"a name wider than the line", "<U+1F600>x", 4, {"<U+1F600>", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_lines(c.text, c.width), c.lines) << c.name;
}

// The wrapping rule word by word, as plainly as it can be written, for ASCII text.
vector<string> wrap_word_by_word(const string& text, std::size_t width) {
  vector<string> out;
  std::size_t from = 0;
  for (;;) {
    auto nl = text.find('\n', from);
    string paragraph = text.substr(from, nl == string::npos ? string::npos : nl - from);
    vector<string> words;
    // Two spaces in a row produce an empty word, which is how runs of spaces survive: "a  b"
    // splits into "a", "" and "b", and joining them gives both spaces back.
    for (std::size_t p = 0;;) {
      auto sp = paragraph.find(' ', p);
      words.push_back(paragraph.substr(p, sp == string::npos ? string::npos : sp - p));
      if (sp == string::npos) break;
      p = sp + 1;
    }
    string line;
    for (const auto& w : words) {
      // A word too long for any line starts on a fresh one and is cut every width letters. What
      // remains stays in line, so the next word can follow it.
      if (w.size() > width) {
        if (!line.empty()) out.push_back(line), line.clear();
        for (char ch : w) {
          line += ch;
          if (line.size() == width) out.push_back(line), line.clear();
        }
      } else if (line.size() + w.size() + (line.empty() ? 0 : 1) > width) {
        out.push_back(line);
        line = w;
      } else {
        // An empty word on an empty line adds nothing, which is why leading spaces vanish.
        if (!line.empty()) line += ' ';
        line += w;
      }
    }
    // Runs for each paragraph even when line is empty: "" gives one empty line, and "a\n" gives
    // "a" and an empty one.
    out.push_back(line);
    if (nl == string::npos) break;
    from = nl + 1;
  }
  return out;
}

TEST(Wrapping, AsciiLinesMatchTheWordByWordRule) {
  // Texts of short and long words, runs of spaces and line feeds, at small widths where every
  // case of the rule meets every other.
  std::uint32_t seed = 12345;
  // A fixed-seed generator, so a failing text comes back on each run. The unsigned product wraps
  // by definition, and bits 16 to 30 give values from 0 to 32767.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  // The space stands twice to be drawn twice as often, which makes runs of spaces common. The
  // terminating zero is left out of the draw by the - 1 below.
  const char alphabet[] = "ab  \n(";
  for (int round = 0; round < 20000; ++round) {
    string text;
    for (auto n = next() % 40; n > 0; --n) text += alphabet[next() % (sizeof alphabet - 1)];
    // Widths run from 1 to 8 and texts from 0 to 39 characters, so most texts wrap several times.
    std::size_t width = 1 + next() % 8;
    ASSERT_EQ(wrap_lines(text, width), wrap_word_by_word(text, width)) << "[" << text << "] at " << width;
  }
}

TEST(ShownForm, KeepsWinAnsiAndNamesTheRest) {
  // Brackets and backslashes come through unchanged: escaping them for a PDF string is not part of
  // the shown form.
  EXPECT_EQ(shown_form("plain (text) \\"), "plain (text) \\");
  EXPECT_EQ(shown_form("caf\xC3\xA9 \xE2\x82\xAC \xC2\xB7"), "caf\xC3\xA9 \xE2\x82\xAC \xC2\xB7");
  EXPECT_EQ(shown_form("\xD0\xBF\xD1\x80\xD0\xB8"), "<U+043F><U+0440><U+0438>");
  // Names have at least four hex digits and more where needed; a control character such as the tab
  // is named as well.
  EXPECT_EQ(shown_form("\xF0\x9F\x98\x80\t"), "<U+1F600><U+0009>");
  // A byte that is not valid UTF-8 is shown as the replacement character instead of failing.
  EXPECT_EQ(shown_form("a\xFF"), "a<U+FFFD>");
}

TEST(Dates, RangeAndForms) {
  EXPECT_EQ(fmt_range(std::nullopt, std::nullopt), "n/a");
  EXPECT_EQ(fmt_range(0, std::nullopt), "n/a");
  // 86,399,999 ms is the last millisecond of the first day, so both ends show the same date.
  EXPECT_EQ(fmt_range(86'399'999, 0), "1970-01-01 - 1970-01-01");
  // A time too large for a calendar date becomes "?" while the other end is still shown; a missing
  // end makes the whole range "n/a".
  EXPECT_EQ(fmt_range(1'700'000'000'000, INT64_MAX), "2023-11-14 - ?");
  EXPECT_EQ(utc_text(1'700'000'000'123, UtcForm::Iso), "2023-11-14T22:13:20Z");
  // Times before 1970 round down: cutting -1 ms towards zero would give 1970-01-01 00:00.
  EXPECT_EQ(utc_text(-1, UtcForm::Minutes), "1969-12-31 23:59");
  EXPECT_EQ(utc_text(INT64_MIN, UtcForm::Iso), std::nullopt);
}

TEST(Pdf, FortyNineLinesFitAPageAndAGapNeverStartsOne) {
  test::TempDir dir;
  auto pdf = Pdf::create(dir / "a.pdf", "T", "H");
  ASSERT_TRUE(pdf) << pdf.error();
  for (int i = 0; i < 49; ++i) pdf->line("x", false);
  EXPECT_EQ(pdf->page_number(), 1u);
  EXPECT_NEAR(pdf->cursor() + kLineHeight, 34.0f, 1e-3);
  // The page is full here, yet two gaps must not open a new one.
  pdf->gap();
  pdf->gap();
  EXPECT_EQ(pdf->page_number(), 1u);
  pdf->line("x", false);
  EXPECT_EQ(pdf->page_number(), 2u);
  // Exactly one line below the top: the gaps asked for at the end of page 1 are not carried over.
  EXPECT_NEAR(pdf->cursor(), kFirstBaseline - kLineHeight, 1e-3);
  ASSERT_TRUE(pdf->finish());
  // Each drawn text is its own object: font and size, position in points, the string.
  auto bytes = test::read_file(dir / "a.pdf");
  // The header, the page number, then the first and the last body line of a page. Lines are about
  // 12.47 points apart, so 48 steps lead from 695.06 down to 96.38.
  for (const char* object : {"BT/F1 8 Tf 72 720 Td(H)Tj ET\n", "BT/F1 8 Tf 483.31 43.2 Td(Page 2)Tj ET\n",
                             "BT/F1 9 Tf 72 695.06 Td(x)Tj ET\n", "BT/F1 9 Tf 72 96.38 Td(x)Tj ET\n"}) {
    EXPECT_NE(bytes.find(object), string::npos) << object;
  }
}

struct Tool {
  static test::ProcessResult run(vector<string> argv) { return test::run_process(argv); }
};

// Page by page as pdftotext reads the file: 49 body lines fill the first page, the 50th
// starts the second, whether drawn one by one or wrapped from paragraphs.
TEST(Pdf, PdftotextFindsFortyNineLinesOnTheFirstPage) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "line");
    test::TempDir dir;
    auto path = dir / "lines.pdf";
    auto pdf = Pdf::create(path, "T", "Header");
    ASSERT_TRUE(pdf) << pdf.error();
    string text;
    for (int i = 1; i <= 50; ++i) {
      string body = "body line " + std::to_string(i);
      if (!wrapped) pdf->line(body, false);
      // The line feed goes between the lines only; one at the end would wrap into an extra empty
      // line.
      text += (i > 1 ? "\n" : "") + body;
    }
    if (wrapped) pdf->wrapped(text, 0);
    ASSERT_TRUE(pdf->finish());

    auto read = Tool::run({"pdftotext", "-layout", path.string(), "-"});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    vector<vector<string>> pages(1);
    std::istringstream lines(read.out);
    for (string l; std::getline(lines, l);) {
      // pdftotext ends a page with a form feed, so it shows up at the start of the next page's
      // first line.
      if (!l.empty() && l[0] == '\f') {
        pages.emplace_back();
        l.erase(0, 1);
      }
      // Keeps body lines only and cuts off the left margin; the header and page number do not
      // contain this text.
      if (auto at = l.find("body line "); at != string::npos) pages.back().push_back(l.substr(at));
    }
    // At least 2, not exactly 2: the form feed after the last page opens one more, empty entry.
    ASSERT_GE(pages.size(), 2u) << read.out;
    ASSERT_EQ(pages[0].size(), 49u) << read.out;
    EXPECT_EQ(pages[0].front(), "body line 1");
    EXPECT_EQ(pages[0].back(), "body line 49");
    EXPECT_EQ(pages[1], vector<string>{"body line 50"}) << read.out;
  }
}

TEST(Transcript, ToolsAcceptItAndReadTheTextBack) {
  test::TempDir dir;
  TranscriptMeta meta{"Ann's iPhone", "Bob (friend)", "live backup", "2023-11-14 - 2023-11-15",
                      "2023-11-15T10:00:00Z", 300};
  vector<TranscriptSection> sections(2);
  sections[0].title = "Bob (friend)";
  // Enough entries to run over many pages. The brackets and backslash have a meaning in PDF
  // strings, so they show whether escaping works.
  for (int i = 0; i < 150; ++i) {
    sections[0].entries.push_back({"2023-11-14 10:00", "Me", "hello (" + std::to_string(i) + ") \\ caf\xC3\xA9", {}, std::nullopt});
  }
  sections[1].title = "\xD0\x91\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81";
  // Puts the rarer parts into one entry: no known time, text outside WinAnsi, an attachment and a
  // note.
  sections[1].entries.push_back({"unknown time", "+15550001", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80",
                                 {"0001.jpg (image/jpeg, 1 KB) - sha256:0123456789ab"}, "deleted on device; edited"});
  auto path = dir / "transcript.pdf";
  auto facts = render_transcript_pdf(meta, sections, path);
  ASSERT_TRUE(facts) << facts.error();
  string bytes = test::read_file(path);
  // The reported size and digest must describe the finished file, as they are compared with what
  // is on disk.
  EXPECT_EQ(facts->bytes, bytes.size());
  EXPECT_EQ(facts->sha256, sha256_hex(bytes));
  EXPECT_EQ(bytes.rfind("%PDF-1.3\n", 0), 0u);

  auto check = Tool::run({"qpdf", "--check", path.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  auto fonts = Tool::run({"pdffonts", path.string()});
  ASSERT_EQ(fonts.exit_code, 0) << fonts.err;
  // The three "no" columns say that the font is not embedded, not a subset and has no Unicode map;
  // Courier is one of the standard fonts a PDF viewer supplies.
  EXPECT_NE(fonts.out.find("Courier                              Type 1            WinAnsi          no  no  no"), string::npos) << fonts.out;
  EXPECT_NE(fonts.out.find("Courier-Bold                         Type 1            WinAnsi          no  no  no"), string::npos) << fonts.out;

  auto info = Tool::run({"pdfinfo", path.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Title:           Quillvault: Message Transcript"), string::npos) << info.out;
  EXPECT_NE(info.out.find("PDF version:     1.3"), string::npos) << info.out;
  EXPECT_NE(info.out.find("612 x 792 pts (letter)"), string::npos) << info.out;

  auto text = Tool::run({"pdftotext", "-layout", path.string(), "-"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // "hello (149)" is the last of the 150 entries and "Page 9" a late page, so text lost at page
  // breaks or at the end would show. The Cyrillic title and the emoji are expected by name.
  for (const char* expected : {
           "Quillvault transcript: Ann's iPhone \xC2\xB7 Bob (friend)", "MESSAGE TRANSCRIPT",
           "Ann's iPhone\n", "2023-11-15T10:00:00Z (UTC)",
           "=== Bob (friend) ===", "[2023-11-14 10:00] Me:", "hello (149) \\ caf\xC3\xA9",
           "=== <U+0411><U+043E><U+0440><U+0438><U+0441> ===",
           "<U+043F><U+0440><U+0438><U+0432><U+0435><U+0442> <U+1F600>",
           "(deleted on device; edited)", "[attachment] 0001.jpg (image/jpeg, 1 KB) - sha256:0123456789ab",
           "Page 1", "Page 9"}) {
    EXPECT_NE(text.out.find(expected), string::npos) << expected;
  }
  EXPECT_NE(info.out.find("Pages:           "), string::npos);
}

}  // namespace
}  // namespace qv::verified_export
