// Reading the release feed; the feed is outside input, so every field is type-checked.
#include "update/feed.h"

#include <charconv>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/encoding.h"
#include "util/json.h"

namespace qv::update {

namespace {

using json::Json;

// Turns the feed's text into a Release and holds the rules for versions, dates and addresses that
// go with it. parse_feed takes the fields in turn and stops at the first that is missing or of the
// wrong type, so a Release comes out whole or not at all. It does not judge the version text or
// the package address: the update check does that with compare_versions and check_update_url
// before it keeps the release. For optional fields an absent key and a null mean the same. No
// state is kept between calls.
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key) {
  const Json* v = json::member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(fmt::format("the update feed's \"{}\" is not text", key));
  return std::optional<std::string>(v->get<std::string>());
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

struct Version {
  uint64_t core[3] = {0, 0, 0};
  // Views into the text given to parse_version, which must outlive this Version.
  std::vector<std::string_view> pre;
};

Result<Version> parse_version(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));  // build metadata does not order
  // Only the first dash splits, so later ones stay inside the identifiers: "1.0.0-x-y" has the
  // single identifier "x-y".
  auto dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  Version v;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (!all_digits(part) || (i < 2) == (dot == std::string_view::npos) ||
        std::from_chars(part.data(), part.data() + part.size(), v.core[i]).ec != std::errc())
      return fail(fmt::format("\"{}\" is not a version number", text));
    core = dot == std::string_view::npos ? "" : core.substr(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // Refuses a bare dash as in "1.2.0-" and empty identifiers as in "1.2.0-a..b".
      if (id.empty()) return fail(fmt::format("\"{}\" is not a version number", text));
      v.pre.push_back(id);
      if (dot == std::string_view::npos) break;
      pre = pre.substr(dot + 1);
    }
  }
  return v;
}

int compare_ids(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Of two numbers the longer is the larger, and equal lengths compare correctly as text. So "9"
    // orders before "10", and identifiers of any length need no conversion that could overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;  // numeric identifiers order before others
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0;
}

// Checks the bounds itself and writes `out` only on success, so callers can chain calls with &&
// and read the numbers once the whole chain holds.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size() || !all_digits(s.substr(pos, n))) return false;
  std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return true;
}

// Accepts address literals only. A name like "localhost" is refused, because what it stands for is
// up to the resolver. All parts are checked, not just the prefix: "127.0.0.1.example" fails at its
// fifth part, which is not a number.
bool loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = host; !rest.empty(); ++parts) {
    auto dot = rest.find('.');
    std::string_view p = rest.substr(0, dot);
    int value = 0;
    if (p.empty() || p.size() > 3 || !all_digits(p)) return false;
    std::from_chars(p.data(), p.data() + p.size(), value);
    if (value > 255) return false;
    // The last part has to leave `rest` empty: npos + 1 wraps to 0, and substr(0) would hand back
    // the same text forever.
    rest = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  }
  return parts == 4;
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  QV_TRY_ASSIGN(auto va, parse_version(a));
  QV_TRY_ASSIGN(auto vb, parse_version(b));
  for (int i = 0; i < 3; ++i)
    if (va.core[i] != vb.core[i]) return va.core[i] < vb.core[i] ? -1 : 1;
  // A pre-release orders before its release.
  if (va.pre.empty() != vb.pre.empty()) return va.pre.empty() ? 1 : -1;
  // The first differing identifier decides: "beta.2" against "beta.10" ties on "beta", then 2
  // orders before 10. If one list is the start of the other, the shorter orders first, so "beta"
  // comes before "beta.1".
  for (std::size_t i = 0; i < va.pre.size() && i < vb.pre.size(); ++i)
    if (int c = compare_ids(va.pre[i], vb.pre[i])) return c;
  if (va.pre.size() != vb.pre.size()) return va.pre.size() < vb.pre.size() ? -1 : 1;
  return 0;
}

Result<std::string> format_release_date(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("the update feed's date \"{}\" is not an RFC 3339 date", s)); };
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the indexing: with at least 19 characters, positions up to 18
  // can be read. Only the first digits_at runs before it, and that guards its own bounds.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
      s[7] != '-' || !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second))
    return bad();
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return bad();
  std::size_t pos = 19;
  // Starts as nine zeros that the digits overwrite from the left: ".5" gives "500000000", which is
  // then trimmed to "5". Without a fraction the trimming leaves a single "0".
  std::string nanos = "000000000";
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Digits past the ninth are cut off, not rounded.
    std::string_view frac = s.substr(start, std::min<std::size_t>(pos - start, 9));
    nanos.replace(0, frac.size(), frac);
  }
  std::string_view zone = s.substr(pos);
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2, off_h) &&
             zone[3] == ':' && digits_at(zone, 4, 2, off_m) && off_h <= 23 && off_m <= 59) {
    // A zero offset is written with a plus, so "-00:00" comes out as "+00:00:00".
    if (zone[0] == '-' && (off_h || off_m)) sign = '-';
  } else {
    return bad();
  }
  while (nanos.size() > 1 && nanos.back() == '0') nanos.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour,
                     minute, second, nanos, sign, off_h, off_m);
}

Status<> check_update_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text(url);
  // With no flags set, libcurl does not guess a scheme, so an address without one is refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail(fmt::format("\"{}\" is not a URL", url));
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Copied so that both libcurl strings can be freed before any return. Either pointer may still
  // be null if its part could not be read.
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return ok();
  if (s == "http" && loopback_host(h)) return ok();
  return fail(fmt::format("updates are only fetched over https, not from \"{}\"", url));
}

Result<Release> parse_feed(std::string_view json_text) {
  auto feed = json::parse_strict(json_text);
  if (!feed) return fail("the update feed is not JSON: " + feed.error());
  if (!feed->is_object()) return fail("the update feed is not a JSON object");
  Release r;
  const Json* version = json::member(*feed, "version");
  if (!version || !version->is_string()) return fail("the update feed names no version");
  r.version = version->get<std::string>();
  QV_TRY_ASSIGN(auto notes, optional_string(*feed, "notes"));
  r.notes = notes;
  QV_TRY_ASSIGN(auto date, optional_string(*feed, "pub_date"));
  // A missing date is fine, but one that is present and malformed fails the whole feed.
  if (date) {
    QV_TRY_ASSIGN(auto text, format_release_date(*date));
    r.date = text;
  }
  const Json* platforms = json::member(*feed, "platforms");
  // A "platforms" that is missing or not an object ends in the same failure as one without this
  // platform.
  const Json* entry = platforms && platforms->is_object() ? json::member(*platforms, kPlatform) : nullptr;
  if (!entry || !entry->is_object())
    return fail(fmt::format("the update feed has no release for {}", kPlatform));
  const Json* url = json::member(*entry, "url");
  const Json* signature = json::member(*entry, "signature");
  if (!url || !url->is_string() || !signature || !signature->is_string())
    return fail(fmt::format("the update feed's {} entry lacks its url or signature", kPlatform));
  r.url = url->get<std::string>();
  // Removes the outer Base64 only. The result is the text of a signature file, whose second and
  // fourth lines are Base64 again and are decoded by verify.
  auto sig = util::base64_decode(signature->get<std::string>());
  if (!sig) return fail("the update feed's signature is not Base64: " + sig.error());
  r.signature = std::move(sig).value();
  return r;
}

}  // namespace qv::update
