/*
 * Runs link preview fetches against small HTTP servers on loopback addresses. A test gives its
 * server a handler that builds the reply, fetches a URL and checks the preview or the failure
 * text, and often the requests that arrived, since an empty list shows the link was refused before
 * a request went out. The usual options replace the screen's address rule, because the production
 * rule refuses loopback; tests of that rule pass no options. The socket check and one parser check
 * are called directly, without a request, and the last test runs the command in a child process.
 */
#include "link_preview/fetch.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/test_support.h"

namespace qv::link_preview {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// The system resolver, and every address refused except 127.0.0.1, where the test servers
// listen: the production screen refuses that one too.
FetchOptions loopback_options(std::chrono::milliseconds timeout = kTotalTimeout) {
  FetchOptions options;
  options.screen.blocked = [](const IpAddress& ip) { return ip != *parse_ip("127.0.0.1"); };
  options.timeout = timeout;
  return options;
}

// Puts success and failure into one string, so a single comparison covers both and a wrong outcome
// shows its full text.
std::string preview_json(const Result<LinkPreview>& preview) {
  return preview ? to_json(*preview).dump() : "failure: " + preview.error();
}

TEST(FetchPreview, ReadsMetaTagsAndEntitiesOfAPage) {
  HttpServer server([](const HttpRequest&) {
    return HttpReply::html(
        "<html><head><title>Ignored</title>"
        "<meta property=\"og:title\" content=\"Tea &amp; cake &#39;24\">"
        "<meta content=\"Scones &lt;3\" property=\"og:description\">"
        "<meta property=\"og:image\" content=\"/img/cake.png\">"
        "<meta property=\"og:site_name\" content=\"Bakery &quot;B&quot;\"></head></html>");
  });
  auto preview = fetch_preview(server.url("/cake?x=1"), loopback_options());
  // og:title wins over the title element, the description is found although its attributes come in
  // reverse order, and the relative image path is completed with the page's address.
  EXPECT_EQ(preview_json(preview),
            R"({"url":")" + server.url("/cake?x=1") +
                R"(","title":"Tea & cake '24","description":"Scones <3","image_url":")" +
                server.url("/img/cake.png") + R"(","site_name":"Bakery \"B\""})");
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("User-Agent: " + std::string(kUserAgent) + "\r\n"),
            std::string::npos);
}

// A link copied with blanks around it is read; `url` and `image_url` come in normal form.
TEST(FetchPreview, TrimsTheLinkAndLeavesDefaultPortsOut) {
  HttpServer server([](const HttpRequest&) {
    return HttpReply::html("<meta property=\"og:image\" content=\" /i.png\n\">");
  });
  // The link starts with a no-break space (C2 A0 in UTF-8) and ends with a newline, so trimming
  // has to cover more than ASCII blanks.
  auto preview = fetch_preview("\xC2\xA0 " + server.url("/p") + "\n", loopback_options());
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->url, server.url("/p"));
  EXPECT_EQ(preview->image_url, server.url("/i.png"));
  // Parsed directly, with no request, since only the form of the URLs matters here: 80 is dropped
  // as the default port of http and 443 as that of https.
  auto parsed = parse_meta_tags("<meta property=\"og:image\" content=\"https://cdn.example:443/i.png\">",
                                Url::parse("http://example.com:80/").value());
  EXPECT_EQ(parsed.url, "http://example.com/");
  EXPECT_EQ(parsed.image_url, "https://cdn.example/i.png");
}

TEST(FetchPreview, TitleOnlyPageAndPagesWithoutUsableMetadata) {
  HttpServer server([](const HttpRequest& r) {
    // `&amp;` turns into `&` before `&lt;` is looked for, so `&amp;lt;` ends up as `<`. The blanks
    // and the newline around the title are trimmed.
    if (r.target == "/title") return HttpReply::html("<title>\n  Hello &amp;lt;world&gt;  </title>");
    if (r.target == "/blank") return HttpReply::html("<title>   </title><meta name=description content=x>");
    return HttpReply::html("<meta property=\"og:image\" content=\"http://10.0.0.1/x.png\">");
  });
  // With no og:site_name in the page, the host of the URL is used as the site name.
  EXPECT_EQ(preview_json(fetch_preview(server.url("/title"), loopback_options())),
            R"({"url":")" + server.url("/title") +
                R"(","title":"Hello <world>","description":null,"image_url":null,"site_name":"127.0.0.1"})");
  for (const char* path : {"/blank", "/private-image"}) {
    // Both pages have something, but nothing usable: a description doesn't count without a title,
    // and the other page's only image is at a blocked address.
    EXPECT_EQ(preview_json(fetch_preview(server.url(path), loopback_options())),
              "failure: No usable preview metadata found")
        << path;
  }
}

// A refused image is left out and the rest of the preview stays. The ftp row uses the allowed
// address, so there it is the scheme that is refused.
TEST(FetchPreview, ReturnsOnlyImagesWhoseHostPassesTheScreen) {
  struct Case {
    const char* image;
    bool kept;
  } cases[] = {
      {"/a.png", true},  {"http://10.0.0.1/a.png", false}, {"http://127.0.0.2/a.png", false},
      {"javascript:alert(1)", false}, {"ftp://127.0.0.1/a.png", false},
  };
  for (const auto& c : cases) {
    // Declared before the server, whose handler refers to it, so it is still alive when the server
    // is destroyed.
    std::string image = c.image;
    HttpServer server([&](const HttpRequest&) {
      return HttpReply::html("<title>T</title><meta property=\"og:image\" content=\"" + image + "\">");
    });
    auto preview = fetch_preview(server.url(), loopback_options());
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(preview->image_url.has_value(), c.kept) << c.image;
  }
}

// /hop/N redirects to /hop/N-1 until /hop/0, the page.
HttpServer::Handler redirect_chain(const std::string& target_of_last = "") {
  // Captures by value, because the handler is called long after this function's arguments are
  // gone.
  return [=](const HttpRequest& r) {
    // "/hop/" is five characters long, so "/hop/4" gives 4. The path must have this form, or the
    // conversion throws.
    int n = std::stoi(r.target.substr(5));
    if (n == 0) {
      return target_of_last.empty() ? HttpReply::html("<title>End of the chain</title>")
                                    : HttpReply::redirect(target_of_last);
    }
    // Odd hops answer 301 and even ones 302, so a chain of two or more covers both statuses.
    return HttpReply::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 301 : 302);
  };
}

TEST(FetchPreview, FollowsFourRedirectsAndRefusesTheFifth) {
  HttpServer server(redirect_chain());
  auto four = fetch_preview(server.url("/hop/4"), loopback_options());
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_EQ(four->url, server.url("/hop/0"));
  EXPECT_EQ(four->title, "End of the chain");
  // Four redirects, from /hop/4 down to /hop/1, and then the page make five requests.
  EXPECT_EQ(server.received().size(), 5u);

  auto five = fetch_preview(server.url("/hop/5"), loopback_options());
  EXPECT_EQ(preview_json(five), "failure: HTTP 301 Moved Permanently");  // that of /hop/1
  // Five more requests, /hop/5 to /hop/1. The fifth redirect was received but not followed, so
  // /hop/0 was not asked for again, and the failure reports that redirect's own status.
  EXPECT_EQ(server.received().size(), 10u);
}

TEST(FetchPreview, RefusesRedirectsToBlockedAddressesAndOtherSchemes) {
  // A real server at the blocked address: if the redirect were followed, the fetch would succeed
  // with the title "Private" and the request would show up here.
  HttpServer other([](const HttpRequest&) { return HttpReply::html("<title>Private</title>"); },
                   "127.0.0.2");
  struct Case {
    std::string location;
    const char* failure;
  } cases[] = {
      {other.url("/"), "Refusing to fetch a link that points to a private or local address"},
      {"ftp://127.0.0.1/x", "Refusing a redirect to a URL that is not http(s)"},
      {"file:///etc/passwd", "Refusing a redirect to a URL that is not http(s)"},
  };
  for (const auto& c : cases) {
    // The first URL passes the screen, so what is tested is the check of the redirect target. The
    // ftp target even has the allowed address and fails by its scheme alone.
    HttpServer server([&](const HttpRequest&) { return HttpReply::redirect(c.location); });
    EXPECT_EQ(preview_json(fetch_preview(server.url("/"), loopback_options())),
              std::string("failure: ") + c.failure)
        << c.location;
  }
  EXPECT_TRUE(other.received().empty());
}

TEST(FetchPreview, PinsTheConnectionToTheScreenedAddress) {
  HttpServer server([](const HttpRequest&) { return HttpReply::html("<title>Pinned</title>"); },
                    "127.0.0.2");
  FetchOptions options;
  options.screen.resolve = [](const std::string& host, Deadline) {
    // Knows just the lowercase name, while the link says "LocalHost": the host has to be in normal
    // form before it is resolved.
    return host == "localhost" ? std::optional(std::vector{*parse_ip("127.0.0.2")}) : std::nullopt;
  };
  options.screen.blocked = [](const IpAddress& ip) { return ip != *parse_ip("127.0.0.2"); };
  auto preview = fetch_preview("http://LocalHost:" + std::to_string(server.port()) + "/p", options);
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->url, "http://localhost:" + std::to_string(server.port()) + "/p");
  EXPECT_EQ(preview->site_name, "localhost");
  ASSERT_EQ(server.received().size(), 1u);
  // The connection goes to a fixed address, but the Host header still carries the name, which
  // servers need to choose the right site.
  EXPECT_NE(server.received()[0].head.find("Host: localhost:"), std::string::npos);
}

// The socket check compares family, address and port; an address of the other family is
// refused even when its first bytes spell the pinned address.
TEST(FetchPreview, ASocketOfAnotherFamilyThanThePinnedAddressIsRefused) {
  // As curl hands it over: the address in storage large enough for either family.
  struct Opened {
    curl_sockaddr socket{};
    // curl_sockaddr ends in a plain sockaddr, which is shorter than a sockaddr_in6. These extra
    // bytes make room for the IPv6 address written through the cast below.
    char rest_of_the_address[sizeof(sockaddr_in6)]{};
  };
  auto opened = [](int family, const char* ip, uint16_t port) {
    Opened o;
    // The family is stored twice, here in curl's own field and again inside the address, as in a
    // socket that is really being opened.
    o.socket.family = family;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&o.socket.addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, ip, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&o.socket.addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      // A flow label whose bytes sit where an IPv4 address's would and read as 127.0.0.1: only
      // the family tells the two apart.
      const unsigned char loopback[4] = {127, 0, 0, 1};
      std::memcpy(&in6->sin6_flowinfo, loopback, sizeof loopback);
      inet_pton(AF_INET6, ip, &in6->sin6_addr);
    }
    return o;
  };
  const SocketAddress pinned_v4{*parse_ip("127.0.0.1"), 80};
  const SocketAddress pinned_v6{*parse_ip("7f00:1::"), 80};  // its first four bytes are 127.0.0.1
  struct Case {
    const char* what;
    Opened address;
    // A reference to one of the two pins above, which live until the end of the test.
    const SocketAddress& pinned;
    bool allowed;
  };
  // Each refused row differs from an allowed one in the port or the family. The IPv4-mapped
  // address names the same host as the pin and is still refused, because its family is IPv6.
  const Case cases[] = {
      {"the pinned IPv4 address", opened(AF_INET, "127.0.0.1", 80), pinned_v4, true},
      {"the pinned IPv6 address", opened(AF_INET6, "7f00:1::", 80), pinned_v6, true},
      {"another port", opened(AF_INET, "127.0.0.1", 81), pinned_v4, false},
      {"IPv6 for an IPv4 pin", opened(AF_INET6, "7f00:1::", 80), pinned_v4, false},
      {"IPv4-mapped IPv6 for an IPv4 pin", opened(AF_INET6, "::ffff:127.0.0.1", 80), pinned_v4,
       false},
      {"IPv4 for an IPv6 pin", opened(AF_INET, "127.0.0.1", 80), pinned_v6, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pinned(c.address.socket, c.pinned), c.allowed) << c.what;
}

TEST(FetchPreview, OneDeadlineCoversTheSlowBodyAndEveryHop) {
  HttpServer drip([](const HttpRequest&) {
    HttpReply reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<title>"}}};
    // 300 chunks at 100 ms each take 30 seconds, yet no single wait is long. A limit on idle time
    // would not trigger here; only one on the whole fetch does.
    for (int i = 0; i < 300; ++i) reply.chunks.push_back({100ms, "."});
    return reply;
  });
  auto dripped = fetch_preview(drip.url(), loopback_options(800ms));
  ASSERT_FALSE(dripped.ok());
  EXPECT_NE(dripped.error().find("timed out"), std::string::npos) << dripped.error();

  HttpServer slow_hops([](const HttpRequest& r) {
    HttpReply reply = redirect_chain()(r);
    reply.chunks.front().delay = 400ms;
    return reply;
  });
  // Shows that one delayed reply is fine by itself, so the failure below comes from the sum of the
  // delays.
  auto one_hop = fetch_preview(slow_hops.url("/hop/0"), loopback_options(3000ms));
  ASSERT_TRUE(one_hop.ok()) << one_hop.error();
  // Four replies of 400 ms each take 1600 ms, over the limit of 1000 ms, although no hop comes
  // near it alone. A deadline restarted for each hop would let this through.
  auto chain = fetch_preview(slow_hops.url("/hop/3"), loopback_options(1000ms));
  ASSERT_FALSE(chain.ok());
  EXPECT_NE(chain.error().find("timed out"), std::string::npos) << chain.error();
}

TEST(FetchPreview, BodyLimitAtAndAboveTheCap) {
  const std::string head = "<title>Big</title>";
  // Padded with blanks to exactly the limit, so one byte more would be over it.
  const std::string exact = head + std::string(kBodyLimit - head.size(), ' ');
  const std::string late_tag = "<meta property=\"og:image\" content=\"/late.png\">";
  HttpServer server([&](const HttpRequest& r) -> HttpReply {
    if (r.target == "/exact") return HttpReply::html(exact);
    if (r.target == "/declared-over") {
      // The declared length is one byte above 2 MiB, but the body sent is only as long as the
      // limit. The refusal must therefore come from the header, not from counting what arrives.
      return HttpReply::with(200, {"Content-Type: text/html", "Content-Length: 2097153"}, exact);
    }
    // Three MiB without a length, the tag after the cap, then a pause longer than the
    // deadline: only a read that stops at the cap succeeds.
    HttpReply reply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + exact + late_tag}}};
    reply.chunks.push_back({20s, std::string(kBodyLimit / 2, ' ')});
    return reply;
  });
  auto at_cap = fetch_preview(server.url("/exact"), loopback_options());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->title, "Big");
  EXPECT_EQ(preview_json(fetch_preview(server.url("/declared-over"), loopback_options())),
            "failure: Page too large");
  auto over_cap = fetch_preview(server.url("/undeclared"), loopback_options());
  // Without a declared length, a page over the limit is not an error: it is cut at the limit and
  // the part before it is used. The title is there, and the image tag right after the limit is
  // not.
  ASSERT_TRUE(over_cap.ok()) << over_cap.error();
  EXPECT_EQ(over_cap->title, "Big");
  EXPECT_EQ(over_cap->image_url, std::nullopt);
}

// The status is checked first: the 503 reply also has the wrong content type, but its failure
// names the status. A 304 is in the redirect range and is still reported as a plain failure. A
// nullptr stands for a row that must give a preview.
TEST(FetchPreview, ChecksStatusThenContentType) {
  struct Case {
    int status;
    std::vector<std::string> headers;
    const char* json_or_failure;
  } cases[] = {
      {200, {"Content-Type: text/html; charset=utf-8"}, nullptr},
      {200, {"Content-Type: application/xhtml+xml"}, nullptr},
      {200, {"Content-Type: TEXT/HTML"}, "failure: Not an HTML page"},
      {200, {"Content-Type: application/json"}, "failure: Not an HTML page"},
      {200, {}, "failure: Not an HTML page"},
      {200, {"Content-Type: text/html\xff"}, "failure: Not an HTML page"},
      {404, {"Content-Type: text/html"}, "failure: HTTP 404 Not Found"},
      {503, {"Content-Type: application/json"}, "failure: HTTP 503 Service Unavailable"},
      {304, {"Content-Type: text/html"}, "failure: HTTP 304 Not Modified"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) {
      return HttpReply::with(c.status, c.headers, "<title>T</title>");
    });
    auto preview = fetch_preview(server.url(), loopback_options());
    if (c.json_or_failure) {
      EXPECT_EQ(preview_json(preview), c.json_or_failure) << c.status;
    } else {
      EXPECT_TRUE(preview.ok()) << preview.error();
    }
  }
}

TEST(FetchPreview, IgnoresProxiesFromTheEnvironment) {
  HttpServer proxy([](const HttpRequest&) { return HttpReply::html("<title>Via the proxy</title>"); });
  HttpServer server([](const HttpRequest&) { return HttpReply::html("<title>Direct</title>"); });
  const char* names[] = {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, proxy.url().c_str(), 1);
  // An exception list from the outer environment could keep the proxy out of use and let the test
  // pass without proving anything.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto preview = fetch_preview(server.url(), loopback_options());
  // Cleared before the first ASSERT, which leaves the test when it fails; the variables belong to
  // the whole process and would otherwise reach the tests that follow.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(preview->title, "Direct");
  // The title alone shows which server answered; this also rules out that the proxy was contacted
  // at all.
  EXPECT_TRUE(proxy.received().empty());
}

TEST(FetchPreview, ProductionScreenRefusesLoopbackBeforeConnecting) {
  HttpServer server([](const HttpRequest&) { return HttpReply::html("<title>Local</title>"); });
  // The address is refused both when written out and when it is found by resolving a name.
  for (const std::string& link :
       {server.url(), "http://localhost:" + std::to_string(server.port()) + "/"}) {
    EXPECT_EQ(preview_json(fetch_preview(link)),
              "failure: Refusing to fetch a link that points to a private or local address");
  }
  // The server was up and would have answered, so an empty list shows that the screen ran before
  // any request was sent.
  EXPECT_TRUE(server.received().empty());
}

// These fetches use the production options, and the failure is about the scheme, not the address.
// The mixed case of "JavaScript" makes no difference.
TEST(FetchPreview, RefusesLinksThatAreNotHttp) {
  struct Case {
    const char* link;
    const char* failure;
  } cases[] = {
      {"mailto:anna@example.com", "Not an http(s) URL"},
      {"ftp://example.com/file", "Not an http(s) URL"},
      {"file:///etc/passwd", "Not an http(s) URL"},
      {"JavaScript:alert(1)", "Not an http(s) URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_json(fetch_preview(c.link)), std::string("failure: ") + c.failure) << c.link;
  }
  // These don't parse as absolute URLs, and the wording of the parser's message is left open; it
  // only must not be empty.
  for (const char* unparsable : {"not a url", "http://", "//example.com/x"}) {
    auto preview = fetch_preview(unparsable);
    ASSERT_FALSE(preview.ok());
    EXPECT_FALSE(preview.error().empty());
  }
}

// Covers the way from the command's arguments to the printed answer. The child process can't be
// given the loopback options, so the test server's own URL is refused as in normal use.
TEST(FetchLinkPreviewCommand, RunsThroughTheDispatcherWithTheProductionScreen) {
  test::Sandbox sandbox;
  HttpServer server([](const HttpRequest&) { return HttpReply::html("<title>Local</title>"); });
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"url":")" + server.url() + R"("})",
       R"({"ok":false,"error":"Refusing to fetch a link that points to a private or local address"})"},
      {R"({"url":"mailto:a@b.example"})", R"({"ok":false,"error":"Not an http(s) URL"})"},
      {R"({"link":"x"})",
       R"({"ok":false,"error":"invalid args `url` for command `fetch_link_preview`: )"
       R"(command fetch_link_preview missing required key url"})"},
  };
  for (const auto& c : cases) {
    // The answer must be the only thing on standard output, as one line; extra output there would
    // break the comparison.
    auto r = test::run_process({QV_QV_DEV, "invoke", "fetch_link_preview", c.args}, "", sandbox.env());
    EXPECT_EQ(r.out, c.answer + "\n") << c.args;
  }
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace qv::link_preview
