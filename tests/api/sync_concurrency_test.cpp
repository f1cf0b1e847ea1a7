// The server goes on answering, whole and consistent, while the host
// application reconfigures and syncs the upstream and reads every report.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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

struct FloodResult {
  int sent = 0;
  int answered = 0;
  int bad = 0;  // replies that no single sync state could have produced
  std::string first_bad;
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
      if (got != 48) why = "length " + std::to_string(got);
      if (r[0] == 0xE4) {
        if (r[1] != 16 || std::memcmp(&r[12], "ZELM", 4) != 0) why = "unsynchronised mix";
      } else if (r[0] == 0x24) {
        // Either upstream's stratum plus one; either reference ID.
        if (r[1] != 2 && r[1] != 3) why = "stratum " + std::to_string(r[1]);
        if (r[12] != 'A' && r[12] != 'B') why = "reference ID";
      } else {
        why = "first byte " + std::to_string(r[0]);
      }
      // Either upstream's offset, or none.
      const double shift = wire_time(&r[40]) - now;
      if (shift < -3.5 || shift > 2.5) why = "time shifted by " + std::to_string(shift);
      if (std::memcmp(&r[24], "\xC0\xFF\xEE", 3) != 0) why = "origin";
      if (!why.empty() && out->bad++ == 0) out->first_bad = why;
    }
  }
}

TEST(SyncConcurrency, ServerAnswersWhileTheUpstreamChanges) {
  ntptest::Responder a(AF_INET), b(AF_INET6);
  ntptest::UpstreamBehaviour ahead, behind;
  ahead.offset_sec = 2.0;
  ahead.stratum = 2;
  ahead.refid = {'A', 0, 0, 1};
  behind.offset_sec = -3.0;
  behind.stratum = 1;
  behind.refid = {'B', 0, 0, 0};
  a.answer_as_upstream(ahead);
  b.answer_as_upstream(behind);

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
    if (ntp_sync_now() == 0) ++good_syncs;
    check_text(ntp_last_error(), false);
    check_text(ntp_stats(), true);
    check_text(ntp_sync_status(), true);
    ++rounds;
  }
  done = true;
  flooder.join();

  // After the storm the server still answers, now for the last upstream.
  const auto request = ntptest::client_request(1);
  std::array<std::uint8_t, 48> reply{};
  EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  EXPECT_EQ(reply[0], 0x24);
  EXPECT_EQ(ntp_stop(), 0);

  RecordProperty("rounds", rounds);
  RecordProperty("requests_sent", flooded.sent);
  RecordProperty("replies_checked", flooded.answered);
  EXPECT_EQ(good_syncs, rounds);
  EXPECT_EQ(bad_texts, 0) << first_bad_text;
  EXPECT_EQ(flooded.bad, 0) << flooded.first_bad;
  EXPECT_GT(rounds, 20);
  EXPECT_GT(flooded.answered, 1000);
  EXPECT_GT(flooded.answered, flooded.sent / 2);
}

}  // namespace
