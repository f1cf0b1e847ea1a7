// SPDX-License-Identifier: MIT
// The clock model against what breaks its assumption of a steady
// oscillator and a steady upstream: the oscillator changes its rate,
// wanders, runs beyond what is assumed of it, the kernel claims a
// discipline it does not give, the upstream steps or slews its own clock.
// The server, its sync thread and a responder upstream run for real on
// loopback while a clock double moves every clock of the library. No server
// can know of a change before a sync has seen it, but from the second sync
// after it (after its end, for a slew) on, every synchronised reply must be
// within its bound.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "clock.h"
#include "clock_double.h"
#include "messages.h"
#include "responder.h"
#include "served_time.h"
#include "synced_upstream.h"

namespace {

using ntptest::ClockDouble;
using ntptest::Responder;
using Clock = std::chrono::steady_clock;

constexpr double kUpstreamAhead = 0.25;  // the responder's clock minus the system's
constexpr int kInterval = 16;

// When the event comes.
enum class When {
  at_start,       // before the first sync: the oscillator or the kernel is so from the start
  mid_run,        // 40 s after the first sync: half an interval after the third
  before_a_sync,  // 1.5 s before the seventh sync, so that it shows only in the eighth
};

struct Change {
  const char* name;
  std::function<void(ClockDouble&)> before_start;
  When when;
  std::function<void(ClockDouble&, Responder&)> event;
  // The sync after the event from which every reply is judged: the second,
  // or the first for what the first interval must already get right.
  int judged_from;
  int watch_s;
  // How long the event goes on (a slew): no sync can tell where it ends
  // before it has, so the syncs are counted from its end.
  int lasts_s = 0;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// What a client asking every 50 ms saw of the synchronised replies, each
// judged against the upstream's own time at that moment.
struct Seen {
  int replies = 0;
  int synced = 0;
  int beyond = 0;
  double worst_excess = 0;  // |error| less the bound and the client's half round trip, s
  double last_beyond = 0;   // s after the event
  std::string first_beyond;
  int syncs_meanwhile = 0;  // the upstream's requests while watching
};

Seen watch(int port, const Responder& upstream, Clock::time_point event, int seconds) {
  Seen w;
  const int asked = upstream.request_count();
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const ntptest::ServedTime s = ntptest::ask_served(port, upstream.ahead());
    if (s.answered) {
      ++w.replies;
      if (s.synced()) {
        ++w.synced;
        if (!s.within_bound()) {
          if (w.beyond++ == 0) w.first_beyond = s.describe();
          w.worst_excess = std::max(w.worst_excess, std::fabs(s.error) - s.bound - s.slack);
          w.last_beyond = std::chrono::duration<double>(Clock::now() - event).count();
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  w.syncs_meanwhile = upstream.request_count() - asked;
  return w;
}

class ClockModel : public ::testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    if (GetParam().before_start) GetParam().before_start(clocks_);
    ASSERT_TRUE(ntptest::start_synced(upstream_, kUpstreamAhead, kInterval, port_));
    first_sync_ = Clock::now();
  }
  void TearDown() override { ntp_stop(); }

  ClockDouble clocks_;
  Responder upstream_;
  int port_ = ntptest::free_udp_port();
  Clock::time_point first_sync_;
};

TEST_P(ClockModel, HonestFromTheSyncThatCouldKnow) {
  const Change& c = GetParam();
  switch (c.when) {
    case When::at_start: break;
    case When::mid_run: std::this_thread::sleep_until(first_sync_ + std::chrono::seconds(40)); break;
    case When::before_a_sync:
      ASSERT_TRUE(upstream_.wait_for_requests(6, 7 * kInterval * 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(kInterval * 1000 - 1500));
      break;
  }
  int asked_before = c.when == When::at_start ? 0 : upstream_.request_count();
  const auto event = c.when == When::at_start ? first_sync_ : Clock::now();
  if (c.event) c.event(clocks_, upstream_);
  if (c.lasts_s > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(c.lasts_s));
    asked_before = upstream_.request_count();
  }
  // A sync is counted when the upstream hears its request; its picture is
  // stored a moment later.
  ASSERT_TRUE(upstream_.wait_for_requests(asked_before + c.judged_from,
                                          (c.judged_from * kInterval + 10) * 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Seen w = watch(port_, upstream_, event, c.watch_s);
  EXPECT_EQ(w.beyond, 0) << w.beyond << " of " << w.synced
                         << " synchronised replies beyond their bound, the worst by "
                         << w.worst_excess * 1e3 << " ms, the last " << w.last_beyond
                         << " s after the event; the first: " << w.first_beyond << "; "
                         << w.syncs_meanwhile << " syncs meanwhile";
  ASSERT_GT(w.replies, c.watch_s * 10);
  // Honest by being unsynchronised would be no service.
  EXPECT_GT(w.synced, w.replies * 3 / 4);
}

const Change kChanges[] = {
    // The oscillator changes its rate: a VM migrates, the temperature moves,
    // a host daemon starts or stops disciplining it.
    {"rate_0_to_plus_100ppm", nullptr, When::mid_run,
     [](ClockDouble& c, Responder&) { c.drift(100e-6); }, 2, 48},
    {"rate_plus_100_to_minus_100ppm", [](ClockDouble& c) { c.drift(100e-6); }, When::mid_run,
     [](ClockDouble& c, Responder&) { c.drift(-100e-6); }, 2, 48},
    // Twice the 15 ppm every bound allows for, with seven syncs of the old
    // rate before it.
    {"rate_plus_5_to_plus_35ppm", [](ClockDouble& c) { c.drift(5e-6); }, When::before_a_sync,
     [](ClockDouble& c, Responder&) { c.drift(35e-6); }, 2, 48},
    // A wander within the 15 ppm, over a period of four intervals, and one
    // beyond it that a straight line through the syncs cannot follow.
    {"wander_10ppm_period_64s", nullptr, When::mid_run,
     [](ClockDouble& c, Responder&) { c.wander(10e-6, 64); }, 2, 64},
    {"wander_50ppm_period_128s", nullptr, When::mid_run,
     [](ClockDouble& c, Responder&) { c.wander(50e-6, 128); }, 2, 64},
    // Beyond the 1000 ppm assumed of any oscillator before it is measured.
    {"oscillator_plus_1100ppm", [](ClockDouble& c) { c.drift(1100e-6); }, When::at_start, nullptr,
     2, 48},
    // The kernel says its clock is disciplined, at frequency 0, while every
    // clock runs 100 ppm fast: the first interval must not believe it.
    {"kernel_claims_discipline_plus_100ppm",
     [](ClockDouble& c) {
       c.drift(100e-6);
       c.kernel_says(ntpserver::KernelClock{.disciplined = true, .rate = 0.0});
     },
     When::at_start, nullptr, 1, 2 * kInterval},
    // The upstream corrects its own clock.
    {"upstream_steps_plus_5ms", nullptr, When::mid_run,
     [](ClockDouble&, Responder& u) { u.shift_own_time(0.005); }, 2, 48},
    {"upstream_slews_10ms_over_20s", nullptr, When::mid_run,
     [](ClockDouble&, Responder& u) { u.shift_own_time(0.010, 20); }, 2, 48, 20},
    // The first interval after a start, on what is assumed of an oscillator
    // not yet measured.
    {"first_interval_plus_500ppm", [](ClockDouble& c) { c.drift(500e-6); }, When::at_start,
     nullptr, 1, kInterval - 1},
};

INSTANTIATE_TEST_SUITE_P(Changes, ClockModel, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// An oscillator far beyond what is assumed of any, over a path too slow for
// two syncs seconds apart to tell its rate better than that: the server
// answers as unsynchronised and says why, and serves again, honestly, once
// the syncs have measured the rate.
TEST(ClockModelBeyondThePrior, UnsynchronisedWithAReasonUntilMeasured) {
  ClockDouble clocks;
  clocks.drift(5000e-6);
  Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  // Each sync good to 3 ms: two 2 s apart tell the rate to 3000 ppm.
  b.delay_ms = 6;
  b.delay_on_the_path = true;
  upstream.answer_as_upstream(b);
  const int port = ntptest::free_udp_port();
  // Started before the upstream is set: no sync thread, the syncs are ours.
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), kInterval), 0);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(ntp_sync_now(), -1);
  EXPECT_STREQ(ntp_last_error(), ntpserver::msg::kRateUnmeasured);
  EXPECT_FALSE(ntptest::ask_served(port, kUpstreamAhead).synced());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  for (int i = 0; i < 20; ++i) {
    const ntptest::ServedTime s = ntptest::ask_served(port, kUpstreamAhead);
    EXPECT_TRUE(s.synced());
    EXPECT_TRUE(s.within_bound()) << s.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ntp_stop();
}

// A sync whose reply comes seconds late over a path that woke (its round
// trip of 2.5 s within the 5 s a sync waits) is good to half that, no
// better: it joins the model and barely moves what is served, whose bound
// stays what the other syncs earned.
TEST(ClockModelSlowSync, ARoundTripOfSecondsEarnsNoSecondsOfBound) {
  ClockDouble clocks;
  Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();  // no sync thread: the syncs are ours
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), kInterval), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  b.delay_ms = 2500;
  b.delay_on_the_path = true;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  for (int i = 0; i < 20; ++i) {
    const ntptest::ServedTime s = ntptest::ask_served(port, kUpstreamAhead);
    ASSERT_TRUE(s.synced()) << s.describe();
    EXPECT_TRUE(s.within_bound()) << s.describe();
    EXPECT_LT(s.bound, 0.05) << s.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ntp_stop();
}

}  // namespace
