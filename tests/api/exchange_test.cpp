// SPDX-License-Identifier: MIT
// Real SNTP exchanges with the running server over loopback UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fd_filler.h"
#include "json_field.h"
#include "net.h"
#include "ntpserver.h"
#include "timestamp.h"

namespace {

using ntpserver::NtpTime;
using ntptest::UdpSocket;

double clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntpserver::ntp_to_real(
      ntpserver::ntp_from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)));
}

// Wire seconds are within era 0 until 2036, as are the readings here.
double wire_real(const std::uint8_t* reply, std::size_t offset) {
  return ntpserver::timestamp_real(reply + offset);
}

using ntptest::stat;
using ntptest::wait_for_stat;

// Distinct bytes, unlike any clock value, so only a byte-for-byte copy fits.
constexpr std::uint64_t kTransmit = 0xDEADBEEF01234567ULL;

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ntptest::free_udp_port();
    start_before_ = clock_now();
    ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
    start_after_ = clock_now();
  }
  void TearDown() override {
    if (ntp_status() != 0) {
      EXPECT_EQ(ntp_stop(), 0);
    }
  }

  int port_ = 0;
  double start_before_ = 0;
  double start_after_ = 0;
};

TEST_F(Exchange, UnsynchronisedReplyFields) {
  UdpSocket client;
  client.connect_to("127.0.0.1", port_);
  const auto request = ntptest::client_request(kTransmit);
  std::array<std::uint8_t, 128> reply{};
  const double t1 = clock_now();
  ASSERT_TRUE(client.send(request.data(), request.size()));
  ASSERT_EQ(client.receive(reply.data(), reply.size(), 2000), 48);
  const double t4 = clock_now();

  EXPECT_EQ(reply[0], 0xE4);
  EXPECT_EQ(reply[1], 16);
  EXPECT_EQ(reply[2], 6);
  EXPECT_EQ(reply[3], 0xEC);
  for (int i = 4; i < 12; ++i) EXPECT_EQ(reply[i], 0) << "root delay/dispersion byte " << i;
  EXPECT_EQ(0, std::memcmp(reply.data() + 12, "ZELM", 4));
  const double reference = wire_real(reply.data(), 16);
  EXPECT_GE(reference, start_before_);
  EXPECT_LE(reference, start_after_);
  EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8));
  // The request's arrival, then the reply's departure, both inside the
  // client's round trip.
  const double receive = wire_real(reply.data(), 32);
  const double transmit = wire_real(reply.data(), 40);
  EXPECT_GE(receive, t1 - 0.001);
  EXPECT_LE(receive, transmit);
  EXPECT_LE(transmit, t4 + 0.001);

  EXPECT_EQ(stat("requests"), 1);
  EXPECT_TRUE(wait_for_stat("replies", 1));
}

TEST_F(Exchange, VersionThreeRequestGetsVersionFourReplyWithOriginCopied) {
  const auto request = ntptest::client_request(kTransmit, 3);
  ASSERT_EQ(request[0], 0x1B);
  std::array<std::uint8_t, 48> reply{};
  ASSERT_EQ(ntptest::exchange(port_, request.data(), request.size(), &reply), 48);
  EXPECT_EQ(reply[0], 0xE4) << "LI 3, version 4, mode 4";
  EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8));
}

// A longer datagram is read as its first 48 bytes, and the reply is never
// longer than that.
TEST_F(Exchange, LongerRequestIsAnsweredWith48Bytes) {
  std::array<std::uint8_t, 68> request{};
  const auto head = ntptest::client_request(kTransmit);
  std::copy(head.begin(), head.end(), request.begin());
  std::fill(request.begin() + 48, request.end(), 0xFF);
  UdpSocket client;
  client.connect_to("127.0.0.1", port_);
  ASSERT_TRUE(client.send(request.data(), request.size()));
  std::array<std::uint8_t, 128> reply{};
  ASSERT_EQ(client.receive(reply.data(), reply.size(), 2000), 48);
  EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8));
}

// Each unanswerable datagram is followed by a good request from the same
// socket: its reply must be the next thing that arrives, so an answer to the
// bad one would be caught at once, without waiting for a time-out.
TEST_F(Exchange, UnanswerableDatagramsAreCountedButNotAnswered) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int counted;
  };
  const auto full = ntptest::client_request(kTransmit);
  auto with_first = [&](std::uint8_t first) {
    std::vector<std::uint8_t> v(full.begin(), full.end());
    v[0] = first;
    return v;
  };
  const Case cases[] = {
      {"47-byte client request", std::vector<std::uint8_t>(full.begin(), full.end() - 1), 1},
      {"48-byte mode 4 (a server's reply)", with_first(0x24), 1},
      {"48-byte unsynchronised server reply", with_first(0xE4), 1},
      {"48-byte mode 5 (broadcast)", with_first(0x25), 1},
      {"48-byte mode 0", with_first(0x20), 1},
      {"1 byte", {0x23}, 1},
      {"empty datagram", {}, 0},
  };
  UdpSocket client;
  client.connect_to("127.0.0.1", port_);
  long long requests = 0;
  long long replies = 0;
  std::uint64_t stamp = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(c.bytes.data(), c.bytes.size())) << c.name;
    const auto good = ntptest::client_request(++stamp);
    ASSERT_TRUE(client.send(good.data(), good.size())) << c.name;
    std::array<std::uint8_t, 128> reply{};
    ASSERT_EQ(client.receive(reply.data(), reply.size(), 2000), 48) << c.name;
    EXPECT_EQ(0, std::memcmp(reply.data() + 24, good.data() + 40, 8))
        << c.name << ": the first datagram back must answer the good request";
    requests += c.counted + 1;
    replies += 1;
    EXPECT_TRUE(wait_for_stat("replies", replies)) << c.name;
    EXPECT_EQ(stat("requests"), requests) << c.name;
  }
  std::array<std::uint8_t, 128> extra{};
  EXPECT_EQ(client.receive(extra.data(), extra.size(), 200), -1) << "an unexpected reply";
}

// Replies leave from the address the request was sent to: a client
// connected to 127.0.0.2 drops anything coming from 127.0.0.1.
TEST_F(Exchange, ReplyComesFromTheAddressAsked) {
  UdpSocket client;
  client.bind_to("127.0.0.1", 0);
  client.connect_to("127.0.0.2", port_);
  const auto request = ntptest::client_request(kTransmit);
  ASSERT_TRUE(client.send(request.data(), request.size()));
  std::array<std::uint8_t, 48> reply{};
  sockaddr_storage from{};
  ASSERT_EQ(client.receive(reply.data(), reply.size(), 2000, &from), 48);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0x7F000002u);
  EXPECT_EQ(ntohs(in->sin_port), port_);
  EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8));

  // The plain address still works alongside.
  std::array<std::uint8_t, 48> plain{};
  EXPECT_EQ(ntptest::exchange(port_, request.data(), request.size(), &plain), 48);
}

// The readiness wait must work for any descriptor number: a fixed-size
// descriptor set stops at 1023.
TEST(HighDescriptor, ServerAnswersWithSocketAbove1023) {
  const int port = ntptest::free_udp_port();
  ntptest::FdFiller filler(1023);
  if (!filler.ok()) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE above 1024";
  const std::vector<int> before = ntptest::socket_fds();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  std::vector<int> added;
  for (const int fd : ntptest::socket_fds()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) added.push_back(fd);
  }
  ASSERT_FALSE(added.empty());
  EXPECT_TRUE(std::all_of(added.begin(), added.end(), [](int fd) { return fd > 1023; }));

  for (std::uint64_t stamp = 1; stamp <= 3; ++stamp) {
    const auto request = ntptest::client_request(stamp << 32);
    std::array<std::uint8_t, 48> reply{};
    ASSERT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
    EXPECT_EQ(0, std::memcmp(reply.data() + 24, request.data() + 40, 8));
  }
  EXPECT_EQ(ntp_stop(), 0);
}

}  // namespace
