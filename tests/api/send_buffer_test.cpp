// Replies that cannot leave: requests forged from unused addresses of the
// server's own subnet leave their replies waiting for address resolution,
// which fills the server's send buffer. The server must never sleep in a
// send: it drops what does not fit, goes on reading everyone else's
// requests, answers again as soon as there is room, and stops at once.
//
// A private network namespace holds the subnet: a veth pair whose far end
// has no address, so resolution never succeeds (it gives up after about 3 s).
// The forged requests are written with a raw socket, which needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <ntpserver.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "json_field.h"
#include "net.h"
#include "offline.h"

namespace {

using Clock = std::chrono::steady_clock;

long long stat_requests() { return ntptest::stat("requests"); }

bool make_subnet() {
  return std::system(
             "ip link set lo up && ip link add ntpt0 type veth peer name ntpt1 && "
             "ip addr add 10.77.0.1/24 dev ntpt0 && ip link set ntpt0 up && "
             "ip link set ntpt1 up") == 0;
}

// A client request to 10.77.0.1:port that claims to come from 10.77.0.`host`.
std::array<std::uint8_t, 20 + 8 + 48> forged_request(int host, int port) {
  std::array<std::uint8_t, 20 + 8 + 48> p{};
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(p.size()));
  ip.saddr = htonl(0x0A4D0000u | static_cast<std::uint32_t>(host));
  ip.daddr = htonl(0x0A4D0001u);
  udphdr udp{};
  udp.source = htons(static_cast<std::uint16_t>(40000 + host));
  udp.dest = htons(static_cast<std::uint16_t>(port));
  udp.len = htons(8 + 48);
  std::memcpy(p.data(), &ip, sizeof ip);
  std::memcpy(p.data() + 20, &udp, sizeof udp);
  p[28] = 0x23;
  return p;
}

TEST(SendBuffer, RepliesThatCannotLeaveNeverHoldUpTheServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  if (!make_subnet()) GTEST_SKIP() << "cannot make a veth pair (ip from iproute2)";
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();

  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x0A4D0001u);
  // Far more replies than any send buffer holds, each waiting on one of
  // 250 addresses that never answer.
  constexpr int kForged = 40000;
  for (int i = 0; i < kForged; ++i) {
    const auto p = forged_request(2 + i % 250, port);
    ASSERT_EQ(sendto(raw, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(p.size()));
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
