// libFuzzer target: the UTF-8 and Unicode helpers, against a decoder written here from the
// Unicode Standard's table of well-formed byte sequences (Table 3-7).
#include "fuzz_support.h"
#include "util/unicode.h"
#include "util/utf8.h"

#include <string>

namespace {

// The length of the well-formed sequence at the start of `s`, 0 when there is none.
std::size_t well_formed_prefix(std::string_view s) {
  // Past the end this gives 0x100, above every range tested below, so a cut-off sequence fails: E2
  // 82 alone makes b2 0x100 and the length 0.
  auto byte = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned>(static_cast<unsigned char>(s[i])) : 0x100u;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2), b3 = byte(3);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates (ED A0 80 would be U+D800), and F4 lowers
  // it to stop at U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xF0, 0xF4)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  // Reached by 80 to C1, F5 to FF and empty input.
  return 0;
}

bool model_valid(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = well_formed_prefix(s);
    if (n == 0) return false;
    // n is at least 1 and counts only bytes that are present, so the loop ends and never cuts past
    // the end.
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::util;
  std::string_view text = qv::fuzz::as_text(data, size);
  const bool valid = model_valid(text);
  qv::fuzz::check(is_valid_utf8(text) == valid, "is_valid_utf8 agrees with the table");
  auto error = find_utf8_error(text);
  qv::fuzz::check(error.has_value() != valid,
                  "an error is found exactly when the text is ill-formed");
  if (error) {
    // With the next check this pins the offset to the first error: for 61 FF only 1 passes.
    qv::fuzz::check(model_valid(text.substr(0, error->valid_up_to)),
                    "the text before the error is valid");
    qv::fuzz::check(well_formed_prefix(text.substr(error->valid_up_to)) == 0,
                    "the error starts no valid sequence");
  }
  std::string lossy = from_utf8_lossy(text);
  qv::fuzz::check(model_valid(lossy), "lossy text is valid");
  if (valid) qv::fuzz::check(lossy == text, "valid text stays as it is");
  std::string trimmed = trim(text);
  qv::fuzz::check(model_valid(trimmed) && trim(trimmed) == trimmed,
                  "trim gives valid text and is idempotent");
  // Searched in the lossy text because trimmed must be valid UTF-8, which the raw input may not
  // be.
  qv::fuzz::check(lossy.find(trimmed) != std::string::npos, "trimmed text is part of the text");
  std::string lower = to_lower(text);
  qv::fuzz::check(model_valid(lower) && model_valid(to_upper(text)),
                  "case mappings give valid text");
  qv::fuzz::check(lower_contains(text, lower) && lower_contains(text, ""),
                  "a text contains its own lower case");
  return 0;
}
