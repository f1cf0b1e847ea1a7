// SPDX-License-Identifier: MIT
// Replies that cannot leave: requests forged from unused addresses of the
// server's own subnet leave their replies waiting for address resolution,
// which fills the server's send buffer. The server must never sleep in a
// send: it drops what does not fit, goes on reading everyone else's
// requests, answers again as soon as there is room, and stops at once. And
// once such replies take part of the buffer, it holds back further replies
// to neighbours that do not resolve, so that everyone else is still answered.
//
// A private network namespace holds the subnet: a veth pair whose far end
// has no address, so resolution never succeeds (it gives up after about 3 s,
// or 30 s where a test says so). The forged requests are written with a raw
// socket, which needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <ntpserver.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "forged.h"
#include "json_field.h"
#include "net.h"
#include "offline.h"

namespace {

using Clock = std::chrono::steady_clock;

long long stat_requests() { return ntptest::stat("requests"); }

// A client request to 10.77.0.1:port that claims to come from 10.77.0.`host`.
ntptest::ForgedRequest forged_request(int host, int port) {
  return ntptest::forged_request(0x0A4D0000u | static_cast<std::uint32_t>(host), 0x0A4D0001u,
                                 port);
}

TEST(SendBuffer, RepliesThatCannotLeaveNeverHoldUpTheServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  if (!ntptest::make_unanswering_link(false)) {
    GTEST_SKIP() << "cannot make a veth pair (ip from iproute2)";
  }
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();

  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  // Far more replies than any send buffer holds, each waiting on one of
  // 250 addresses that never answer.
  constexpr int kForged = 40000;
  for (int i = 0; i < kForged; ++i) {
    ASSERT_TRUE(ntptest::send_forged(raw, forged_request(2 + i % 250, port)));
  }
  close(raw);

  // The server goes on reading: its count comes to rest once the queue is
  // empty, and a legitimate request right behind is counted at once. A
  // thread asleep in a send would stop counting at the first full buffer.
  long long before = stat_requests();
  for (int quiet = 0, spins = 0; quiet < 10 && spins < 400; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long long now = stat_requests();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  ntptest::UdpSocket client;
  client.connect_to("127.0.0.1", port);
  ASSERT_TRUE(client.send(ntptest::client_request(42).data(), 48));
  const auto asked = Clock::now();
  while (stat_requests() < before + 1 && Clock::now() - asked < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stat_requests(), before + 1);
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));

  // Once resolution gives up, the buffer empties and replies flow again.
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    std::array<std::uint8_t, 48> reply{};
    answered = ntptest::exchange(port, ntptest::client_request(43).data(), 48, &reply, 200) == 48;
  }
  EXPECT_TRUE(answered);

  const auto stopping = Clock::now();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(500));
}

}  // namespace

namespace {

// The replies that leave the server on a link, as the far end of that link
// (`iface`) sees them: IPv4 or IPv6 ones.
class LinkTap {
 public:
  LinkTap(const char* iface, int family)
      : family_(family),
        fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ethertype()))) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ethertype());
    ll.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
  }
  ~LinkTap() {
    if (fd_ >= 0) close(fd_);
  }
  LinkTap(const LinkTap&) = delete;
  LinkTap& operator=(const LinkTap&) = delete;
  bool ok() const { return ok_; }

  // Forgets what came so far (the link's own traffic, IPv6 neighbour
  // discovery among it, could otherwise fill the socket's buffer).
  void discard() {
    std::uint8_t f[128];
    while (recv(fd_, f, sizeof f, MSG_DONTWAIT) >= 0) {
    }
  }

  // Waits up to timeout_ms for `want` NTP replies from the server's port to
  // `to`; returns how many came.
  int replies_to(const std::string& to, int port, int want, int timeout_ms) {
    std::uint8_t address[16] = {};
    const std::size_t size = family_ == AF_INET6 ? 16 : 4;
    if (inet_pton(family_, to.c_str(), address) != 1) return -1;
    // Where the destination and the UDP header stand in each family's packet.
    const std::size_t header = family_ == AF_INET6 ? 40 : 20;
    const std::size_t destination = family_ == AF_INET6 ? 24 : 16;
    const std::size_t protocol = family_ == AF_INET6 ? 6 : 9;
    int seen = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen < want && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t f[128];
      const ssize_t n = recv(fd_, f, sizeof f, 0);
      if (n != static_cast<ssize_t>(header + 8 + 48)) continue;
      const int source_port = f[header] << 8 | f[header + 1];
      if (f[protocol] == IPPROTO_UDP && std::memcmp(f + destination, address, size) == 0 &&
          source_port == port && (f[header + 8] & 7) == 4) {
        ++seen;
      }
    }
    return seen;
  }

 private:
  int ethertype() const { return family_ == AF_INET6 ? ETH_P_IPV6 : ETH_P_IP; }
  int family_;
  int fd_;
  bool ok_ = false;
};

// Three links where nothing answers and resolution takes 30 s, longer than
// the test: ntpt0 (10.77.0.0/24), ntpt4 (10.76.0.0/16) and ntpt6
// (fd00:76::/64), each with one neighbour entered by hand at .200 (::c8).
// On ntpt2 (10.78.0.0/24) and ntpt8 (fd00:78::/64) a rule sends whatever
// leaves from 10.78.0.1 (fd00:78::1) to them through a gateway whose
// address is known: the same destination resolves or not depending on the
// reply's source.
bool make_links() {
  return ntptest::make_unanswering_link(true) &&
         std::system(
             "ip neigh add 10.77.0.200 lladdr 02:00:00:00:00:c8 dev ntpt0 nud permanent && "
             "ip link add ntpt4 type veth peer name ntpt5 && "
             "ip addr add 10.76.0.1/16 dev ntpt4 && ip link set ntpt4 up && "
             "ip link set ntpt5 up && "
             "echo 10000 > /proc/sys/net/ipv4/neigh/ntpt4/retrans_time_ms && "
             "ip neigh add 10.76.0.200 lladdr 02:00:00:00:00:c8 dev ntpt4 nud permanent && "
             "ip link add ntpt6 type veth peer name ntpt7 && "
             "ip addr add fd00:76::1/64 dev ntpt6 nodad && ip link set ntpt6 up && "
             "ip link set ntpt7 up && "
             "echo 10000 > /proc/sys/net/ipv6/neigh/ntpt6/retrans_time_ms && "
             "ip neigh add fd00:76::c8 lladdr 02:00:00:00:00:c8 dev ntpt6 nud permanent && "
             "ip link add ntpt2 type veth peer name ntpt3 && "
             "ip addr add 10.78.0.1/24 dev ntpt2 && ip link set ntpt2 up && "
             "ip link set ntpt3 up && "
             "ip neigh add 10.78.0.254 lladdr 02:00:00:00:00:fe dev ntpt2 nud permanent && "
             "ip route add 10.77.0.0/24 via 10.78.0.254 dev ntpt2 onlink table 100 && "
             "ip route add 10.76.0.0/16 via 10.78.0.254 dev ntpt2 onlink table 100 && "
             "ip rule add from 10.78.0.1 lookup 100 && "
             "ip link add ntpt8 type veth peer name ntpt9 && "
             "ip addr add fd00:78::1/64 dev ntpt8 nodad && ip link set ntpt8 up && "
             "ip link set ntpt9 up && "
             "ip neigh add fd00:78::fe lladdr 02:00:00:00:00:fe dev ntpt8 nud permanent && "
             "ip route add fd00:76::/64 via fd00:78::fe dev ntpt8 onlink table 100 && "
             "ip -6 rule add from fd00:78::1 lookup 100") == 0;
}

// Requests forged from the unused addresses of one link.
struct Flood {
  const char* name;
  int family;
  const char* device;   // the server's end of the link
  const char* far_end;  // the other end, where its replies can be seen
  const char* server;   // the server's address there
  const char* hosts;    // the link's addresses but for their last part
  std::uint32_t first;  // that part of the first forged source
  unsigned addresses;   // how many distinct ones
  int burst;            // forged at once, before the clients ask
  const char* gateway_end;    // the far end of the link to the known gateway
  const char* policy_server;  // the server's address whose replies go through it
  const char* loopback;
};

void PrintTo(const Flood& f, std::ostream* out) { *out << f.name; }

// The address of host `n` of the flood's link (hexadecimal groups in IPv6).
std::string host(const Flood& f, std::uint32_t n) {
  char text[32];
  if (f.family == AF_INET6) {
    std::snprintf(text, sizeof text, "%s%x:%x", f.hosts, n >> 16, n & 0xFFFF);
  } else {
    std::snprintf(text, sizeof text, "%s%u.%u", f.hosts, n >> 8 & 0xFF, n & 0xFF);
  }
  return text;
}

class Starve : public ::testing::TestWithParam<Flood> {};

// Once replies that wait for resolution fill part of the send buffer, the
// server holds back the replies to neighbours that do not resolve, and only
// those: while the forgery goes on, a loopback client, a neighbour whose
// address is known, a destination that a policy rule routes through a known
// gateway, and a neighbour that the kernel comes to know only during the
// attack are all answered at once.
TEST_P(Starve, UnresolvedNeighboursCannotStarveTheOthers) {
  const Flood& flood = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  if (!make_links()) GTEST_SKIP() << "cannot make the links (ip from iproute2)";
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  LinkTap near_end(flood.far_end, flood.family);
  LinkTap gateway_end(flood.gateway_end, flood.family);
  ASSERT_TRUE(near_end.ok() && gateway_end.ok());
  ntptest::Forger forger;
  ASSERT_TRUE(forger.ok());
  std::atomic<unsigned> next{0};
  const auto forge = [&] {
    return forger.send(host(flood, flood.first + next++ % flood.addresses), flood.server, port);
  };

  // Far more replies than the send buffer holds, written in parts that the
  // server's receive buffer can take.
  const auto flooded = Clock::now();
  for (int sent = 0; sent < flood.burst;) {
    for (int k = 0; k < 2000 && sent < flood.burst; ++k, ++sent) ASSERT_TRUE(forge());
    while (stat_requests() < sent - 4000 && Clock::now() - flooded < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  while (stat_requests() < flood.burst && Clock::now() - flooded < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stat_requests(), flood.burst);

  // The forgery goes on while the clients ask, 2000 requests a second.
  std::atomic<bool> forging{true};
  std::thread more([&] {
    for (auto at = Clock::now(); forging; at += std::chrono::milliseconds(1)) {
      std::this_thread::sleep_until(at);
      for (int k = 0; k < 2; ++k) forge();
    }
  });

  constexpr int kAsks = 20;
  ntptest::UdpSocket client(flood.family);
  client.connect_to(flood.loopback, port);
  int answered = 0;
  for (int i = 0; i < kAsks; ++i) {
    const auto request = ntptest::client_request(100 + static_cast<std::uint64_t>(i));
    std::array<std::uint8_t, 48> reply{};
    answered += client.send(request.data(), 48) && client.receive(reply.data(), 48, 200) == 48 &&
                std::memcmp(reply.data() + 24, request.data() + 40, 8) == 0;
  }
  EXPECT_EQ(answered, kAsks) << "loopback client";

  struct Row {
    const char* name;
    std::string from, to;
    LinkTap* tap;
    std::string before;  // a command run before it asks
  };
  const Row rows[] = {
      {"resolved neighbour", host(flood, 200), flood.server, &near_end, ""},
      {"routed by its source through a known gateway", host(flood, 5), flood.policy_server,
       &gateway_end, ""},
      // As a host that comes up on the link asks for the server's address
      // before its first request, and so makes itself known.
      {"a neighbour new during the attack", host(flood, 250), flood.server, &near_end,
       "ip neigh add " + host(flood, 250) + " lladdr 02:00:00:00:00:fa dev " + flood.device +
           " nud stale"},
  };
  for (const Row& row : rows) {
    if (!row.before.empty()) {
      ASSERT_EQ(std::system(row.before.c_str()), 0) << row.before;
    }
    row.tap->discard();
    for (int i = 0; i < kAsks; ++i) ASSERT_TRUE(forger.send(row.from, row.to, port));
    EXPECT_EQ(row.tap->replies_to(row.from, port, kAsks, 2000), kAsks) << row.name;
  }
  forging = false;
  more.join();

  // Most of the flood got no reply: its replies would only have waited.
  EXPECT_LT(ntptest::stat("replies"), flood.burst / 2);
  const auto stopping = Clock::now();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(
    SendBuffer, Starve,
    ::testing::Values(
        Flood{"from190AddressesOfASlash24", AF_INET, "ntpt0", "ntpt1", "10.77.0.1", "10.77.", 2,
              190, 30000, "ntpt3", "10.78.0.1", "127.0.0.1"},
        // From 10.76.1.0 on: a new address for every request of the burst.
        Flood{"fromFreshAddressesOfASlash16", AF_INET, "ntpt4", "ntpt5", "10.76.0.1", "10.76.",
              0x100, 65000, 60000, "ntpt3", "10.78.0.1", "127.0.0.1"},
        Flood{"fromFreshIpv6AddressesOfASlash64", AF_INET6, "ntpt6", "ntpt7", "fd00:76::1",
              "fd00:76::", 0x10000, 65000, 60000, "ntpt9", "fd00:78::1", "::1"}),
    [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
