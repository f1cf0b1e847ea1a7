// SPDX-License-Identifier: MIT
// ntp_query against a responder on loopback that answers as told.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "net.h"
#include "offline.h"
#include "process.h"
#include "responder.h"

namespace {

using ntptest::no_reply;
using ntptest::Responder;
using ntptest::UpstreamBehaviour;

constexpr const char* kBadParams = "bad params - need a host and a packet buffer of at least 48 bytes";

// Leaves a known, unrelated message behind, so that a call that should
// write or clear the text is seen doing it.
void put_old_error() {
  ASSERT_EQ(ntp_stop(), -7);
  ASSERT_STREQ(ntp_last_error(), "server is not running - nothing to stop");
}

double wire_time(const std::uint8_t* p) {
  const std::uint32_t sec = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | p[3];
  const std::uint32_t frac = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
                             (std::uint32_t{p[6]} << 8) | p[7];
  return static_cast<double>(sec) + static_cast<double>(frac) / 4294967296.0;
}

TEST(Query, ArgumentsAreCheckedInOrder) {
  Responder up;  // answers, so a case that wrongly passes the checks is seen
  const int fds = ntptest::open_fd_count();
  struct Case {
    const char* host;
    int port;
    bool buffer;
    int length;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, up.port(), true, 48, kBadParams},
      {"", up.port(), true, 48, kBadParams},
      {"127.0.0.1", up.port(), false, 48, kBadParams},
      {"127.0.0.1", up.port(), true, 47, kBadParams},
      {"127.0.0.1", up.port(), true, 0, kBadParams},
      {"127.0.0.1", up.port(), true, -48, kBadParams},
      // The parameter test comes before the port test.
      {nullptr, 0, true, 48, kBadParams},
      {nullptr, 65536, true, 48, kBadParams},
      {"", -1, false, 47, kBadParams},
      // 48 bytes pass the first test; port 0 has no default here.
      {"127.0.0.1", 0, true, 48, "bad port 0 - must be between 1 and 65535"},
      {"127.0.0.1", 65536, true, 48, "bad port 65536 - must be between 1 and 65535"},
      {"127.0.0.1", -1, true, 48, "bad port -1 - must be between 1 and 65535"},
      {"no-such-host.invalid", 0, true, 48, "bad port 0 - must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + " port " + std::to_string(c.port) +
                 " length " + std::to_string(c.length));
    put_old_error();
    unsigned char packet[64];
    std::memset(packet, 0xA5, sizeof packet);
    EXPECT_EQ(ntp_query(c.host, c.port, c.buffer ? packet : nullptr, c.length), -1);
    EXPECT_EQ(ntp_last_error(), c.message);
    // Nothing is written before the request is built.
    for (unsigned char b : packet) ASSERT_EQ(b, 0xA5);
  }
  EXPECT_EQ(up.request_count(), 0);
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

TEST(Query, NameThatDoesNotResolve) {
  // Offline, so the lookup fails here instead of asking a DNS server.
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  const int fds = ntptest::open_fd_count();
  unsigned char packet[48] = {};
  EXPECT_EQ(ntp_query("no-such-host.invalid", 123, packet, 48), -1);
  EXPECT_STREQ(ntp_last_error(),
               "cannot resolve host \"no-such-host.invalid\" - check the name and your DNS/network");
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

TEST(Query, SilentServerGivesNoReplyAfterFiveSeconds) {
  Responder up;
  up.stay_silent();
  const int fds = ntptest::open_fd_count();
  unsigned char packet[48] = {};
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ntp_query("127.0.0.1", up.port(), packet, 48), -1);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", up.port()));
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 7.0);
  EXPECT_EQ(up.request_count(), 1);  // one request, no retry
  EXPECT_EQ(packet[0], 0x23);        // the buffer still holds the request
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

TEST(Query, ShortOrRefusedReplyGivesNoReplyAtOnce) {
  Responder up;
  up.answer_short(47);
  const ntptest::RefusedPort refused;
  const int fds = ntptest::open_fd_count();
  for (int port : {up.port(), refused.port()}) {
    SCOPED_TRACE(port);
    unsigned char packet[48] = {};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ntp_query("127.0.0.1", port, packet, 48), -1);
    EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", port));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  }
  EXPECT_EQ(up.request_count(), 1);
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

TEST(Query, ReplyIsHandedBackRawOverIpv4AndIpv6) {
  std::vector<std::uint8_t> reply(48);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(0x80 + 3 * i);
  std::vector<std::uint8_t> longer = reply;
  longer.insert(longer.end(), 12, 0x11);  // only the first 48 bytes count
  for (int family : {AF_INET, AF_INET6}) {
    for (const auto* sent : {&reply, &longer}) {
      SCOPED_TRACE((family == AF_INET6 ? "IPv6, " : "IPv4, ") + std::to_string(sent->size()));
      Responder up(family);
      up.answer_with(*sent);
      const int fds = ntptest::open_fd_count();
      put_old_error();
      unsigned char packet[64];
      std::memset(packet, 0xA5, sizeof packet);
      EXPECT_EQ(ntp_query(up.address().c_str(), up.port(), packet, sizeof packet), 48);
      EXPECT_STREQ(ntp_last_error(), "");
      EXPECT_EQ(std::memcmp(packet, reply.data(), 48), 0);
      for (std::size_t i = 48; i < sizeof packet; ++i) EXPECT_EQ(packet[i], 0xA5) << i;
      EXPECT_EQ(ntptest::open_fd_count(), fds);
    }
  }
}

TEST(Query, RequestCarriesOnlyTheTransmitTime) {
  Responder up;
  unsigned char packet[48] = {};
  const double before = ntptest::ntp_now();
  ASSERT_EQ(ntp_query("127.0.0.1", up.port(), packet, 48), 48) << ntp_last_error();
  const double after = ntptest::ntp_now();
  ASSERT_EQ(up.request_count(), 1);
  EXPECT_EQ(up.request_lengths()[0], 48);
  const auto request = up.requests()[0];
  EXPECT_EQ(request[0], 0x23);  // LI 0, version 4, client
  for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << "byte " << i;
  // The wire carries only the low 32 bits of the seconds.
  const double era = 4294967296.0 * static_cast<double>(static_cast<std::uint64_t>(before) >> 32);
  const double sent = wire_time(&request[40]) + era;
  EXPECT_GE(sent, before - 0.001);
  EXPECT_LE(sent, after + 0.001);
  // The responder echoes it, and the raw reply reaches the caller.
  EXPECT_EQ(std::memcmp(packet + 24, &request[40], 8), 0);
}

TEST(Query, UnusableRepliesStillCountAsSuccess) {
  struct Case {
    const char* name;
    UpstreamBehaviour b;
  };
  UpstreamBehaviour client_mode, control_mode, kiss, unsynced, alarm, foreign;
  client_mode.mode = 3;
  control_mode.mode = 6;
  kiss.stratum = 0;
  unsynced.stratum = 16;
  alarm.leap = 3;
  foreign.echo_origin = false;
  const Case cases[] = {{"mode 3", client_mode}, {"mode 6", control_mode},
                        {"stratum 0", kiss},     {"stratum 16", unsynced},
                        {"leap 3", alarm},       {"origin not echoed", foreign}};
  Responder up;
  const int fds = ntptest::open_fd_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.answer_as_upstream(c.b);
    put_old_error();
    unsigned char packet[48] = {};
    EXPECT_EQ(ntp_query("127.0.0.1", up.port(), packet, 48), 48);
    EXPECT_STREQ(ntp_last_error(), "");
    EXPECT_EQ(packet[0] & 7, c.b.mode);
    EXPECT_EQ(packet[0] >> 6, c.b.leap);
    EXPECT_EQ(packet[1], c.b.stratum);
  }
  EXPECT_EQ(ntptest::open_fd_count(), fds);
}

}  // namespace
