// SPDX-License-Identifier: MIT
// The stale rule of the sync thread against a sync stored while its failed
// attempt was under way. A synchronised picture ten intervals old is written
// through the state module before the server starts: through the exported
// functions alone it would take 160 s of real time to come about.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <chrono>
#include <string>
#include <thread>

#include "clock.h"
#include "json_field.h"
#include "expected_messages.h"
#include "net.h"
#include "ntp.h"
#include "responder.h"

namespace ntpserver {
namespace {

using ntptest::json_number;

constexpr int kInterval = 16;  // the shortest: stale ten intervals, 160 s, after a sync

// A good sync of that long ago, as the library would hold it if every
// attempt since had failed. Its clocks are the three clocks read now, each
// less that age, so that the clock check sees a clock that simply ran on.
void store_stale_sync() {
  constexpr std::int64_t kAge = 11 * kInterval;
  constexpr std::int64_t kAgeNs = kAge * 1'000'000'000;
  const ClockReading now = read_clocks();
  SyncSnapshot s;
  s.synced = true;
  s.up_stratum = 2;
  s.offset_frac = kFixedOneSecond / 8;
  s.sync_clocks = ClockReading{ntp_shift(now.real, -kAge * kFixedOneSecond), now.steady_ns - kAgeNs,
                               now.raw_ns - kAgeNs, now.width_ns};
  s.last_sync = s.sync_clocks.real;
  ASSERT_TRUE(publish_sync(s, up_generation()));
}

// Every case: the sync thread's first attempt, which begins as the server
// starts with that picture and gets no reply, so that it fails 5 s after its
// send, unless a stop ends it first.
class SyncRace : public ::testing::Test {
 protected:
  void SetUp() override {
    ntptest::UpstreamBehaviour good;
    good.stratum = 3;
    up.answer_as_upstream(good);
    up.ignore_next(1);
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), kInterval), 0);
    ASSERT_NO_FATAL_FAILURE(store_stale_sync());
    ASSERT_EQ(json_number(ntp_sync_status(), "synced"), 1) << ntp_sync_status();
    ASSERT_EQ(ntp_start(ntptest::free_udp_port()), 0) << ntp_last_error();
    ASSERT_TRUE(up.wait_for_requests(1, 2000));  // the attempt has read the picture
  }

  // The attempt's own failure, once its 5 s are out, is the last-error
  // text; the stale rule has been applied before it is written.
  static bool attempt_failed() {
    return std::string(ntp_last_error()).rfind("no reply from 127.0.0.1:", 0) == 0;
  }

  void stop_after_the_attempt() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!attempt_failed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(attempt_failed()) << ntp_last_error();
    EXPECT_EQ(ntp_stop(), 0);
    EXPECT_EQ(ntp_last_error(), ntptest::no_reply("127.0.0.1", up.port()));
    EXPECT_EQ(up.request_count(), requests_expected);
  }

  ntptest::Responder up;
  int requests_expected = 1;
};

// The picture the attempt began with is stale, and nothing replaced it.
TEST_F(SyncRace, AFailedAttemptWithdrawsAStaleSync) {
  stop_after_the_attempt();
  const std::string s = ntp_sync_status();
  EXPECT_EQ(json_number(s, "synced"), 0) << s;
  EXPECT_EQ(json_number(s, "served_stratum"), 16) << s;
}

// An on-demand sync succeeds while the attempt waits. The attempt found its
// own picture stale, but a store of the withdrawn picture would end a sync
// newer than the attempt itself.
TEST_F(SyncRace, AFailedAttemptNeverClearsASyncNewerThanItself) {
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  requests_expected = 2;
  stop_after_the_attempt();
  const std::string s = ntp_sync_status();
  EXPECT_EQ(json_number(s, "synced"), 1) << s;
  EXPECT_EQ(json_number(s, "upstream_stratum"), 3) << s;
}

// A stop ends the attempt while it waits: cut short, it is no failure of
// the upstream. The stale picture stays as it was, and so does the
// last-error text.
TEST_F(SyncRace, AnAttemptThatAStopEndsWithdrawsNothing) {
  set_error_fixed("an earlier failure");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_STREQ(ntp_last_error(), "an earlier failure");
  EXPECT_EQ(up.request_count(), 1);
  const std::string s = ntp_sync_status();
  EXPECT_EQ(json_number(s, "synced"), 1) << s;
  EXPECT_EQ(json_number(s, "served_stratum"), 3) << s;
}

}  // namespace
}  // namespace ntpserver
