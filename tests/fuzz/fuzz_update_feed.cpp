// libFuzzer target: the release feed. A feed that reads gives a version that compares equal to
// itself; three version texts (NUL between them) compare antisymmetrically and transitively.
#include "fuzz_support.h"
#include "update/feed.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::update::compare_versions;
  std::string_view text = qv::fuzz::as_text(data, size);
  if (auto release = qv::update::parse_feed(text)) {
    auto self = compare_versions(release->version, release->version);
    qv::fuzz::check(!self || *self == 0, "a version equals itself");
    (void)qv::update::check_update_url(release->url);
  }
  (void)qv::update::format_release_date(text);
  (void)qv::update::check_update_url(text);
  auto v = qv::fuzz::split(text, 3);
  auto ab = compare_versions(v[0], v[1]);
  auto ba = compare_versions(v[1], v[0]);
  qv::fuzz::check(ab.ok() == ba.ok(), "both orders read the versions alike");
  if (!ab) return 0;
  qv::fuzz::check(*ab == -*ba, "compare(a, b) == -compare(b, a)");
  auto bc = compare_versions(v[1], v[2]);
  auto ac = compare_versions(v[0], v[2]);
  if (bc && ac && *ab == *bc && *ab != 0) qv::fuzz::check(*ac == *ab, "the order is transitive");
  if (bc && ac && *ab == 0) qv::fuzz::check(*ac == *bc, "equal versions compare alike");
  return 0;
}
