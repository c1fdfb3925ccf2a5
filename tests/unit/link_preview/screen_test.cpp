/*
 * Checks which addresses a link may be fetched from, first for single addresses and then for whole
 * hosts. The address check is compared with a second, slower judgement made here from network
 * masks, over range edges and random addresses, and with a short list of literal answers. The host
 * tests then pass a URL through a screen, which pairs a resolver with the address check. Their
 * resolvers answer from a table or a local function, so the results don't depend on the machine's
 * DNS.
 */
#include "link_preview/screen.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::link_preview {
namespace {

// The refused ranges as network masks, judged by plain prefix comparison.
const char* const kBlockedV4[] = {
    "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",
    "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",
    "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4",     "255.255.255.255/32",
};
const char* const kBlockedV6[] = {
    "::/128",        "::1/128",        "fc00::/7",     "fe80::/10",     "fec0::/10",
    "ff00::/8",      "100::/64",       "2001::/23",    "2001:db8::/32", "64:ff9b:1::/48",
    "::/96",         "::ffff:0:0:0/96",
};
// Prefixes that carry an IPv4 address, refused when that address is: (prefix, offset of the
// IPv4 bytes).
const std::pair<const char*, int> kEmbeddingV4[] = {
    {"::ffff:0:0/96", 12}, {"64:ff9b::/96", 12}, {"2002::/16", 2}};

// A network as its first address and the number of leading bits that members share with it, up to
// 32 for IPv4 and 128 for IPv6.
struct Net {
  IpAddress base;
  int bits;
};

Net net(const char* cidr) {
  std::string text(cidr);
  auto slash = text.find('/');
  return {*parse_ip(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
}

bool in_net(const IpAddress& ip, const Net& n) {
  if (ip.v6 != n.base.v6) return false;
  for (int bit = 0; bit < n.bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((ip.bytes[bit / 8] & mask) != (n.base.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool expected_blocked(const IpAddress& ip) {
  if (!ip.v6) {
    for (const char* c : kBlockedV4) {
      if (in_net(ip, net(c))) return true;
    }
    return false;
  }
  for (const char* c : kBlockedV6) {
    if (in_net(ip, net(c))) return true;
  }
  for (const auto& [prefix, offset] : kEmbeddingV4) {
    if (!in_net(ip, net(prefix))) continue;
    // Relies on a default-built address being IPv4, so the recursive call takes the IPv4 branch
    // and ends there.
    IpAddress v4;
    std::copy_n(ip.bytes.begin() + offset, 4, v4.bytes.begin());
    return expected_blocked(v4);
  }
  return false;
}

IpAddress with_host_bits(const Net& n, bool ones) {
  IpAddress ip = n.base;
  const int total = n.base.v6 ? 128 : 32;
  for (int bit = n.bits; bit < total; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    ip.bytes[bit / 8] = static_cast<uint8_t>(ones ? ip.bytes[bit / 8] | mask : ip.bytes[bit / 8] & ~mask);
  }
  return ip;
}

IpAddress step(IpAddress ip, int delta) {
  const int last = ip.v6 ? 15 : 3;
  for (int i = last; i >= 0; --i) {
    int value = ip.bytes[i] + delta;
    ip.bytes[i] = static_cast<uint8_t>(value & 0xFF);
    if (value >= 0 && value <= 0xFF) break;
    delta = value < 0 ? -1 : 1;
  }
  return ip;
}

// Each range's first and last address and the neighbours outside it, in both families and
// inside every embedding prefix; then random addresses, many of them inside the ranges.
std::vector<IpAddress> probes() {
  std::vector<IpAddress> out;
  auto edges = [&](const Net& n) {
    for (bool ones : {false, true}) {
      IpAddress edge = with_host_bits(n, ones);
      out.push_back(edge);
      out.push_back(step(edge, ones ? 1 : -1));
    }
  };
  std::vector<Net> nets;
  for (const char* c : kBlockedV4) nets.push_back(net(c));
  for (const char* c : kBlockedV6) nets.push_back(net(c));
  for (const auto& [prefix, offset] : kEmbeddingV4) nets.push_back(net(prefix));
  for (const Net& n : nets) edges(n);
  // A fixed seed gives the same addresses on each run, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    IpAddress ip = nets[random() % nets.size()].base;
    const int keep = static_cast<int>(random() % (ip.v6 ? 16 : 4));
    for (int b = keep; b < (ip.v6 ? 16 : 4); ++b) ip.bytes[b] = static_cast<uint8_t>(random());
    out.push_back(ip);
  }
  // Counts the entries of both families before the loop appends to the same vector, so the new
  // embedded addresses are not visited. Access is by index because growth would invalidate
  // iterators.
  const std::size_t v4_count = out.size();
  for (std::size_t i = 0; i < v4_count; ++i) {
    if (out[i].v6) continue;
    for (const auto& [prefix, offset] : kEmbeddingV4) {
      IpAddress embedded = net(prefix).base;
      std::copy_n(out[i].bytes.begin(), 4, embedded.bytes.begin() + offset);
      out.push_back(embedded);
    }
  }
  return out;
}

TEST(IsBlockedIp, AgreesWithTheMaskTable) {
  for (const IpAddress& ip : probes()) {
    // Stops at the first disagreement, since one wrong range could otherwise print thousands of
    // failures.
    ASSERT_EQ(is_blocked_ip(ip), expected_blocked(ip)) << ip.text();
  }
}

// Literal answers that don't pass through the mask helpers, so a mistake shared by the table and
// the check can still show. ::1:0:0:1 is allowed because its first one lies within the leading 96
// bits, outside ::/96.
TEST(IsBlockedIp, RangeEdgesAndEmbeddedAddresses) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"100.63.255.255", false}, {"100.128.0.0", false}, {"100.64.0.0", true},
      {"100.127.255.255", true}, {"172.15.0.1", false},  {"172.32.0.1", false},
      {"172.16.0.1", true},      {"172.31.255.255", true}, {"8.8.8.8", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::2", true},
      {"::8.8.8.8", true},       {"::ffff:0:8.8.8.8", true}, {"::1:0:0:1", false},
      {"2606:4700::1111", false}, {"fe80::1", true},     {"febf::1", true},
      {"fd12::1", true},         {"64:ff9b::7f00:1", true}, {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false}, {"255.255.255.255", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_ip(*parse_ip(c.address)), c.blocked) << c.address;
}

// A screen whose resolver answers from a table, so no lookup leaves the machine.
AddressScreen table_screen(std::vector<std::string> answer, bool fails = false) {
  // The answer is captured by copy, so the screen stays valid after the argument is gone. Host and
  // deadline are ignored.
  return {[answer, fails](const std::string&, Deadline) -> std::optional<std::vector<IpAddress>> {
            // nullopt stands for a failed lookup and an empty list for a host without addresses;
            // screen_host reports them with different messages.
            if (fails) return std::nullopt;
            std::vector<IpAddress> out;
            for (const auto& a : answer) out.push_back(*parse_ip(a));
            return out;
          },
          is_blocked_ip};
}

// The refused address comes second in the first case, so a check of the front address alone would
// let the host through.
TEST(ScreenHost, RefusesWhenAnyAddressIsBlocked) {
  const Deadline later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto url = Url::parse("https://public.example/").value();
  struct Case {
    AddressScreen screen;
    const char* failure;
  } cases[] = {
      {table_screen({"93.184.216.34", "10.0.0.7"}),
       "Refusing to fetch a link that points to a private or local address"},
      {table_screen({}), "Link host didn't resolve"},
      {table_screen({}, true), "Couldn't resolve link host"},
  };
  for (const auto& c : cases) {
    auto screened = screen_host(url, c.screen, later);
    ASSERT_FALSE(screened.ok());
    EXPECT_EQ(screened.error(), c.failure);
  }
  auto allowed = screen_host(url, table_screen({"93.184.216.34", "2606:4700::1111"}), later);
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  // The result keeps the resolver's order and gives each address the URL's port, here 443 from
  // https.
  EXPECT_EQ(*allowed, (std::vector<SocketAddress>{{*parse_ip("93.184.216.34"), 443},
                                                  {*parse_ip("2606:4700::1111"), 443}}));
}

// The names the system screen asked its lookup for. It may outlive the test: a lookup thread
// that missed its deadline finishes on its own.
struct AskedNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

// A name lookup of the test's own in place of the machine's hosts file and DNS: localhost is
// loopback, and a number in any form inet_aton reads (as getaddrinfo does) is that address.
NameLookup own_lookup(std::shared_ptr<AskedNames> asked) {
  return [asked](const std::string& host) -> std::optional<std::vector<IpAddress>> {
    {
      // The lock covers only the recording, in its own scope, and not the lookup that follows.
      std::lock_guard lock(asked->mutex);
      asked->names.push_back(host);
    }
    if (host == "localhost")
      return std::vector<IpAddress>{*parse_ip("127.0.0.1"), *parse_ip("::1")};
    in_addr number{};
    // inet_aton returns 0 for text that is not a number form, and such a host counts as a failed
    // lookup.
    if (inet_aton(host.c_str(), &number) == 0) return std::nullopt;
    IpAddress ip;
    // in_addr is in network byte order, so the bytes copy straight across: 0x7f.1 becomes 7f 00 00
    // 01, which is 127.0.0.1.
    std::memcpy(ip.bytes.data(), &number, 4);
    return std::vector<IpAddress>{ip};
  };
}

TEST(ScreenHost, SystemScreenRefusesLocalHostsWithoutALookupElsewhere) {
  const Deadline later = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto asked = std::make_shared<AskedNames>();
  const AddressScreen screen = system_screen(own_lookup(asked));
  for (const char* link : {"http://127.0.0.1:8080/", "http://localhost/", "http://10.1.2.3/",
                           "http://192.168.1.1/", "http://[::ffff:10.0.0.1]/", "http://[::1]/",
                           "http://0x7f.1/"}) {
    auto screened = screen_host(Url::parse(link).value(), screen, later);
    ASSERT_FALSE(screened.ok()) << link;
    EXPECT_EQ(screened.error(), "Refusing to fetch a link that points to a private or local address")
        << link;
  }
  // A public address passes, and the explicit port replaces the scheme's default in the socket
  // address.
  auto port = screen_host(Url::parse("http://8.8.8.8:8443/").value(), screen, later);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->front().port, 8443);
  // Taken because a lookup thread may still be adding a name while the list is read.
  std::lock_guard lock(asked->mutex);
  EXPECT_EQ(asked->names, std::vector<std::string>{"localhost"})
      << "addresses, in any form the URL allows, are answered without a lookup";
}

}  // namespace
}  // namespace qv::link_preview
