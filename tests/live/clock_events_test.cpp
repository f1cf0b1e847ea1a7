// What a client sees when the host clock misbehaves after a good sync: the
// server, its sync thread and a responder upstream run for real on
// loopback, while a clock double moves the library's clocks alone. The
// client and the upstream read the system's clock, the truth, so the
// error of every reply is measured as a client measures it. Every reply
// must be honest (unsynchronised, or right within the bound it states), and
// the right time must come back after the resync.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "clock_double.h"
#include "json_field.h"
#include "net.h"
#include "packet.h"
#include "responder.h"
#include "served_time.h"
#include "timestamp.h"

namespace {

using ntpserver::NtpTime;
using ntptest::ClockDouble;
using Clock = std::chrono::steady_clock;

constexpr double kUpstreamAhead = 0.25;  // the responder's clock minus the system's

// One reply as its client judges it, against an upstream `ahead` of the
// true clock, allowing for the client's own uncertainty (served_time.h).
using Seen = ntptest::ServedTime;

Seen ask(int port, double ahead = kUpstreamAhead) { return ntptest::ask_served(port, ahead); }

// What the client saw over a stretch of asking every 20 ms.
struct Watched {
  int replies = 0;
  int unsynced = 0;
  int dishonest = 0;
  int right = 0;
  bool ended_right = false;
  double largest_error = 0;    // of the synchronised replies
  // Bound beyond the error and the client's own uncertainty, of the
  // synchronised replies: what the server certainly claimed beyond the truth.
  double largest_excess = 0;
  std::string first_dishonest;
};

Watched watch(int port, int ms, double ahead = kUpstreamAhead) {
  Watched w;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    const Seen s = ask(port, ahead);
    if (s.answered) {
      ++w.replies;
      if (!s.synced()) ++w.unsynced;
      if (s.right()) ++w.right;
      if (!s.honest() && w.dishonest++ == 0) w.first_dishonest = s.describe();
      if (s.synced()) {
        w.largest_error = std::max(w.largest_error, std::fabs(s.error));
        w.largest_excess = std::max(w.largest_excess, s.bound - std::fabs(s.error) - s.slack);
      }
      w.ended_right = s.right();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return w;
}

bool synced_now() { return ntptest::json_number(ntp_sync_status(), "synced") == 1; }

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// ---- the table ----

enum class After {
  resyncs,        // withdrawn at once; the sync thread measures again and serves the right time
  stays_refused,  // withdrawn at once; no sync is possible until the clock is put back
  stays_synced,   // a slew the bound covers: synchronised throughout
  remeasured,     // a slew beyond the limit: withdrawn and measured again, over and over
};

struct Event {
  const char* name;
  int interval;
  std::function<void(ClockDouble&)> happen;
  After after;
  std::function<void(ClockDouble&)> put_back;  // stays_refused only
};

void PrintTo(const Event& e, std::ostream* os) { *os << e.name; }

class ClockEvents : public ::testing::TestWithParam<Event> {
 protected:
  void SetUp() override {
    ntptest::UpstreamBehaviour b;
    b.offset_sec = kUpstreamAhead;
    upstream_.answer_as_upstream(b);
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream_.port(), GetParam().interval), 0);
    ASSERT_EQ(ntp_start(port_), 0) << ntp_last_error();
    ASSERT_TRUE(wait_for(synced_now, 5000)) << ntp_sync_status();
    before_ = ask(port_);
    ASSERT_TRUE(before_.right()) << before_.describe();
  }
  void TearDown() override { ntp_stop(); }

  ClockDouble clocks_;
  ntptest::Responder upstream_;
  int port_ = ntptest::free_udp_port();
  Seen before_;  // a reply of the good sync, before the event
};

TEST_P(ClockEvents, EveryReplyHonestAndTheRightTimeBack) {
  const Event& e = GetParam();
  const int asked_before = upstream_.request_count();
  e.happen(clocks_);
  const int watch_ms = e.after == After::stays_synced ? 2000 : e.after == After::remeasured ? 5000
                                                                                           : 3500;
  const Watched w = watch(port_, watch_ms);
  EXPECT_EQ(w.dishonest, 0) << "first: " << w.first_dishonest;
  ASSERT_GT(w.replies, 10);
  switch (e.after) {
    case After::resyncs:
      // The sync thread measured again at once (the interval is far off),
      // and the right time came back.
      EXPECT_GT(upstream_.request_count(), asked_before);
      EXPECT_TRUE(w.ended_right) << ntp_sync_status();
      break;
    case After::stays_refused: {
      // The measurement after the step is refused (over 1000 s), so the
      // server answers as unsynchronised until the clock is put back.
      EXPECT_GT(upstream_.request_count(), asked_before);
      EXPECT_GE(w.unsynced, w.replies - 5) << "synchronised replies after a step of an hour";
      EXPECT_FALSE(synced_now()) << ntp_sync_status();
      e.put_back(clocks_);
      const Watched back = watch(port_, 3500);
      EXPECT_EQ(back.dishonest, 0) << "first: " << back.first_dishonest;
      EXPECT_TRUE(back.ended_right) << ntp_sync_status();
      break;
    }
    case After::remeasured:
      EXPECT_GT(w.unsynced, 0);
      EXPECT_GE(upstream_.request_count(), asked_before + 2);
      break;
    case After::stays_synced:
      EXPECT_EQ(w.unsynced, 0);
      // The slew really moved the served time, and the bound followed it
      // without claiming much more than it had to: half the slew's 10 ms
      // beyond the bound of the sync itself. That bound counts twice, as
      // the error may have begun at either end of it; under load it holds
      // the sync's longer round trip.
      EXPECT_GT(w.largest_error, 0.004);
      EXPECT_LT(w.largest_excess - 2 * before_.bound, 0.005) << before_.describe();
      break;
  }
}

const Event kEvents[] = {
    {"step_plus_5ms", 16, [](ClockDouble& c) { c.step(0.005); }, After::resyncs, nullptr},
    {"step_minus_5ms", 16, [](ClockDouble& c) { c.step(-0.005); }, After::resyncs, nullptr},
    {"step_plus_2s", 16, [](ClockDouble& c) { c.step(2.0); }, After::resyncs, nullptr},
    {"step_minus_2s", 16, [](ClockDouble& c) { c.step(-2.0); }, After::resyncs, nullptr},
    {"leap_applied_by_the_host_minus_1s", 16, [](ClockDouble& c) { c.step(-1.0); },
     After::resyncs, nullptr},
    {"step_minus_1h", 64, [](ClockDouble& c) { c.step(-3600.0); }, After::stays_refused,
     [](ClockDouble& c) { c.step(3600.0); }},
    {"step_plus_1h_interval_3600", 3600, [](ClockDouble& c) { c.step(3600.0); },
     After::stays_refused, [](ClockDouble& c) { c.step(-3600.0); }},
    // 5000 ppm: the fault made large, 10 ms in the two seconds watched.
    {"slew_plus_5000ppm", 16, [](ClockDouble& c) { c.slew(0.005); }, After::stays_synced,
     nullptr},
    {"slew_minus_5000ppm", 16, [](ClockDouble& c) { c.slew(-0.005); }, After::stays_synced,
     nullptr},
    // 10 %: 128 ms within 1.3 s, so the sync is withdrawn and measured
    // again, over and over while the slew lasts.
    {"slew_past_the_limit", 16, [](ClockDouble& c) { c.slew(0.1); }, After::remeasured, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, ClockEvents, ::testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a step while a sync's reply is on its way ----

TEST(ClockEventsDuringSync, AMeasurementAcrossAStepIsNotUsed) {
  ClockDouble clocks;
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = kUpstreamAhead;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 64), 0);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();

  b.delay_ms = 400;  // the reply takes its time, and the clock steps meanwhile
  upstream.answer_as_upstream(b);
  auto sync = std::async(std::launch::async, [] {
    const int result = ntp_sync_now();
    return std::make_pair(result, std::string(ntp_last_error()));
  });
  ASSERT_TRUE(upstream.wait_for_requests(2, 2000));
  clocks.step(-2.0);
  const auto [result, message] = sync.get();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(message, "the host clock was stepped during the sync - the measurement was not used");
  // The step withdrew the sync before it; the failed one stored nothing.
  const std::string status = ntp_sync_status();
  EXPECT_EQ(ntptest::json_number(status, "synced"), 0) << status;
  EXPECT_TRUE(ntptest::measured(status, kUpstreamAhead));

  // Measured again after the step, on one clock: the offset is the step's.
  b.delay_ms = 0;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_sync_now(), 0) << ntp_last_error();
  const std::string again = ntp_sync_status();
  EXPECT_TRUE(ntptest::measured(again, kUpstreamAhead + 2.0));
  EXPECT_NEAR(ntptest::json_number(again, "delay_ms"), 0.0, 50.0) << again;
}

// ---- the upstream's leap warning across midnight ----

// All clocks sit 1.5 s before the end of a month: the library's through the
// double, the upstream's through its offset. The upstream announces a leap;
// replies carry it until midnight UTC and not after.
TEST(ClockEventsLeap, TheWarningEndsWithTheMonth) {
  const double now = ntptest::ntp_now();
  const std::uint64_t midnight = ntpserver::next_month_start(static_cast<std::uint64_t>(now));
  const double ahead = static_cast<double>(midnight) - 1.5 - now;
  ClockDouble clocks(ahead);
  ntptest::Responder upstream;
  ntptest::UpstreamBehaviour b;
  b.offset_sec = ahead;
  b.leap = 1;
  upstream.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream.port(), 64), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_TRUE(wait_for(synced_now, 1000)) << ntp_sync_status();

  int warned = 0, after_midnight = 0, warned_after_midnight = 0, dishonest = 0;
  std::string first_dishonest;
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    const Seen s = ask(port, ahead);
    if (!s.honest() && dishonest++ == 0) first_dishonest = s.describe();
    // The side of midnight is that of the time the reply serves, its
    // transmit time, which is the upstream's within its bound; a reply
    // close to midnight is left out.
    if (s.synced() && std::fabs(s.served - static_cast<double>(midnight)) > 0.05) {
      const bool past = s.served > static_cast<double>(midnight);
      warned += s.leap == 1 ? 1 : 0;
      after_midnight += past ? 1 : 0;
      warned_after_midnight += past && s.leap != 0 ? 1 : 0;
      if (!past) {
        EXPECT_EQ(s.leap, 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dishonest, 0) << "first: " << first_dishonest;
  EXPECT_GT(warned, 10);
  EXPECT_GT(after_midnight, 10);
  EXPECT_EQ(warned_after_midnight, 0);
  ntp_stop();
}

}  // namespace
