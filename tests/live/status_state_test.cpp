// SPDX-License-Identifier: MIT
// The reports as the running library's own state leaves them: the
// server's counters through real requests, and a sync the sync thread finds
// stale.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "net.h"
#include "ntp.h"
#include "responder.h"

namespace ntpserver {
namespace {

bool wait_for_text(const char* (*report)(), const std::string& part, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::string(report()).find(part) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The server's counters are 32 bits wide: one request after 4294967295
// shows 0 in both.
TEST(StatusCounters, WrapToZeroAfter4294967295) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  g_requests.store(4294967295u);
  g_replies.store(4294967295u);
  EXPECT_NE(std::string(ntp_stats()).find("\"requests\":4294967295,\"replies\":4294967295,"),
            std::string::npos)
      << ntp_stats();
  const auto request = ntptest::client_request(0x0123456789ABCDEFULL);
  std::array<std::uint8_t, 48> reply{};
  EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  // The reply is counted after it left, so it may lag the client a little.
  EXPECT_TRUE(wait_for_text(ntp_stats, "\"requests\":0,\"replies\":0,", 2000)) << ntp_stats();
  EXPECT_EQ(ntp_stop(), 0);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A failed attempt more than ten intervals after the last good sync ends the
// synchronised state; the reports keep the last measurement.
TEST(StatusStale, SyncGoneStaleKeepsTheLastMeasurement) {
  ntptest::Responder up;
  ntptest::UpstreamBehaviour good;
  good.offset_sec = 0.25;
  up.answer_as_upstream(good);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 16), 0);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  // The sync as if it had been made 165 s ago, on every clock alike.
  SyncSnapshot aged = read_sync_state();
  constexpr std::int64_t kAgeSec = 10 * 16 + 5;
  aged.last_sync.sec -= kAgeSec;
  aged.sync_clocks.real.sec -= kAgeSec;
  aged.sync_clocks.steady_ns -= kAgeSec * 1'000'000'000;
  aged.sync_clocks.raw_ns -= kAgeSec * 1'000'000'000;
  ASSERT_TRUE(publish_sync(aged, up_generation()));
  const std::string before = ntp_sync_status();
  const std::string stats_before = ntp_stats();
  ASSERT_NE(before.find("\"synced\":1,"), std::string::npos) << before;

  ntptest::UpstreamBehaviour unusable;
  unusable.stratum = 0;
  up.answer_as_upstream(unusable);
  ASSERT_EQ(ntp_start(ntptest::free_udp_port()), 0) << ntp_last_error();  // syncs at once
  EXPECT_TRUE(wait_for_text(ntp_sync_status, "\"synced\":0,", 3000)) << ntp_sync_status();
  EXPECT_EQ(ntp_stop(), 0);

  std::string expected = replaced(before, "\"synced\":1,", "\"synced\":0,");
  expected = replaced(expected, "\"served_stratum\":2,", "\"served_stratum\":16,");
  expected = replaced(expected, "\"refid\":\"GPS\"", "\"refid\":\"\"");
  // Nothing is served any more, so the report says nothing of it.
  expected = expected.substr(0, expected.find("\"samples\":")) +
             "\"samples\":0,\"root_delay_ms\":0.000,\"root_dispersion_ms\":0.000,"
             "\"dispersion_ppm\":0.000}";
  EXPECT_EQ(ntp_sync_status(), expected);

  // The stats keep the offset too; running, port and the counters moved on
  // with the start and stop, so only the sync fields are compared.
  const std::string stats = ntp_stats();
  const std::string offset_part =
      stats_before.substr(stats_before.find("\"offset_ms\":"));  // offset and upstream
  EXPECT_NE(stats.find("\"synced\":0,\"stratum\":16," + offset_part), std::string::npos)
      << stats << " / " << stats_before;
}

}  // namespace
}  // namespace ntpserver
