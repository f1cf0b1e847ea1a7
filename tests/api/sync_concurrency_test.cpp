// SPDX-License-Identifier: MIT
// The server goes on answering, whole and consistent, while the host
// application reconfigures and syncs the upstream and reads every report.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "json_check.h"
#include "json_field.h"
#include "net.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;

double wire_time(const std::uint8_t* p) {
  auto be32 = [](const std::uint8_t* q) {
    return (std::uint32_t{q[0]} << 24) | (std::uint32_t{q[1]} << 16) |
           (std::uint32_t{q[2]} << 8) | q[3];
  };
  return static_cast<double>(be32(p)) + static_cast<double>(be32(p + 4)) / 4294967296.0;
}

// All that a reply shows of the sync state it was built from.
struct Picture {
  const char* name;
  std::uint8_t first;  // leap indicator, version and mode
  int stratum;
  std::array<std::uint8_t, 4> refid;
  double shift;  // its time minus ours, in seconds
};

// The two upstreams the test switches between, and the only states a reply
// may show: unsynchronised, or synchronised to one upstream, with that
// upstream's stratum plus one, its reference ID and its offset together.
// One upstream's stratum with the other's reference ID or offset would be a
// torn sync state, which readers of the sync state must never see.
const ntptest::UpstreamBehaviour kAhead = {
    .offset_sec = 2.0, .stratum = 2, .refid = {'A', 0, 0, 1}};
const ntptest::UpstreamBehaviour kBehind = {
    .offset_sec = -3.0, .stratum = 1, .refid = {'B', 0, 0, 0}};
const Picture kUnsynchronised = {"unsynchronised", 0xE4, 16, {'Z', 'E', 'L', 'M'}, 0.0};
const Picture kSyncedAhead = {"synchronised to the upstream ahead", 0x24, 3, {'A', 0, 0, 1}, 2.0};
const Picture kSyncedBehind = {"synchronised to the upstream behind", 0x24, 2, {'B', 0, 0, 0},
                               -3.0};
const Picture kPictures[] = {kUnsynchronised, kSyncedAhead, kSyncedBehind};
constexpr std::size_t kPictureCount = sizeof kPictures / sizeof kPictures[0];
// Loopback round trips and the measurement itself stay well inside this.
constexpr double kShiftTolerance = 0.5;

// Whether a 48-byte reply, received at `now`, shows picture `p`.
bool shows(const std::uint8_t* r, double now, const Picture& p) {
  return r[0] == p.first && r[1] == p.stratum && std::memcmp(&r[12], p.refid.data(), 4) == 0 &&
         std::fabs(wire_time(&r[40]) - now - p.shift) <= kShiftTolerance;
}

std::string describe(const std::uint8_t* r, double now) {
  char text[160];
  std::snprintf(text, sizeof text,
                "first byte 0x%02X, stratum %d, reference ID %02X %02X %02X %02X, "
                "time shifted by %.3f s",
                r[0], r[1], r[12], r[13], r[14], r[15], wire_time(&r[40]) - now);
  return text;
}

struct FloodResult {
  int sent = 0;
  int answered = 0;
  int bad = 0;  // replies that no single sync state could have produced
  std::string first_bad;
  std::array<std::atomic<int>, kPictureCount> seen{};  // replies per picture, read as they come
};

// Sends requests in small bursts and checks every reply it gets back.
void flood(int port, const std::atomic<bool>& done, FloodResult* out) {
  ntptest::UdpSocket s;
  s.connect_to("127.0.0.1", port);
  std::uint64_t serial = 0;
  while (!done.load()) {
    for (int i = 0; i < 8; ++i) {
      const auto request = ntptest::client_request(0xC0FFEE0000000000ULL + ++serial);
      if (s.send(request.data(), request.size())) ++out->sent;
    }
    for (int i = 0; i < 8; ++i) {
      std::array<std::uint8_t, 64> r{};
      const int got = s.receive(r.data(), r.size(), 200);
      if (got <= 0) break;
      ++out->answered;
      const double now = ntptest::ntp_now();
      std::string why;
      if (got != 48) {
        why = "length " + std::to_string(got);
      } else {
        std::size_t match = kPictureCount;
        for (std::size_t k = 0; k < kPictureCount && match == kPictureCount; ++k) {
          if (shows(r.data(), now, kPictures[k])) match = k;
        }
        if (match == kPictureCount) {
          why = describe(r.data(), now) + ": no single sync state gives this";
        } else {
          ++out->seen[match];
        }
        if (std::memcmp(&r[24], "\xC0\xFF\xEE", 3) != 0) why = "origin";
      }
      if (!why.empty() && out->bad++ == 0) out->first_bad = why;
    }
  }
}

TEST(SyncConcurrency, ServerAnswersWhileTheUpstreamChanges) {
  ntptest::Responder a(AF_INET), b(AF_INET6);
  a.answer_as_upstream(kAhead);
  b.answer_as_upstream(kBehind);

  // The sync thread starts against one upstream and meets the changes.
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", a.port(), 16), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();

  std::atomic<bool> done{false};
  FloodResult flooded;
  std::thread flooder(flood, port, std::cref(done), &flooded);

  int rounds = 0, good_syncs = 0, bad_texts = 0;
  std::string first_bad_text;
  auto check_text = [&](const std::string& text, bool json) {
    const bool ok = json ? ntptest::json_valid(text)
                         : text.empty() || text.rfind("no reply from ", 0) == 0 ||
                               text.rfind("sync with ", 0) == 0;
    if (!ok && bad_texts++ == 0) first_bad_text = text;
  };
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    const bool use_a = rounds % 2 == 0;
    ntptest::Responder& up = use_a ? a : b;
    EXPECT_EQ(ntp_set_upstream(use_a ? "127.0.0.1" : "::1", up.port(), 16 + rounds % 50), 0);
    check_text(ntp_stats(), true);
    check_text(ntp_sync_status(), true);
    if (ntp_sync_now() == 0) {
      ++good_syncs;
      // Until the flood has checked a reply of this sync's picture, the sync
      // stands until one comes, so that the pairs are checked for both
      // upstreams however little of the machine the flood gets.
      const std::atomic<int>& seen = flooded.seen[use_a ? 1 : 2];
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (seen.load() == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    check_text(ntp_last_error(), false);
    check_text(ntp_stats(), true);
    check_text(ntp_sync_status(), true);
    ++rounds;
  }
  done = true;
  flooder.join();

  // After the storm the server still answers, now for the last upstream.
  const Picture& last = (rounds - 1) % 2 == 0 ? kSyncedAhead : kSyncedBehind;
  const auto request = ntptest::client_request(1);
  std::array<std::uint8_t, 48> reply{};
  EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  EXPECT_TRUE(shows(reply.data(), ntptest::ntp_now(), last))
      << "wanted " << last.name << ", got " << describe(reply.data(), ntptest::ntp_now());
  EXPECT_EQ(ntp_stop(), 0);

  RecordProperty("rounds", rounds);
  RecordProperty("requests_sent", flooded.sent);
  RecordProperty("replies_checked", flooded.answered);
  RecordProperty("replies_unsynchronised", flooded.seen[0].load());
  RecordProperty("replies_synchronised_ahead", flooded.seen[1].load());
  RecordProperty("replies_synchronised_behind", flooded.seen[2].load());
  EXPECT_EQ(good_syncs, rounds);
  EXPECT_EQ(bad_texts, 0) << first_bad_text;
  EXPECT_EQ(flooded.bad, 0) << flooded.first_bad;
  EXPECT_GT(rounds, 20);
  EXPECT_GT(flooded.answered, 1000);
  EXPECT_GT(flooded.answered, flooded.sent / 2);
  // The pairs were checked for both upstreams, not only for one.
  EXPECT_GT(flooded.seen[1].load(), 0);
  EXPECT_GT(flooded.seen[2].load(), 0);
}

}  // namespace
