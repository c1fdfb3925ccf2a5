// The address screen of link previews: which IP addresses a preview may connect to, and the
// resolution of a URL's host into socket addresses that all pass. The fetch connects only to
// an address this screen returned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link_preview/url.h"
#include "util/result.h"

namespace qv::link_preview {

using Deadline = std::chrono::steady_clock::time_point;

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // "93.184.216.34", "2001:db8::1".
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A numeric address ("10.0.0.1", "::ffff:10.0.0.1", "[::1]"); none for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// True for private, loopback, link-local, documentation, shared, multicast and other reserved
// addresses; an IPv4 address inside an IPv6 one (mapped, NAT64, 6to4) is judged as IPv4, and the
// IPv4-compatible (::/96) and IPv4-translated (::ffff:0:0:0/96) ranges are blocked whole.
bool is_blocked_ip(const IpAddress& address);

// The two halves of a screen: how a host name becomes addresses (none for a resolver failure),
// and which addresses are refused. Tests put a screen of their own in place of the system's.
struct AddressScreen {
  std::function<std::optional<std::vector<IpAddress>>(const std::string& host, Deadline)> resolve;
  std::function<bool(const IpAddress&)> blocked;
};

// A name's addresses as the system's lookup (getaddrinfo) gives them; none when it fails.
using NameLookup = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;

// The system resolver (given up at the deadline) and is_blocked_ip.
AddressScreen system_screen();
// The same with `lookup` asked in place of getaddrinfo, for tests that must not depend on the
// machine's hosts file or DNS; a literal address never reaches it.
AddressScreen system_screen(NameLookup lookup);

// Every socket address of the URL's host (its port, or the scheme's default), all allowed, in
// resolver order. Failures: "URL has no host", "Couldn't resolve link host", "Link host didn't
// resolve", "Refusing to fetch a link that points to a private or local address".
Result<std::vector<SocketAddress>> screen_host(const Url& url, const AddressScreen& screen,
                                               Deadline deadline);

}  // namespace qv::link_preview
