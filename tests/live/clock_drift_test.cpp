// SPDX-License-Identifier: MIT
// A host whose oscillator runs fast or slow, as one that nothing
// disciplines does: the server, its sync thread and a responder upstream
// run for real on loopback while a clock double moves every clock of the
// library alike, the raw oscillator's too. The client and the upstream
// read the system's clock, the truth. Every reply must be honest from the
// first sync on, and once two syncs have measured the oscillator, the
// served time keeps the upstream's rate: the fault, hundreds of ppm over a
// 16 s interval, is milliseconds by the next sync without it.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "clock_double.h"
#include "eventually.h"
#include "json_field.h"
#include "net.h"
#include "responder.h"
#include "served_time.h"
#include "sync_rules.h"
#include "synced_upstream.h"

namespace {

using ntptest::ClockDouble;
using Clock = std::chrono::steady_clock;

constexpr double kUpstreamAhead = 0.25;  // the responder's clock minus the system's
constexpr int kInterval = 16;

// What a client saw while asking every 50 ms.
struct Seen {
  int replies = 0;
  int unsynced = 0;
  int dishonest = 0;
  std::string first_dishonest;
  // Of the synchronised replies: |error| less the client's half round trip,
  // half the root delay (what the last sync's measurement may be off) and
  // what `rate_unsure` leaves unknown over the reply's age.
  double worst = 0;
  // How fast the bound grew over the stretch (s/s), from its first
  // synchronised reply to its last: for a stretch without a sync.
  double growth = 0;
};

class Watcher {
 public:
  explicit Watcher(int port) : port_(port) {}

  // `rate_unsure` (s/s): how far the served rate may be off from what the
  // syncs' own round trips leave unknown.
  Seen watch(int ms, double rate_unsure = 0) {
    Seen w;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    double first_bound = -1;
    auto first_at = Clock::now();
    while (Clock::now() < until) {
      const ntptest::ServedTime s = ntptest::ask_served(port_, kUpstreamAhead);
      const auto at = Clock::now();
      if (s.answered) {
        ++w.replies;
        if (!s.synced()) ++w.unsynced;
        if (!s.honest() && w.dishonest++ == 0) w.first_dishonest = s.describe();
        if (s.synced()) {
          w.worst = std::max(w.worst, s.beyond_measurements() - rate_unsure * s.age);
          if (first_bound < 0) {
            first_bound = s.bound;
            first_at = at;
          } else {
            const double dt = std::chrono::duration<double>(at - first_at).count();
            if (dt > 0) w.growth = (s.bound - first_bound) / dt;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return w;
  }

 private:
  int port_;
};

class ClockDrift : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    // The oscillator runs off from the start, before the first sync.
    clocks_.drift(GetParam());
    ASSERT_TRUE(ntptest::start_synced(upstream_, kUpstreamAhead, kInterval, port_));
  }
  void TearDown() override { ntp_stop(); }

  ClockDouble clocks_;
  ntptest::Responder upstream_;
  int port_ = ntptest::free_udp_port();
};

// A sync's round trip as its report gives it, s.
double sync_delay() { return ntptest::json_number(ntp_sync_status(), "delay_ms") * 1e-3; }

TEST_P(ClockDrift, HonestFromTheFirstSyncAndRightFromTheSecond) {
  Watcher client(port_);
  const double first_delay = sync_delay();
  // The first interval, on what the library assumes of an oscillator it
  // has not measured yet.
  const Seen first = client.watch((kInterval - 1) * 1000);
  ASSERT_TRUE(upstream_.wait_for_requests(2, (kInterval + 5) * 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The second interval, at the rate the two syncs measured. Each sync's
  // time is known to half its round trip, so the rate between them to the
  // sum of those over the interval, and the library may draw a rate that
  // unsure toward what it assumed before by as much again. On a quiet
  // machine that is a few ppm; a loaded one's syncs take milliseconds.
  const double rate_unsure = (first_delay + sync_delay()) / (kInterval - 1);
  const Seen second = client.watch((kInterval - 2) * 1000, rate_unsure);
  EXPECT_EQ(first.dishonest, 0) << "first: " << first.first_dishonest;
  EXPECT_EQ(second.dishonest, 0) << "first: " << second.first_dishonest;
  EXPECT_EQ(first.unsynced + second.unsynced, 0);
  ASSERT_GT(second.replies, 50);
  // Without the rate, 800 ppm would be 11 ms off by the end of the second
  // interval and 400 ppm 6 ms.
  EXPECT_LT(second.worst, 0.002) << "the syncs' round trips: " << std::lround(first_delay * 1e6)
                                 << " us, " << std::lround(sync_delay() * 1e6) << " us";
}

INSTANTIATE_TEST_SUITE_P(Rates, ClockDrift, ::testing::Values(800e-6, -800e-6, 400e-6, 0.0),
                         [](const auto& info) {
                           const double ppm = info.param * 1e6;
                           return (ppm < 0 ? "minus_" : "plus_") +
                                  std::to_string(static_cast<int>(std::fabs(ppm))) + "ppm";
                         });

// What the syncs taught of the oscillator survives a step of the host
// clock, which does not change the oscillator, and is dropped with a new
// upstream: the bound then grows by the 1000 ppm charged while nothing is
// measured (and 15 ppm) until the burst of syncs that follows measures it
// again, however loaded the machine that measures.
TEST(ClockDriftForgotten, KeptAcrossAStepDroppedWithANewUpstream) {
  ClockDouble clocks;
  clocks.drift(800e-6);
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), kInterval), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const int burst = 1 + ntpserver::SyncSchedule::kBurst;
  ASSERT_TRUE(upstream.wait_for_requests(burst, 15000));
  Watcher client(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(client.watch(1500).growth, 900e-6);

  // A step withdraws the sync and measures again at once; the oscillator is
  // still known.
  clocks.step(0.005);
  ASSERT_TRUE(upstream.wait_for_requests(burst + 1, 5000));
  ASSERT_TRUE(ntptest::eventually(
      [] { return ntptest::json_number(ntp_sync_status(), "synced") == 1; }, 5000));
  const Seen after_step = client.watch(1500);
  EXPECT_EQ(after_step.dishonest, 0) << "first: " << after_step.first_dishonest;
  EXPECT_LT(after_step.growth, 900e-6);
  EXPECT_GT(after_step.replies, 10);

  // A new upstream, here the same one set again, is another clock: its
  // first sync alone tells no rate, until the burst after it.
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), kInterval), 0);
  const int before = upstream.request_count();
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  const Seen new_upstream = client.watch(1500);
  EXPECT_EQ(new_upstream.dishonest, 0) << "first: " << new_upstream.first_dishonest;
  EXPECT_GT(new_upstream.growth, 990e-6);
  ASSERT_TRUE(upstream.wait_for_requests(before + burst, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(client.watch(1500).growth, 900e-6) << "measured again by the burst";
  ntp_stop();
}

}  // namespace
