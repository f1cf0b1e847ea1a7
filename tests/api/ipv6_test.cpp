// SPDX-License-Identifier: MIT
// The server answers IPv6 clients on the same port as IPv4 ones, by the
// same rules, and a host without IPv6, or with its IPv6 port held by another
// program, is served on IPv4 exactly as before. Each test runs in a private
// network namespace of its own (root), with loopback up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ntpserver.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_field.h"
#include "net.h"
#include "offline.h"
#include "process.h"

namespace {

using ntptest::stat;
using ntptest::wait_for_stat;
using ntptest::UdpSocket;

// A namespace of its own with loopback up, or a reason to skip.
std::string private_network() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (!ntptest::enter_private_network()) return "no network namespace allowed";
  if (std::system("ip link set lo up") != 0) return "cannot bring loopback up (ip from iproute2)";
  return "";
}

using ntptest::free_udp_port_both;

// Sends `bytes` from `client` and then a good request; the first datagram
// back must answer one of the two. Returns the reply to `bytes` (empty when
// only the good one was answered), and fails the test when none came.
std::vector<std::uint8_t> ask(UdpSocket& client, const std::vector<std::uint8_t>& bytes,
                              std::uint64_t good_stamp) {
  const auto good = ntptest::client_request(good_stamp);
  EXPECT_TRUE(client.send(bytes.data(), bytes.size()));
  EXPECT_TRUE(client.send(good.data(), good.size()));
  std::array<std::uint8_t, 128> reply{};
  const int n = client.receive(reply.data(), reply.size(), 2000);
  EXPECT_EQ(n, 48);
  if (n != 48) return {};
  if (std::memcmp(reply.data() + 24, good.data() + 40, 8) == 0) return {};
  std::vector<std::uint8_t> first(reply.begin(), reply.begin() + 48);
  // The good request's reply follows.
  EXPECT_EQ(client.receive(reply.data(), reply.size(), 2000), 48);
  return first;
}

// Every request is answered (or not) on IPv6 as its IPv4 twin is, with the
// same fields; only the times of the exchange differ.
TEST(Ipv6, RequestsAreAnsweredAsTheirIpv4Twins) {
  const std::string skip = private_network();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const int port = free_udp_port_both();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const auto full = ntptest::client_request(0xDEADBEEF01234567ULL);
  const std::vector<std::uint8_t> valid(full.begin(), full.end());
  auto with_first = [&](std::uint8_t first) {
    std::vector<std::uint8_t> v = valid;
    v[0] = first;
    return v;
  };
  std::vector<std::uint8_t> longer = valid;
  longer.resize(68, 0xFF);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool answered;
  };
  const Case cases[] = {
      {"valid", valid, true},
      {"version 3", with_first(0x1B), true},
      {"longer than 48 bytes", longer, true},
      {"47 bytes", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1), false},
      {"mode 4", with_first(0x24), false},
      {"mode 0", with_first(0x20), false},
  };
  UdpSocket v4;
  v4.connect_to("127.0.0.1", port);
  UdpSocket v6(AF_INET6);
  v6.connect_to("::1", port);
  std::uint64_t stamp = 1;
  for (const Case& c : cases) {
    const auto over4 = ask(v4, c.bytes, ++stamp);
    const auto over6 = ask(v6, c.bytes, ++stamp);
    EXPECT_EQ(!over4.empty(), c.answered) << c.name << " over IPv4";
    EXPECT_EQ(!over6.empty(), c.answered) << c.name << " over IPv6";
    if (over4.empty() || over6.empty()) continue;
    // Header, reference time and origin alike; receive and transmit times
    // are each exchange's own.
    EXPECT_TRUE(std::equal(over4.begin(), over4.begin() + 32, over6.begin())) << c.name;
    EXPECT_EQ(0, std::memcmp(over6.data() + 24, c.bytes.data() + 40, 8)) << c.name;
    EXPECT_EQ(over6[0], 0xE4) << c.name;
  }
  EXPECT_EQ(ntp_stop(), 0);
}

// The reply leaves from the address the request was sent to: a client
// connected to that address drops anything from another one.
TEST(Ipv6, ReplyComesFromTheAddressAsked) {
  const std::string skip = private_network();
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (std::system("ip link add ntpd0 type veth peer name ntpd1 && ip link set ntpd0 up && "
                  "ip link set ntpd1 up && "
                  "ip addr add fd00:99::1/64 dev ntpd0 nodad && "
                  "ip addr add fd00:99::2/64 dev ntpd0 nodad && "
                  "ip addr add fe80::99:1/64 dev ntpd0 nodad && "
                  "ip addr add fe80::99:2/64 dev ntpd0 nodad") != 0) {
    GTEST_SKIP() << "cannot make a veth pair (ip from iproute2)";
  }
  const int port = free_udp_port_both();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const unsigned link = if_nametoindex("ntpd0");
  ASSERT_NE(link, 0u);
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    unsigned scope;
  };
  const Case cases[] = {
      {"loopback", "::1", "::1", 0},
      {"the second address of a link", "fd00:99::1", "fd00:99::2", 0},
      {"the second link-local address of a link", "fe80::99:1", "fe80::99:2", link},
  };
  std::uint64_t stamp = 7;
  for (const Case& c : cases) {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_scope_id = c.scope;
    inet_pton(AF_INET6, c.from, &from.sin6_addr);
    sockaddr_in6 to = from;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, c.to, &to.sin6_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << c.name;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c.name;
    const auto request = ntptest::client_request(++stamp);
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), 48) << c.name;
    pollfd p{fd, POLLIN, 0};
    std::array<std::uint8_t, 64> reply{};
    sockaddr_in6 sender{};
    socklen_t length = sizeof sender;
    const bool came = poll(&p, 1, 2000) == 1;
    const ssize_t n = came ? recvfrom(fd, reply.data(), reply.size(), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &length)
                           : -1;
    close(fd);
    ASSERT_EQ(n, 48) << c.name;
    EXPECT_EQ(0, std::memcmp(&sender.sin6_addr, &to.sin6_addr, 16)) << c.name;
    EXPECT_EQ(ntohs(sender.sin6_port), port) << c.name;
    EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8)) << c.name;
  }
  EXPECT_EQ(ntp_stop(), 0);
}

TEST(Ipv6, CountersCountBothFamilies) {
  const std::string skip = private_network();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const int port = free_udp_port_both();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  UdpSocket v4;
  v4.connect_to("127.0.0.1", port);
  UdpSocket v6(AF_INET6);
  v6.connect_to("::1", port);
  const std::array<std::uint8_t, 47> short_request{0x23};
  int replies = 0;
  for (int i = 0; i < 3; ++i) {
    for (UdpSocket* client : {&v4, &v6, &v6}) {
      const auto request = ntptest::client_request(100 + static_cast<std::uint64_t>(replies));
      ASSERT_TRUE(client->send(request.data(), request.size()));
      std::array<std::uint8_t, 48> reply{};
      ASSERT_EQ(client->receive(reply.data(), reply.size(), 2000), 48);
      ++replies;
    }
  }
  ASSERT_TRUE(v6.send(short_request.data(), short_request.size()));
  EXPECT_TRUE(wait_for_stat("requests", replies + 1));
  EXPECT_TRUE(wait_for_stat("replies", replies));
  EXPECT_EQ(ntp_stop(), 0);
}

// Another program on the IPv6 port alone: the start succeeds and serves
// IPv4, and that program keeps its port and its traffic. One that holds the
// port for both families (a dual-stack socket) fails the start as any
// holder of the IPv4 port does.
TEST(Ipv6, PortHeldOnIpv6AloneStillServesIpv4) {
  const std::string skip = private_network();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const int port = free_udp_port_both();
  UdpSocket holder(AF_INET6);
  const int on = 1;
  ASSERT_EQ(setsockopt(holder.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  holder.bind_to("::", port);
  const int fds = ntptest::open_fd_count();

  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  EXPECT_STREQ(ntp_last_error(), "");
  std::array<std::uint8_t, 48> reply{};
  const auto request = ntptest::client_request(5);
  EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  {
    UdpSocket v6(AF_INET6);
    v6.connect_to("::1", port);
    ASSERT_TRUE(v6.send(request.data(), request.size()));
    std::array<std::uint8_t, 64> got{};
    EXPECT_EQ(holder.receive(got.data(), got.size(), 2000), 48) << "the holder keeps its traffic";
  }
  EXPECT_EQ(stat("requests"), 1);
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_EQ(ntptest::open_fd_count(), fds);

  UdpSocket both(AF_INET6);
  const int off = 0;
  ASSERT_EQ(setsockopt(both.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
  both.bind_to("::", 0);
  const int held = both.local_port();
  const int with_both = ntptest::open_fd_count();
  EXPECT_EQ(ntp_start(held), -1);
  EXPECT_EQ(std::string(ntp_last_error()),
            "bind failed on port " + std::to_string(held) +
                ": EADDRINUSE (98) - another program is already listening on this UDP port");
  EXPECT_EQ(ntptest::open_fd_count(), with_both);
}

// IPv6 disabled: the start succeeds and IPv4 is served as before.
TEST(Ipv6, DisabledIpv6StillServesIpv4) {
  const std::string skip = private_network();
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (std::system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                  "net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1") != 0) {
    GTEST_SKIP() << "cannot disable IPv6 in the namespace (sysctl)";
  }
  const int fds = ntptest::open_fd_count();
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  EXPECT_STREQ(ntp_last_error(), "");
  for (std::uint64_t i = 1; i <= 3; ++i) {
    std::array<std::uint8_t, 48> reply{};
    const auto request = ntptest::client_request(i);
    EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  }
  EXPECT_TRUE(wait_for_stat("replies", 3));
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

}  // namespace
