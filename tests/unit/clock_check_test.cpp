// SPDX-License-Identifier: MIT
// What the host clock did since a sync, judged from readings of its three
// clocks: steps, slews and their limits, the calendar of leap warnings, the
// round trip on the steady clock, and the clock's usual rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ntp.h"
#include "packet.h"
#include "sync_state.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::uint64_t kNow = 3976543210ULL;

// A reading `real_sec` after kNow on the real-time clock, `steady_sec`
// after an arbitrary steady origin, `raw_sec` after a raw one.
ClockReading at(double real_sec, double steady_sec, double raw_sec, std::int64_t width_ns = 60) {
  return ClockReading{ntp_shift(NtpTime{kNow, 0}, static_cast<std::int64_t>(real_sec * 4294967296.0)),
                      1000 * kSec + static_cast<std::int64_t>(steady_sec * 1e9),
                      2000 * kSec + static_cast<std::int64_t>(raw_sec * 1e9), width_ns};
}

SyncSnapshot synced_at(const ClockReading& r, double rate = 0.0) {
  SyncSnapshot s;
  s.synced = true;
  s.up_stratum = 2;
  s.last_sync = r.real;
  s.sync_clocks = r;
  s.sync_rate = rate;
  return s;
}

TEST(SteppedBetween, OnlyWhatTheBracketsCannotExplain) {
  struct Case {
    const char* name;
    ClockReading a, b;
    std::int64_t stepped_ns;
  };
  const Case cases[] = {
      {"nothing moved", at(0, 0, 0), at(10, 10, 10), 0},
      {"a slew moves both clocks alike", at(0, 0, 0), at(10.005, 10.005, 10), 0},
      {"forward 2 s", at(0, 0, 0, 0), at(12, 10, 10, 0), 2 * kSec},
      {"back 1 h", at(0, 0, 0, 0), at(-3590, 10, 10, 0), -3600 * kSec},
      {"1 ms exactly", at(0, 0, 0, 0), at(10.001, 10, 10, 0), kSec / 1000},
      {"half of each bracket is taken off", at(0, 0, 0, 400), at(10.001, 10, 10, 600),
       kSec / 1000 - 500},
      {"a preempted reading hides no more than its bracket", at(0, 0, 0), at(10.002, 10, 10, 8'000'000),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fractions of 2^-32 s on the real-time side round to a nanosecond.
    EXPECT_NEAR(static_cast<double>(stepped_between(c.a, c.b)), static_cast<double>(c.stepped_ns), 1.0);
  }
  EXPECT_FALSE(is_step(999'999));
  EXPECT_TRUE(is_step(1'000'000));
  EXPECT_TRUE(is_step(-1'000'000));
}

TEST(CheckClock, StepsSlewsAndAge) {
  const ClockReading then = at(0, 0, 0);
  struct Case {
    const char* name;
    double rate_at_sync;
    ClockReading now;
    ClockVerdict verdict;
    double age_sec;
    double drift_ms;  // what the reply's bound must cover
  };
  const Case cases[] = {
      {"fresh", 0, at(0, 0, 0), ClockVerdict::steady, 0, 0},
      {"64 s later, nothing moved", 0, at(64, 64, 64), ClockVerdict::steady, 64, 0},
      {"a step of 0.9 ms is not one", 0, at(64.0009, 64, 64), ClockVerdict::steady, 64, 0},
      {"a step of 1.1 ms is", 0, at(64.0011, 64, 64), ClockVerdict::stepped, 0, 0},
      {"2 s forward", 0, at(66, 64, 64), ClockVerdict::stepped, 0, 0},
      {"2 s back", 0, at(62, 64, 64), ClockVerdict::stepped, 0, 0},
      {"1 h back, before the sync", 0, at(-3536, 64, 64), ClockVerdict::stepped, 0, 0},
      {"suspended for a minute: the steady clock stood still", 0, at(124, 64, 64),
       ClockVerdict::stepped, 0, 0},
      {"+500 ppm for 20 s", 0, at(20.01, 20.01, 20), ClockVerdict::steady, 20.01, 10},
      {"-500 ppm for 20 s", 0, at(19.99, 19.99, 20), ClockVerdict::steady, 19.99, 10},
      {"the rate of the sync is the clock's own", 30e-6, at(100.003, 100.003, 100),
       ClockVerdict::steady, 100.003, 0},
      {"a slew against that rate", 30e-6, at(100.053, 100.053, 100), ClockVerdict::steady,
       100.053, 50},
      {"127 ms of slew", 0, at(1000.127, 1000.127, 1000), ClockVerdict::steady, 1000.127, 127},
      {"128 ms of slew withdraws", 0, at(1000.128, 1000.128, 1000), ClockVerdict::drifted, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockCheck check = check_clock(synced_at(then, c.rate_at_sync), c.now);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.since.at, c.now.real);
    if (c.verdict != ClockVerdict::steady) continue;
    EXPECT_NEAR(fixed_to_sec(check.since.age), c.age_sec, 1e-6);
    const double drift_ms = fixed_to_sec(static_cast<std::int64_t>(check.since.drift)) * 1e3;
    // Never less than the drift: the two brackets' uncertainty comes on top.
    EXPECT_GE(drift_ms, c.drift_ms - 1e-6);
    EXPECT_LE(drift_ms, c.drift_ms + 1e-3);
  }
}

TEST(CheckClock, AnUnsynchronisedPictureIsAlwaysSteady) {
  SyncSnapshot s = synced_at(at(0, 0, 0));
  s.synced = false;
  const ClockCheck check = check_clock(s, at(3600, 10, 10));
  EXPECT_EQ(check.verdict, ClockVerdict::steady);
  EXPECT_EQ(check.since.age, 0);
  EXPECT_EQ(check.since.drift, 0u);
}

TEST(SinceAt, AgesFromTheCheckToTheTransmitNeverBack) {
  const SinceSync checked{NtpTime{kNow, 0}, 10 * kFixedOneSecond, 77};
  const SinceSync later = since_at(checked, NtpTime{kNow + 2, 0});
  EXPECT_EQ(later.age, 12 * kFixedOneSecond);
  EXPECT_EQ(later.drift, 77u);
  EXPECT_EQ(since_at(checked, NtpTime{kNow - 5, 0}).age, 10 * kFixedOneSecond);
}

TEST(RateBetween, SteadyAgainstRaw) {
  EXPECT_DOUBLE_EQ(rate_between(at(0, 0, 0), at(10, 10.005, 10)), 0.0005);
  EXPECT_DOUBLE_EQ(rate_between(at(0, 0, 0), at(10, 9.995, 10)), -0.0005);
  EXPECT_DOUBLE_EQ(rate_between(at(0, 0, 0), at(0, 0, 0)), 0.0);
}

TEST(NextMonthStart, LeapsEndWithTheMonth) {
  struct Case {
    const char* name;
    std::uint64_t unix_sec;
    std::uint64_t next_unix;
  };
  const Case cases[] = {
      {"2016-12-31 23:59:59", 1483228799, 1483228800},    // 2017-01-01
      {"2017-01-01 00:00:00", 1483228800, 1485907200},    // 2017-02-01
      {"2015-06-30 12:00:00", 1435665600, 1435708800},    // 2015-07-01
      {"2024-02-10, a leap year", 1707523200, 1709251200},  // 2024-03-01
      {"2023-02-10", 1675987200, 1677628800},              // 2023-03-01
      {"2100-02-10, no leap year", 4105900800, 4107542400},  // 2100-03-01
      {"2026-12-25", 1798156800, 1798761600},              // 2027-01-01
      {"1970-01-01", 0, 2678400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_month_start(c.unix_sec + kUnixToNtpSec), c.next_unix + kUnixToNtpSec);
  }
  EXPECT_EQ(next_month_start(0), 2678400u);  // 1900-02-01
  EXPECT_EQ(next_month_start(UINT64_MAX), UINT64_MAX);
}

// The delay comes from the steady clock's round trip: a real-time clock
// stepped between T1 and T4 changes the offset's inputs, never the delay.
TEST(JudgeReply, DelayFromTheSteadyRoundTrip) {
  const NtpTime t1{kNow, 0};
  Packet p{};
  p[kOffLiVnMode] = 0x24;
  p[kOffStratum] = 2;
  write_timestamp(&p[kOffOrigin], t1);
  write_timestamp(&p[kOffReceive], ntp_shift(t1, kFixedOneSecond / 1000));
  write_timestamp(&p[kOffTransmit], ntp_shift(t1, kFixedOneSecond / 500));
  const NtpTime t4 = ntp_shift(t1, -2 * kFixedOneSecond);  // the clock went back 2 s
  const Measurement m = judge_reply(p, t1, t4, kFixedOneSecond / 100);
  ASSERT_TRUE(m.accepted());
  EXPECT_NEAR(fixed_to_sec(m.delay_frac), 0.009, 1e-9);
  EXPECT_EQ(judge_reply(p, t1, t4, 0).delay_frac, 0);  // never negative
  // Without a steady round trip the real-time one is all there is.
  EXPECT_EQ(judge_reply(p, t1, t4).delay_frac, 0);
}

// The usual rate is learnt slowly: a slew of a few minutes hardly moves it,
// an hour at a new rate mostly does. Fed as the threads feed it, a reading
// every second.
TEST(ClockRate, LearntOverAnHourNotFromASlew) {
  EXPECT_EQ(clock_rate(), 0.0);
  double steady = 0;
  double raw = 0;
  auto run = [&](double seconds, double rate) {
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
      steady += 1.0 + rate;
      raw += 1.0;
      note_clock_rate(at(steady, steady, raw));
    }
  };
  run(120, 0.0005);  // two minutes at +500 ppm
  EXPECT_GT(clock_rate(), 0.0);
  EXPECT_LT(clock_rate(), 0.0005 * 120 / 3600 * 1.1);
  run(3 * 3600, 20e-6);  // three hours of a host's own +20 ppm
  EXPECT_NEAR(clock_rate(), 20e-6, 2e-6);
}

}  // namespace
}  // namespace ntpserver
