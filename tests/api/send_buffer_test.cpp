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
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The replies that leave the server on a link for `to`, as the far end of
// that link (`iface`) sees them.
class LinkTap {
 public:
  explicit LinkTap(const char* iface)
      : fd_(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP))) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
  }
  ~LinkTap() {
    if (fd_ >= 0) close(fd_);
  }
  LinkTap(const LinkTap&) = delete;
  LinkTap& operator=(const LinkTap&) = delete;
  bool ok() const { return ok_; }

  // Waits up to timeout_ms for `want` NTP replies from the server's port to
  // `to` (host order); returns how many came.
  int replies_to(std::uint32_t to, int port, int want, int timeout_ms) {
    int seen = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen < want && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t f[128];
      const ssize_t n = recv(fd_, f, sizeof f, 0);
      if (n != 20 + 8 + 48) continue;
      iphdr ip{};
      udphdr udp{};
      std::memcpy(&ip, f, sizeof ip);
      std::memcpy(&udp, f + 20, sizeof udp);
      if (ip.protocol == IPPROTO_UDP && ntohl(ip.daddr) == to && ntohs(udp.source) == port &&
          (f[28] & 7) == 4) {
        ++seen;
      }
    }
    return seen;
  }

 private:
  int fd_;
  bool ok_ = false;
};

constexpr std::uint32_t kServer = 0x0A4D0001u;      // 10.77.0.1 on ntpt0
constexpr std::uint32_t kResolved = 0x0A4D00C8u;    // 10.77.0.200, a permanent neighbour
constexpr std::uint32_t kUnresolved = 0x0A4D0005u;  // 10.77.0.5, one of the flood's
constexpr std::uint32_t kPolicyServer = 0x0A4E0001u;  // 10.78.0.1 on ntpt2

// Two links. On ntpt0 (10.77.0.0/24) nothing answers, and resolution takes
// 30 s, longer than the test, except for one neighbour entered by hand. On
// ntpt2 (10.78.0.0/24) a rule sends whatever leaves from 10.78.0.1 to
// 10.77.0.0/24 through a gateway whose address is known: the same
// destination resolves or not depending on the reply's source.
bool make_links() {
  return ntptest::make_unanswering_link(true) &&
         std::system(
             "ip neigh add 10.77.0.200 lladdr 02:00:00:00:00:c8 dev ntpt0 nud permanent && "
             "ip link add ntpt2 type veth peer name ntpt3 && "
             "ip addr add 10.78.0.1/24 dev ntpt2 && ip link set ntpt2 up && "
             "ip link set ntpt3 up && "
             "ip neigh add 10.78.0.254 lladdr 02:00:00:00:00:fe dev ntpt2 nud permanent && "
             "ip route add 10.77.0.0/24 via 10.78.0.254 dev ntpt2 onlink table 100 && "
             "ip rule add from 10.78.0.1 lookup 100") == 0;
}

// Once replies that wait for resolution fill part of the send buffer, the
// server holds back the replies to neighbours that do not resolve, and only
// those: a loopback client, a neighbour whose address is known, and a
// destination that a policy rule routes through a known gateway are all
// still answered while the waiting replies stay queued.
TEST(SendBuffer, UnresolvedNeighboursCannotStarveTheOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  if (!make_links()) GTEST_SKIP() << "cannot make the links (ip from iproute2)";
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  LinkTap near_end("ntpt1");
  LinkTap gateway_end("ntpt3");
  ASSERT_TRUE(near_end.ok() && gateway_end.ok());
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);

  // Far more replies than the send buffer holds, to 190 addresses.
  constexpr int kForged = 30000;
  for (int i = 0; i < kForged; ++i) {
    ASSERT_TRUE(ntptest::send_forged(raw, forged_request(2 + i % 190, port)));
  }
  const auto flooded = Clock::now();
  while (stat_requests() < kForged && Clock::now() - flooded < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stat_requests(), kForged);

  constexpr int kAsks = 20;
  int answered = 0;
  for (int i = 0; i < kAsks; ++i) {
    std::array<std::uint8_t, 48> reply{};
    answered += ntptest::exchange(port, ntptest::client_request(100 + i).data(), 48, &reply, 200) ==
                48;
  }
  EXPECT_EQ(answered, kAsks) << "loopback client";

  for (int i = 0; i < kAsks; ++i) {
    ASSERT_TRUE(ntptest::send_forged(raw, ntptest::forged_request(kResolved, kServer, port)));
  }
  EXPECT_EQ(near_end.replies_to(kResolved, port, kAsks, 2000), kAsks) << "resolved neighbour";

  for (int i = 0; i < kAsks; ++i) {
    ASSERT_TRUE(
        ntptest::send_forged(raw, ntptest::forged_request(kUnresolved, kPolicyServer, port)));
  }
  EXPECT_EQ(gateway_end.replies_to(kUnresolved, port, kAsks, 2000), kAsks)
      << "routed by its source through a known gateway";
  close(raw);

  // Most of the flood got no reply: its replies would only have waited.
  EXPECT_LT(ntptest::stat("replies"), kForged / 2);
  const auto stopping = Clock::now();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::milliseconds(500));
}

}  // namespace
