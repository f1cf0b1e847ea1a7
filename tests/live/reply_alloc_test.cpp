// SPDX-License-Identifier: MIT
// The server thread allocates nothing while it answers real traffic: a
// window in which only the reply path runs must leave the count of the
// process's allocations (support/alloc_count.h) where it was.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "alloc_count.h"
#include "forged.h"
#include "net.h"
#include "offline.h"
#include "ntp.h"
#include "ntpserver.h"
#include "packet.h"
#include "timestamp.h"

namespace {

using ntptest::allocations;

// One request datagram of the traffic below: its bytes, and whether the
// server must answer it.
struct Datagram {
  std::uint8_t bytes[60];
  std::size_t length;
  bool answered;
};

// The server counts a reply after its send returns, which may be after the
// client already has it: waits (boundedly) for the counter to catch up.
std::uint32_t replies_reaching(std::uint32_t wanted) {
  for (int i = 0; i < 1000 && ntpserver::g_replies.load() < wanted; ++i) usleep(1000);
  return ntpserver::g_replies.load();
}

TEST(ReplyAllocation, ServerThreadAnswersTrafficWithoutAllocating) {
  const int port = ntptest::free_udp_port_both();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ntptest::UdpSocket client;
  client.connect_to("127.0.0.1", port);
  // Every other round over IPv6, where loopback has it.
  ntptest::UdpSocket client6(AF_INET6);
  bool ipv6 = true;
  try {
    client6.connect_to("::1", port);
  } catch (const std::exception&) {
    ipv6 = false;
  }

  // The first exchanges are outside the window: whatever the thread or the
  // C library sets up on first use is not the reply path.
  const auto hello = ntptest::client_request(1);
  std::array<std::uint8_t, 48> first{};
  ASSERT_EQ(ntptest::exchange(port, hello.data(), hello.size(), &first), 48);
  if (ipv6) {
    ASSERT_TRUE(client6.send(hello.data(), hello.size()));
    ASSERT_EQ(client6.receive(first.data(), first.size(), 2000), 48);
  }

  // A batch mixes what the loop must answer with what it must drop: a short
  // datagram, a server-mode one, an empty one (not even counted), and one
  // longer than 48 bytes (answered from its first 48).
  constexpr unsigned kBatch = 64;
  constexpr int kRounds = 40;
  static Datagram batch[kBatch];
  unsigned answered_per_batch = 0, counted_per_batch = 0;
  for (unsigned i = 0; i < kBatch; ++i) {
    Datagram& d = batch[i];
    std::memset(d.bytes, 0, sizeof d.bytes);
    d.bytes[0] = ntpserver::kByteClientRequest;
    d.length = 48;
    d.answered = true;
    switch (i % 8) {
      case 1: d.length = 47; d.answered = false; break;
      case 2: d.bytes[0] = 0x24; d.answered = false; break;  // mode 4
      case 3: d.length = 0; d.answered = false; break;
      case 4: d.length = 60; break;
      default: break;
    }
    if (d.answered) ++answered_per_batch;
    if (d.length > 0) ++counted_per_batch;
  }
  static iovec iov[kBatch];
  static mmsghdr out[kBatch];
  static std::uint8_t replies[kBatch][64];
  std::uint64_t received = 0, bad = 0, send_failures = 0, timeouts = 0;

  const std::uint32_t requests_before = ntpserver::g_requests.load();
  const std::uint32_t replies_before = replies_reaching(ipv6 ? 2 : 1);
  const std::uint64_t start = allocations();
  for (int round = 0; round < kRounds; ++round) {
    const ntptest::UdpSocket& from = ipv6 && round % 2 == 1 ? client6 : client;
    for (unsigned i = 0; i < kBatch; ++i) {
      // The transmit timestamp names the datagram, so each reply's origin
      // can be checked against the request it answers.
      const std::uint64_t tag = (std::uint64_t{0xC0DE0000u} + static_cast<unsigned>(round)) << 32 | i;
      for (int b = 0; b < 8; ++b) batch[i].bytes[40 + b] = static_cast<std::uint8_t>(tag >> (56 - 8 * b));
      iov[i] = {batch[i].bytes, batch[i].length};
      std::memset(&out[i], 0, sizeof out[i]);
      out[i].msg_hdr.msg_iov = &iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    if (sendmmsg(from.fd(), out, kBatch, 0) != static_cast<int>(kBatch)) ++send_failures;
    for (unsigned got = 0; got < answered_per_batch;) {
      pollfd pfd{from.fd(), POLLIN, 0};
      if (poll(&pfd, 1, 2000) <= 0) {
        ++timeouts;
        break;
      }
      std::uint8_t* r = replies[got];
      const ssize_t n = recv(from.fd(), r, sizeof replies[got], 0);
      ++got;
      ++received;
      const unsigned index = static_cast<unsigned>(r[31]) | (static_cast<unsigned>(r[30]) << 8);
      if (n != 48 || (r[0] & 7) != 4 || index >= kBatch || !batch[index].answered ||
          std::memcmp(r + 24, batch[index].bytes + 40, 8) != 0) {
        ++bad;
      }
    }
  }
  const std::uint64_t spent = allocations() - start;
  const std::uint32_t requests = ntpserver::g_requests.load() - requests_before;
  const std::uint32_t answered =
      replies_reaching(replies_before + answered_per_batch * kRounds) - replies_before;
  ASSERT_EQ(ntp_stop(), 0);

  EXPECT_EQ(spent, 0u) << "allocations while answering " << received << " requests";
  EXPECT_EQ(send_failures, 0u);
  EXPECT_EQ(timeouts, 0u);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(received, std::uint64_t{answered_per_batch} * kRounds);
  EXPECT_EQ(requests, counted_per_batch * kRounds);
  EXPECT_EQ(answered, answered_per_batch * kRounds);
}

// Under send-buffer pressure the server looks up each new destination's
// neighbour, and holds back what would only wait: neither the look-ups nor
// the table they fill allocate. Requests forged from a link where nothing
// answers (inside a private network namespace; raw sockets need root) fill
// the buffer first, outside the window; inside it, more of them come from
// the same addresses and from new ones, among loopback requests.
TEST(ReplyAllocation, HoldingBackUnresolvedNeighboursAllocatesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  if (!ntptest::make_unanswering_link(true)) GTEST_SKIP() << "cannot make a veth pair";
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  ntptest::UdpSocket client;
  client.connect_to("127.0.0.1", port);
  const auto forge = [&](int count, int first_host, int hosts) {
    for (int i = 0; i < count; ++i) {
      const auto from = 0x0A4D0000u + static_cast<std::uint32_t>(first_host + i % hosts);
      if (!ntptest::send_forged(raw, ntptest::forged_request(from, 0x0A4D0001u, port))) {
        return false;
      }
    }
    return true;
  };
  const auto settled = [](std::uint32_t requests) {
    for (int i = 0; i < 10000 && ntpserver::g_requests.load() < requests; ++i) usleep(1000);
    return ntpserver::g_requests.load() == requests;
  };
  ASSERT_TRUE(forge(20000, 2, 100));
  ASSERT_TRUE(settled(20000));
  std::array<std::uint8_t, 48> reply{};
  ASSERT_EQ(ntptest::exchange(port, ntptest::client_request(1).data(), 48, &reply), 48);
  const std::uint32_t replies_before = ntpserver::g_replies.load();

  const std::uint64_t start = allocations();
  bool forged = true;
  int answered = 0;
  for (int round = 0; round < 20 && forged; ++round) {
    forged = forge(500, 2 + 5 * round, 150);  // reaches addresses not seen yet
    const auto request = ntptest::client_request(100 + static_cast<std::uint64_t>(round));
    answered += client.send(request.data(), 48) && client.receive(reply.data(), 48, 1000) == 48;
  }
  const bool all_counted = settled(20001 + 20 * 501);
  const std::uint64_t spent = allocations() - start;
  const std::uint32_t replies = ntpserver::g_replies.load() - replies_before;
  close(raw);
  ASSERT_EQ(ntp_stop(), 0);

  EXPECT_TRUE(forged && all_counted);
  EXPECT_EQ(spent, 0u);
  EXPECT_EQ(answered, 20);
  EXPECT_LT(replies, 20u * 501 / 2) << "the forged requests were answered: no pressure";
}

}  // namespace
