// Growth of the costs that outside input sets: each case at 1x, 4x and 16x its input, in one
// run, with the ratio of the 16x time to the 1x time (16 for a linear cost, 256 for a quadratic
// one). The inputs are what a hostile bundle or engine could hand over.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "bench_support.h"
#include "groups/commands.h"
#include "groups/store.h"
#include "link_preview/meta_tags.h"
#include "link_preview/url.h"
#include "pmd3/devices.h"

namespace {

using namespace qv;

struct Case {
  const char* name;
  std::size_t base;  // the 1x input size
  // Makes the input of size n and returns a run over it, timed alone.
  std::function<std::function<void()>(std::size_t n)> prepare;
};

std::vector<std::string> handles(std::size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A letter and a number; GCC 12 warns falsely on a literal plus a temporary string here.
std::string named(char letter, std::size_t i) {
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}

groups::Group group(std::string id, std::vector<std::string> list) {
  groups::Group g;
  g.id = std::move(id);
  g.name = "Group " + g.id;
  g.handles = std::move(list);
  return g;
}

}  // namespace

int main() {
  std::filesystem::path home = std::filesystem::temp_directory_path() / "qv-bench-growth";
  std::filesystem::remove_all(home);
  bench::use_private_home(home);

  std::vector<Case> cases = {
      {"merge: one group's handles", 10000,
       [](std::size_t n) {
         groups::GroupsFile local{{group("g", handles(n, "+1"))}};
         groups::GroupsFile bundle{{group("g", handles(n, "+2"))}};
         return std::function<void()>([=]() mutable { groups::merge_groups(local, bundle); });
       }},
      {"merge: many groups", 2500,
       [](std::size_t n) {
         groups::GroupsFile local, bundle;
         for (std::size_t i = 0; i < n; ++i) local.groups.push_back(group(named('l', i), {"+1"}));
         for (std::size_t i = 0; i < n; ++i) bundle.groups.push_back(group(named('b', i), {"+2"}));
         return std::function<void()>([=]() mutable { groups::merge_groups(local, bundle); });
       }},
      {"assign_chat: handles", 5000,
       [](std::size_t n) {
         std::filesystem::remove(std::filesystem::path(getenv("XDG_CONFIG_HOME")) /
                                 "com.quillvault.app/groups.json");
         auto made = groups::create_group("G", "#000000", std::nullopt, std::nullopt);
         (void)groups::assign_chat(handles(n, "+3"), std::nullopt, made->id, std::nullopt);
         std::string id = made->id;
         auto list = handles(n, "+4");
         return std::function<void()>(
             [=] { (void)groups::assign_chat(list, std::nullopt, id, std::nullopt); });
       }},
      {"dedupe_devices", 6250,
       [](std::size_t n) {
         std::vector<pmd3::RawDevice> raw;
         for (std::size_t i = 0; i < n; ++i) {
           pmd3::RawDevice d;
           d.unique_device_id = "0000" + std::to_string(i % (n / 2 + 1));
           d.connection_type = i % 2 ? "USB" : "Network";
           raw.push_back(d);
         }
         return std::function<void()>([raw] { (void)pmd3::dedupe_devices(raw); });
       }},
  };

  std::printf("%-28s %10s %10s %10s %8s\n", "case", "1x s", "4x s", "16x s", "16x/1x");
  for (const auto& c : cases) {
    double t[3];
    std::size_t scale[3] = {1, 4, 16};
    for (int i = 0; i < 3; ++i) {
      auto run = c.prepare(c.base * scale[i]);
      t[i] = bench::best_of(7, run);
    }
    std::printf("%-28s %10.4f %10.4f %10.4f %8.1f\n", c.name, t[0], t[1], t[2], t[2] / t[0]);
  }

  // A link preview's page against one compiling of the patterns it looks for: pages must cost
  // far less than compiling, which happens once per process.
  auto base = link_preview::Url::parse("https://example.com/");
  const std::string page = "<html><head><meta property=\"og:title\" content=\"Hi\"></head></html>";
  const int pages = 200;
  double parse = bench::best_of(3,
                                [&] {
                                  for (int i = 0; i < pages; ++i)
                                    (void)link_preview::parse_meta_tags(page, *base);
                                }) /
                 pages;
  double compile =
      bench::best_of(3, [] { (void)link_preview::meta_regexes("og:title", "property"); });
  std::printf(
      "\nlink preview of a %zu-byte page: %.3f ms; compiling one tag's patterns: %.3f ms; ratio "
      "%.3f\n",
      page.size(), parse * 1e3, compile * 1e3, parse / compile);
  std::filesystem::remove_all(home);
  return 0;
}
