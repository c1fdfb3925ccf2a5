// The address screen: the blocked ranges, the system resolver with a deadline, screen_host.
#include "link_preview/screen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::link_preview {
namespace {

// Turns a URL's host into socket addresses and refuses the whole host if one address is blocked.
// screen_host hands the host to the screen's resolve half, then each address to its blocked half.
// In the system screen these are resolve_by_system, which reads a literal directly and otherwise
// waits on a detached thread through a shared Lookup, and is_blocked_ip, which picks the range
// tests by address family. Those tests read bytes in network order, as inet_pton and the resolver
// deliver them, so a[0] is the leftmost octet.
bool is_blocked_v4(const uint8_t* a) {
  return a[0] == 0 ||                                         // 0.0.0.0/8 "this network"
         a[0] == 10 ||                                        // 10.0.0.0/8
         (a[0] == 100 && a[1] >= 64 && a[1] <= 127) ||        // 100.64.0.0/10 shared
         a[0] == 127 ||                                       // 127.0.0.0/8 loopback
         (a[0] == 169 && a[1] == 254) ||                      // 169.254.0.0/16 link-local
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||         // 172.16.0.0/12
         (a[0] == 192 && a[1] == 0 && a[2] == 0) ||           // 192.0.0.0/24 protocol assignments
         (a[0] == 192 && a[1] == 0 && a[2] == 2) ||           // 192.0.2.0/24 documentation
         (a[0] == 192 && a[1] == 88 && a[2] == 99) ||         // 192.88.99.0/24 6to4 relay
         (a[0] == 192 && a[1] == 168) ||                      // 192.168.0.0/16
         (a[0] == 198 && (a[1] == 18 || a[1] == 19)) ||       // 198.18.0.0/15 benchmarking
         (a[0] == 198 && a[1] == 51 && a[2] == 100) ||        // 198.51.100.0/24 documentation
         (a[0] == 203 && a[1] == 0 && a[2] == 113) ||         // 203.0.113.0/24 documentation
         a[0] >= 224;  // 224.0.0.0/4 multicast, 240.0.0.0/4 reserved, 255.255.255.255
}

bool all_zero(const uint8_t* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

bool is_blocked_v6(const std::array<uint8_t, 16>& a) {
  if (all_zero(a.data(), 12)) return true;  // ::/96 IPv4-compatible, with :: and ::1
  // ::ffff:0:0:0/96, IPv4-translated (SIIT): never a public destination.
  if (all_zero(a.data(), 8) && a[8] == 0xFF && a[9] == 0xFF && a[10] == 0 && a[11] == 0) return true;
  if (all_zero(a.data(), 10) && a[10] == 0xFF && a[11] == 0xFF) {              // ::ffff:0:0/96
    return is_blocked_v4(a.data() + 12);
  }
  // The first two groups as numbers, high byte first: 2001:db8::1 gives first 0x2001 and second
  // 0x0DB8.
  const uint16_t first = static_cast<uint16_t>(a[0] << 8 | a[1]);
  const uint16_t second = static_cast<uint16_t>(a[2] << 8 | a[3]);
  if (first == 0x0064 && second == 0xFF9B) {
    if (all_zero(a.data() + 4, 8)) return is_blocked_v4(a.data() + 12);        // 64:ff9b::/96 NAT64
    if (a[4] == 0 && a[5] == 1) return true;                                   // 64:ff9b:1::/48
  }
  if (first == 0x2002) return is_blocked_v4(a.data() + 2);                     // 2002::/16 6to4
  if (first == 0x0100 && all_zero(a.data() + 2, 6)) return true;               // 100::/64 discard
  if (first == 0x2001 && second <= 0x01FF) return true;                        // 2001::/23
  if (first == 0x2001 && second == 0x0DB8) return true;                        // 2001:db8::/32
  // The masks drop the bits beyond each prefix: 0xFE lets both fc and fd match, and 0xFFC0 keeps
  // ten bits, so fe80 through febf match the second test.
  return (a[0] & 0xFE) == 0xFC ||                                              // fc00::/7
         (first & 0xFFC0) == 0xFE80 ||                                         // fe80::/10
         (first & 0xFFC0) == 0xFEC0 ||                                         // fec0::/10
         a[0] == 0xFF;                                                         // ff00::/8
}

// The family must be AF_INET or AF_INET6, since whatever is not AF_INET6 is read as IPv4;
// getaddrinfo_addresses filters its entries for this.
IpAddress from_sockaddr(const sockaddr* address) {
  IpAddress ip;
  if (address->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  }
  return ip;
}

// Held by both the waiting caller and the lookup thread through a shared_ptr, so the last to
// finish frees it. The mutex guards done and addresses; done is separate because empty addresses
// also mean a finished lookup that failed.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::vector<IpAddress>> addresses;
};

std::optional<std::vector<IpAddress>> getaddrinfo_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once per type, and the result would hold
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
      addresses.push_back(from_sockaddr(entry->ai_addr));
    }
  }
  freeaddrinfo(list);
  return addresses;
}

// getaddrinfo cannot be given a time limit, so it runs on a thread of its own that the caller
// stops waiting for at the deadline; the thread finishes on its own later.
std::optional<std::vector<IpAddress>> resolve_by_system(const NameLookup& name_lookup,
                                                        const std::string& host,
                                                        Deadline deadline) {
  // A literal needs no thread and is returned even when the deadline has passed.
  if (auto literal = parse_ip(host)) return std::vector<IpAddress>{*literal};
  auto lookup = std::make_shared<Lookup>();
  // Captures are copies because the thread may still run after this function has returned, when
  // references to its arguments would dangle.
  std::thread([lookup, name_lookup, host] {
    // The lookup runs before the mutex is taken; under the lock it would keep the caller from
    // waking at its deadline.
    auto addresses = name_lookup(host);
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The predicate covers spurious wake-ups and a thread that finished before the wait began.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return std::nullopt;
  }
  return lookup->addresses;
}

}  // namespace

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

// inet_pton takes only the full four-part IPv4 form, so "127.1" is no literal here and goes to the
// lookup as a name would.
std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string bare = bare_host(text);
  IpAddress ip;
  if (inet_pton(AF_INET, bare.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, bare.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool is_blocked_ip(const IpAddress& address) {
  return address.v6 ? is_blocked_v6(address.bytes) : is_blocked_v4(address.bytes.data());
}

AddressScreen system_screen() { return system_screen(getaddrinfo_addresses); }

// The closure owns the lookup and each thread gets a copy, so a lookup may be called while an
// earlier call, already given up, is still running.
AddressScreen system_screen(NameLookup lookup) {
  return {[lookup = std::move(lookup)](const std::string& host, Deadline deadline) {
            return resolve_by_system(lookup, host, deadline);
          },
          is_blocked_ip};
}

Result<std::vector<SocketAddress>> screen_host(const Url& url, const AddressScreen& screen,
                                               Deadline deadline) {
  auto host = url.host();
  if (!host) return fail("URL has no host");
  // host() keeps the brackets of "[::1]", which a resolver does not take as part of an address.
  auto addresses = screen.resolve(bare_host(*host), deadline);
  if (!addresses) return fail("Couldn't resolve link host");
  if (addresses->empty()) return fail("Link host didn't resolve");
  std::vector<SocketAddress> allowed;
  for (const IpAddress& ip : *addresses) {
    if (screen.blocked(ip)) {
      return fail("Refusing to fetch a link that points to a private or local address");
    }
    allowed.push_back({ip, url.port()});
  }
  return allowed;
}

}  // namespace qv::link_preview
