// The asset table: the serving fall-backs, media types, and the table built into this binary.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "qv_version.h"

namespace qv::shell {
namespace {

// One file in both forms: `bytes` is what serving must give back, `stored` the Brotli stream that
// a table entry points to.
struct Packed {
  std::string path;
  std::string bytes;
  std::vector<unsigned char> stored;
};

std::vector<unsigned char> compress(const std::string& bytes) {
  // `size` goes in as the buffer's capacity and comes back as the stream's length, which the
  // resize below trims to.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A hand-made table of eight files, small enough to state every fall-back exactly and to damage on
// purpose.
class SmallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PNG entry gives its length, 6, because its text contains a zero byte that would
    // otherwise end the string early.
    for (auto [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", "<p>index</p>"},
             {"/about.html", "<p>about</p>"},
             {"/docs/index.html", "<p>docs</p>"},
             {"/assets/main.js", "console.log(1)"},
             {"/assets/main.css", "p{}"},
             {"/assets/logo.png", std::string("\x89PNG\0\1", 6)},
             {"/favicon.svg", "<svg/>"},
             {"/notes.txt", "x"}}) {
      files.push_back({path, bytes, compress(bytes)});
    }
    // Runs only once `files` is complete: the entries hold raw pointers into its buffers, so
    // `files` must stay unchanged for as long as `table` is used.
    for (const auto& f : files)
      table.push_back({f.path, f.stored.data(), f.stored.size(), f.bytes.size()});
  }
  std::vector<Packed> files;
  std::vector<StoredAsset> table;
};

TEST_F(SmallTable, RequestPathsFallBackAsTheTableSays) {
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // A path is tried as it stands, with ".html" added, and as a folder holding index.html; if
  // nothing matches, the main page is served and the request still succeeds. Matching is
  // case-sensitive, so "/assets/MAIN.JS" ends at the main page.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/no/such/file", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/main.js", "/assets/main.js", "text/javascript"},
      {"/assets/main.css", "/assets/main.css", "text/css"},
      {"/assets/logo.png", "/assets/logo.png", "image/png"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/notes.txt", "/notes.txt", "application/octet-stream"},
      {"/assets/MAIN.JS", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
    EXPECT_EQ(r->media_type, c.type) << c.request;
    auto want = std::find_if(files.begin(), files.end(), [&](auto& f) { return f.path == c.served; });
    EXPECT_EQ(r->bytes, want->bytes) << c.request;
  }
}

TEST_F(SmallTable, BrokenOrMissingDataFails) {
  // Entry 0 is "/index.html", whose 12 bytes are now recorded as 13.
  table[0].served_size += 1;  // the stream decodes to fewer bytes than recorded
  EXPECT_FALSE(serve_asset(table, "/"));
  std::vector<unsigned char> junk{1, 2, 3, 4};
  EXPECT_FALSE(brotli_decompress(junk, 10));
  // Entries 1 and 2 are the about and docs pages. Without "/index.html" the last fall-back has
  // nothing to serve, so an unknown path fails.
  EXPECT_FALSE(serve_asset(std::span<const StoredAsset>(table).subspan(1, 2), "/x"));
}

TEST(EmbeddedAssets, EveryStoredFileAnswersItselfWithItsMediaType) {
  auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  for (const auto& a : table) {
    auto r = serve_asset(table, a.path);
    ASSERT_TRUE(r) << a.path;
    EXPECT_EQ(r->path, a.path);
    EXPECT_EQ(r->bytes.size(), a.served_size) << a.path;
    EXPECT_LT(a.size, a.served_size) << a.path << " is stored compressed";
    EXPECT_EQ(r->media_type, media_type_for(a.path));
    // This is the type given to an unrecognised extension, so embedding a new kind of file fails
    // here until media_type_for() knows it.
    EXPECT_NE(r->media_type, "application/octet-stream") << a.path;
  }
}

// Every "/assets/…" path that an attribute of the page names.
std::vector<std::string> asset_refs(std::string_view html) {
  std::vector<std::string> out;
  for (auto at = html.find("=\"/assets/"); at != std::string_view::npos;
       at = html.find("=\"/assets/", at + 1)) {
    // Skips the equals sign and the opening quote: src="/assets/a.js" yields /assets/a.js, cut
    // before the closing quote.
    auto start = at + 2;
    out.emplace_back(html.substr(start, html.find('"', start) - start));
  }
  return out;
}

TEST(EmbeddedAssets, PagesNameFilesThatAreInTheTable) {
  auto table = embedded_assets();
  auto has = [&](const std::string& p) {
    return std::any_of(table.begin(), table.end(), [&](auto& a) { return a.path == p; });
  };
  auto index = serve_asset(table, "/index.html");
  ASSERT_TRUE(index);
  // Refers into `index`, which has to outlive it.
  const std::string& html = index->bytes;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);
  auto refs = asset_refs(html);
  // A name absent from the table would get the main page instead of an error when requested, so
  // membership is checked directly.
  for (const auto& r : refs) EXPECT_TRUE(has(r)) << r;
  EXPECT_GE(refs.size(), 3u) << "script, style sheet and favicon";
  EXPECT_NE(html.find("type=\"module\" crossorigin"), std::string::npos);

  auto splash = serve_asset(table, "/splashscreen.html");
  ASSERT_TRUE(splash);
  // Success alone proves little, since a missing splash page would be answered with index.html.
  EXPECT_EQ(splash->path, "/splashscreen.html");
  EXPECT_NE(splash->bytes.find(std::string("v") + QV_VERSION), std::string::npos);
  EXPECT_EQ(splash->bytes.find("<script"), std::string::npos);
  auto logos = asset_refs(splash->bytes);
  ASSERT_EQ(logos.size(), 1u);
  // Only the start and end of the logo's name are fixed; the part between may vary.
  EXPECT_TRUE(logos[0].starts_with("/assets/logo-") && logos[0].ends_with(".png")) << logos[0];
  EXPECT_TRUE(has(logos[0]));
}

}  // namespace
}  // namespace qv::shell
