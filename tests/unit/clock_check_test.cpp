// SPDX-License-Identifier: MIT
// What the host clock did since a sync, judged from readings of its three
// clocks: steps, slews and their limits, the served time on the raw clock,
// the calendar of leap warnings, the round trip on a step-free clock, and
// the clock's usual rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "slew_rate.h"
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

TEST(CheckClock, StepsAndSlews) {
  const ClockReading then = at(0, 0, 0);
  struct Case {
    const char* name;
    double rate_at_sync;
    ClockReading now;
    ClockVerdict verdict;
  };
  const Case cases[] = {
      {"fresh", 0, at(0, 0, 0), ClockVerdict::steady},
      {"64 s later, nothing moved", 0, at(64, 64, 64), ClockVerdict::steady},
      {"a step of 0.9 ms is not one", 0, at(64.0009, 64, 64), ClockVerdict::steady},
      {"a step of 1.1 ms is", 0, at(64.0011, 64, 64), ClockVerdict::stepped},
      {"2 s forward", 0, at(66, 64, 64), ClockVerdict::stepped},
      {"2 s back", 0, at(62, 64, 64), ClockVerdict::stepped},
      {"1 h back, before the sync", 0, at(-3536, 64, 64), ClockVerdict::stepped},
      {"suspended for a minute: the steady clock stood still", 0, at(124, 64, 64),
       ClockVerdict::stepped},
      {"+500 ppm for 20 s", 0, at(20.01, 20.01, 20), ClockVerdict::steady},
      {"-500 ppm for 20 s", 0, at(19.99, 19.99, 20), ClockVerdict::steady},
      {"the rate of the sync is the clock's own", 30e-6, at(4200.126, 4200.126, 4200),
       ClockVerdict::steady},
      {"127 ms of slew", 0, at(1000.127, 1000.127, 1000), ClockVerdict::steady},
      {"128 ms of slew withdraws", 0, at(1000.128, 1000.128, 1000), ClockVerdict::drifted},
      {"128 ms against the clock's own rate", 30e-6, at(1000.158, 1000.158, 1000),
       ClockVerdict::drifted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_clock(synced_at(then, c.rate_at_sync), c.now), c.verdict);
  }
}

TEST(CheckClock, AnUnsynchronisedPictureIsAlwaysSteady) {
  SyncSnapshot s = synced_at(at(0, 0, 0));
  s.synced = false;
  EXPECT_EQ(check_clock(s, at(3600, 10, 10)), ClockVerdict::steady);
}

// The served time runs on the raw clock from the measurement, at the rate
// measured: exactly, to the unit, however far on.
TEST(ServedAt, TheUpstreamsTimeCarriedOnTheRawClock) {
  SyncSnapshot s = synced_at(at(0, 0, 0));
  s.anchor = NtpTime{kNow + 5, 0x12345677};
  s.anchor_raw_ns = 2000 * kSec;
  struct Case {
    const char* name;
    double rate;
    std::int64_t raw_ns;
    NtpTime served;
  };
  const Case cases[] = {
      {"at the anchor", 0, 2000 * kSec, {kNow + 5, 0x12345677}},
      {"64 s on", 0, 2064 * kSec, {kNow + 69, 0x12345677}},
      {"1 ns on", 0, 2000 * kSec + 1, {kNow + 5, 0x12345677 + 4}},  // 4.29 units, rounded down
      {"before the anchor", 0, 1990 * kSec, {kNow - 5, 0x12345677}},
      {"100 ppm slow oscillator, 100 s on", 1e-4, 2100 * kSec,
       {kNow + 105, 0x12345677 + 42949673}},  // + 10 ms
      {"100 ppm fast oscillator, 100 s on", -1e-4, 2100 * kSec,
       {kNow + 105, 0x12345677 - 42949673}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.rate = c.rate;
    const NtpTime got = served_at(s, c.raw_ns);
    EXPECT_EQ(got.sec, c.served.sec);
    EXPECT_NEAR(static_cast<double>(got.frac), static_cast<double>(c.served.frac), 1.0);
  }
  s.anchor = NtpTime{3, 0};
  s.rate = 0;
  EXPECT_EQ(served_at(s, 1990 * kSec), NtpTime{}) << "before time zero";
  EXPECT_EQ(served_at(s, INT64_MIN), NtpTime{});
  EXPECT_EQ(served_at(s, INT64_MAX).sec, 3u + 2'000'000'000u);  // ages are cut at 63 years
}

// A synchronised reply's raw reading may use the batch's check only while
// it follows it: soon after, with the coarse real-time clock (a tick
// behind at most) moved about as far; its real time then follows from the
// check.
TEST(FollowsCheck, ASynchronisedReplySoonAfterAndNeitherSuspendedNorStepped) {
  const ClockReading check = at(0, 0, 0, 60);
  struct Case {
    const char* name;
    double raw_sec;
    double coarse_sec;  // the coarse real-time clock, after the check's
    double slew;
    bool follows;
  };
  const Case cases[] = {
      {"at once", 0, 0, 0, true},
      {"100 us later", 100e-6, 100e-6, 0, true},
      {"1 ms later, the coarse clock a 4 ms tick behind", 1e-3, -3e-3, 0, true},
      {"1.1 ms later", 1.1e-3, 1.1e-3, 0, false},
      {"a raw clock before the check", -1e-6, 0, 0, false},
      {"suspended a second: the raw clock stood still", 0, 1.0, 0, false},
      {"stepped 30 ms", 100e-6, 30.1e-3, 0, false},
      {"stepped back 30 ms", 100e-6, -29.9e-3, 0, false},
      {"slewed 10 %: too small to tell", 1e-3, 1.1e-3, 0.1, true},
  };
  for (const Case& c : cases) {
    const std::int64_t raw = check.raw_ns + static_cast<std::int64_t>(c.raw_sec * 1e9);
    const NtpTime coarse =
        ntp_shift(check.real, static_cast<std::int64_t>(c.coarse_sec * 4294967296.0));
    EXPECT_EQ(follows_check(check, c.slew, raw, coarse), c.follows) << c.name;
  }
  // The real time at the raw reading, the check's carried on at its rate.
  const ReplyClocks later = clocks_at_raw(check, 0.1, check.raw_ns + 1'000'000);
  EXPECT_NEAR(fixed_to_sec(ntp_difference(later.real, check.real)), 1.1e-3, 1e-9);
  EXPECT_EQ(later.raw_ns, check.raw_ns + 1'000'000);
  EXPECT_EQ(later.slew, 0.1);
}

// An unsynchronised reply's real-time reading follows the check while it
// moved on by no more than 1 ms, as without a step.
TEST(FollowsCheck, AnUnsynchronisedReplyWhileTheClockMovedOnAsItShould) {
  const ClockReading check = at(0, 0, 0, 60);
  struct Case {
    const char* name;
    double real_sec;
    bool follows;
  };
  const Case cases[] = {
      {"at once", 0, true},
      {"1 ms later", 1e-3, true},
      {"1.1 ms later, or stepped forward", 1.1e-3, false},
      {"stepped back", -1e-6, false},
  };
  for (const Case& c : cases) {
    const NtpTime real = ntp_shift(check.real, static_cast<std::int64_t>(c.real_sec * 4294967296.0));
    EXPECT_EQ(follows_check(check, real), c.follows) << c.name;
  }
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
      {"2000-02-10, a leap year by the 400 rule", 950140800, 951868800},  // 2000-03-01
      {"2036-02-07 06:28:16, NTP era 1 begins", 2085978496, 2087942400},  // 2036-03-01
      {"2299-12-31 23:59:59", 10413791999, 10413792000},  // 2300-01-01, a new 400 years
      {"2400-02-10, a leap year", 13572921600, 13574649600},   // 2400-03-01
      {"2400-02-29 12:00:00", 13574606400, 13574649600},       // 2400-03-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_month_start(c.unix_sec + kUnixToNtpSec), c.next_unix + kUnixToNtpSec);
  }
  EXPECT_EQ(next_month_start(0), 2678400u);        // 1900-02-01
  EXPECT_EQ(next_month_start(3456000), 5097600u);  // 1900-02-10, no leap year: 1900-03-01
  EXPECT_EQ(next_month_start(UINT64_MAX), UINT64_MAX);
  // Far beyond the years that calendar libraries name, 400 years still hold
  // 146097 days: the month ends move with whole cycles.
  constexpr std::uint64_t kCycle = 146097ULL * 86400;
  for (const std::uint64_t cycles : {std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX / kCycle - 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " + " + std::to_string(cycles) + " x 400 years");
      EXPECT_EQ(next_month_start(c.unix_sec + kUnixToNtpSec + cycles * kCycle),
                c.next_unix + kUnixToNtpSec + cycles * kCycle);
    }
  }
}

// The delay comes from a step-free clock's round trip: a real-time clock
// stepped between T1 and T4 changes the offset's inputs, never the delay.
TEST(JudgeReply, DelayFromAStepFreeRoundTrip) {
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
  // Without a step-free round trip the real-time one is all there is.
  EXPECT_EQ(judge_reply(p, t1, t4).delay_frac, 0);
}

// The usual rate is learnt slowly: a slew of a few minutes hardly moves it,
// an hour at a new rate mostly does. Fed as the threads feed it, a reading
// every second.
TEST(SlewRate, LearntOverAnHourNotFromASlew) {
  SlewRate learnt;
  EXPECT_EQ(learnt.rate(), 0.0);
  double steady = 0;
  double raw = 0;
  auto run = [&](double seconds, double rate) {
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
      steady += 1.0 + rate;
      raw += 1.0;
      learnt.note(at(steady, steady, raw));
    }
  };
  run(120, 0.0005);  // two minutes at +500 ppm
  EXPECT_GT(learnt.rate(), 0.0);
  EXPECT_LT(learnt.rate(), 0.0005 * 120 / 3600 * 1.1);
  run(3 * 3600, 20e-6);  // three hours of a host's own +20 ppm
  EXPECT_NEAR(learnt.rate(), 20e-6, 2e-6);
}

// The recent slew carries a receive stamp over to the raw clock: a reading
// that the thread was held up in pairs its clocks loosely, and over 20 ms
// that would be a rate far off; it never makes an estimate. Readings come
// in order, each a row: when (s of the raw clock), the steady clock's gain
// on the raw one until then beyond a steady +500 ppm (the pairing's error,
// s), the bracket's width; then the estimate after it.
TEST(RecentSlew, OnlyFromReadingsThatPairTheirClocksClosely) {
  struct Row {
    const char* name;
    double raw_sec, off_sec;
    std::int64_t width_ns;
    double rate, unsure;
  };
  constexpr double kNothingKnown = RecentSlew::kFastestSlew;
  const Row rows[] = {
      {"the first reading: nothing known yet", 0.0, 0, 60, 0.0, kNothingKnown},
      {"before 20 ms", 0.019, 0, 60, 0.0, kNothingKnown},
      {"20 ms on", 0.020, 0, 60, 500e-6, 60 / 20e6},
      {"held up 300 us between its clocks", 0.040, 150e-6, 300'000, 500e-6, 60 / 20e6},
      {"then close again: the span from the last close one", 0.045, 0, 60, 500e-6, 60 / 25e6},
      {"wide enough for 60 ms", 0.070, 0, 1'200, 500e-6, 60 / 25e6},
      {"and 60 ms on", 0.105, 1e-6, 1'200, 500e-6 + 1e-6 / 0.06, (60 + 1'200) / 2 / 60e6},
  };
  RecentSlew slew;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const double steady = r.raw_sec * (1 + 500e-6) + r.off_sec;
    slew.note(at(steady, steady, r.raw_sec, r.width_ns));
    EXPECT_NEAR(slew.rate(), r.rate, 1e-7);
    EXPECT_NEAR(slew.unsure(), r.unsure, 1e-12);
  }
  // A start too wide for any span gives way to a narrower reading.
  RecentSlew fresh;
  fresh.note(at(0, 0, 0, 50'000));
  fresh.note(at(0.02, 0.02, 0.02, 60));
  EXPECT_EQ(fresh.unsure(), kNothingKnown);
  fresh.note(at(0.04, 0.04 + 1e-6, 0.04, 60));
  EXPECT_NEAR(fresh.rate(), 1e-6 / 0.02, 1e-7);
}

}  // namespace
}  // namespace ntpserver
