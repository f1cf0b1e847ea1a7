// SPDX-License-Identifier: MIT
// The model of the oscillator: the course it serves and the bound of its
// error for any errors of the points within their bounds, its test of each
// new point, the points it keeps, and what it assumes before the points
// tell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "frequency.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;
constexpr NtpTime kUpstreamAtZero{3976543210ULL, 0x40000000};
constexpr RatePrior kUnknown = {0.0, kMaxRate};

// A sync `t` seconds after raw time zero on an oscillator whose error
// against the upstream is `rate` (0.0001: the upstream gains 100 us a
// second on it), the point `error` seconds off and good to `bound`.
SyncPoint point(double t, double rate, double bound, double error = 0.0) {
  const double upstream_since = t * (1.0 + rate) + error;
  return SyncPoint{static_cast<std::int64_t>(std::llround(t * 1e9)),
                   ntp_shift(kUpstreamAtZero, std::llround(upstream_since * 4294967296.0)),
                   bound, std::llround(2 * bound * 4294967296.0)};
}

// How far the course serves from the upstream's time at raw time `t`
// (seconds) when the oscillator's error is `rate`, and the bound it claims
// then, less the wander every clock is allowed.
double served_error(const ServedCourse& c, double t, double rate) {
  const double age = t - static_cast<double>(c.anchor_raw_ns) * 1e-9;
  const double served = fixed_to_sec(ntp_difference(c.anchor, kUpstreamAtZero)) + age * (1 + c.rate);
  return served - t * (1.0 + rate);
}
double claimed(const ServedCourse& c, double t) {
  return c.anchor_bound + c.rate_bound * (t - static_cast<double>(c.anchor_raw_ns) * 1e-9);
}

TEST(ClockModel, TwoSyncsGiveTheSlopeAndTheSumOfTheirBoundsOverTheBaseline) {
  for (const double rate : {0.0, 100e-6, -100e-6, 800e-6, -999e-6, 1200e-6, -3000e-6}) {
    SCOPED_TRACE(rate);
    ClockModel model;
    EXPECT_EQ(model.add(point(0, rate, 50e-6), kUnknown), ModelChange::started);
    EXPECT_EQ(model.add(point(64, rate, 30e-6), kUnknown), ModelChange::kept);
    const ServedCourse c = model.course(kUnknown);
    ASSERT_TRUE(c.usable) << "well measured, within the prior or not";
    EXPECT_NEAR(c.rate, rate, 1e-11);
    // A nanosecond of each bound is left for rounding.
    EXPECT_NEAR(c.rate_bound, 80e-6 / 64, 1e-10);
    EXPECT_EQ(c.anchor_raw_ns, 64 * kSec);
    EXPECT_NEAR(served_error(c, 64, rate), 0.0, 1e-9);
    EXPECT_NEAR(c.anchor_bound, 30e-6, 2e-9) << "the newest point's own bound";
    EXPECT_EQ(c.delay_frac, std::llround(60e-6 * 4294967296.0)) << "the shorter round trip";
  }
}

// However each point's error falls within its bound, the course serves the
// upstream's time within the bound it claims, at the anchor and ever after
// (the oscillator keeping its rate), and more syncs over a longer baseline
// narrow it.
TEST(ClockModel, AnyErrorsWithinThePointsBoundsAreCovered) {
  std::mt19937_64 random(20270104);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  double previous_rate_bound = 1.0;
  for (const int syncs : {2, 4, 16, 32}) {
    for (int trial = 0; trial < 200; ++trial) {
      const double rate = 400e-6 * unit(random);
      ClockModel model;
      for (int i = 0; i < syncs; ++i) {
        // A jittery path: each point good to 2..15 ms, its error anywhere in
        // that, the worst (its edges) included.
        const double bound = 2e-3 + 13e-3 * (0.5 + 0.5 * unit(random));
        const double edge = trial % 4 == 0 ? (i % 2 == 0 ? 1.0 : -1.0) : unit(random);
        const ModelChange change = model.add(point(64.0 * i, rate, bound, bound * edge), kUnknown);
        ASSERT_EQ(change, i == 0 ? ModelChange::started : ModelChange::kept) << i;
      }
      const ServedCourse c = model.course(kUnknown);
      ASSERT_TRUE(c.usable);
      // The points' times are held to 2^-32 s, on top of their bounds.
      ASSERT_LE(std::fabs(c.rate - rate), c.rate_bound + 1e-11) << syncs << " syncs";
      const double newest = 64.0 * (syncs - 1);
      for (const double age : {0.0, 1.0, 64.0, 3600.0}) {
        ASSERT_LE(std::fabs(served_error(c, newest + age, rate)), claimed(c, newest + age) + 2e-9)
            << syncs << " syncs, " << age << " s on";
      }
      if (trial == 0) {
        EXPECT_LT(c.rate_bound, previous_rate_bound) << syncs << " syncs";
        previous_rate_bound = c.rate_bound;
      }
    }
  }
  EXPECT_LT(previous_rate_bound, 40e-6);  // 32 syncs of a 30 ms path over 33 minutes
}

// The served time is what all the points say, not the newest alone: on a
// path whose delays each way vary, the intervals of many syncs meet in a
// narrow one, and a newest point far off within its own bound hardly moves
// what is served.
TEST(ClockModel, ServesWhatEveryPointSays) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> way(10e-3, 20e-3);
  ClockModel model;
  const double rate = 100e-6;
  for (int i = 0; i < 32; ++i) {
    // Out and back each 15 ms +- 5 ms: the offset is off by half their
    // difference, and good to half their sum.
    double out = way(random), back = way(random);
    if (i == 31) out = 20e-3, back = 10e-3;  // the newest as far off as a point may be
    model.add(point(64.0 * i, rate, (out + back) / 2, (out - back) / 2), kUnknown);
  }
  const ServedCourse c = model.course(kUnknown);
  ASSERT_TRUE(c.usable);
  EXPECT_LT(std::fabs(served_error(c, 64.0 * 31, rate)), 1.5e-3) << "the newest alone: 5 ms";
  EXPECT_LT(c.anchor_bound, 14e-3) << "the newest alone: 15 ms";
  EXPECT_LT(c.rate_bound, 20e-6) << "two of these syncs 64 s apart: 470 ppm";
  EXPECT_NEAR(c.rate, rate, c.rate_bound);
}

// Each new point is tested against what the model claimed for its moment:
// the lines through the points kept, widened by the wander every clock is
// allowed over the gap. Two points 16 s apart, each good to 50 us, claim
// +-150 us 16 s on, and 240 us of wander is allowed beyond that.
TEST(ClockModel, EachNewPointTestsTheModel) {
  struct Case {
    const char* name;
    double error;  // of the third point, 16 s after the second
    ModelChange change;
    std::size_t kept;
  };
  const Case cases[] = {
      {"on the line", 0.0, ModelChange::kept, 3},
      {"within every bound", 120e-6, ModelChange::kept, 3},
      {"within the wander, but no line through all three", 430e-6, ModelChange::trimmed, 2},
      {"at the edge of the wander, inside", 439e-6, ModelChange::trimmed, 2},
      {"at the edge of the wander, outside", 441e-6, ModelChange::broken, 1},
      {"far beyond, below", -2e-3, ModelChange::broken, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockModel model;
    model.add(point(0, 0, 50e-6), kUnknown);
    model.add(point(16, 0, 50e-6), kUnknown);
    EXPECT_EQ(model.add(point(32, 0, 50e-6, c.error), kUnknown), c.change);
    EXPECT_EQ(model.size(), c.kept);
    const ServedCourse served = model.course(kUnknown);
    ASSERT_TRUE(served.usable);
    EXPECT_EQ(served.anchor_raw_ns, 32 * kSec);
    EXPECT_NEAR(served_error(served, 32, 0), c.error, served.anchor_bound + 1e-9);
  }
}

// A wander that the points' bounds cannot explain widens the rate's charge
// by the rate change it shows, and the charge settles as new points agree.
TEST(ClockModel, AWanderBeyondTheBoundsIsChargedUntilItSettles) {
  ClockModel model;
  model.add(point(0, 0, 50e-6), kUnknown);
  model.add(point(16, 0, 50e-6), kUnknown);
  ASSERT_EQ(model.add(point(32, 0, 50e-6, 430e-6), kUnknown), ModelChange::trimmed);
  // 330 us beyond both points' own bounds over 16 s: a rate that moved by
  // twice that on average if it changed steadily, less the 6.25 ppm the
  // rate was known to and the 15 ppm any clock is allowed.
  EXPECT_NEAR(model.wander(), 2 * 330e-6 / 16 - 100e-6 / 16 - kWanderFloor, 1e-9);
  const ServedCourse trimmed = model.course(kUnknown);
  // The rate the oscillator took, 430 us over 16 s, is covered.
  EXPECT_LE(std::fabs(430e-6 / 16 - trimmed.rate), trimmed.rate_bound + kWanderFloor);
  const double charged = model.wander();
  // The oscillator keeps the new rate: the charge halves over every 64 s
  // the points agree.
  auto kept = [](double t) { return point(t, 430e-6 / 16, 50e-6, 430e-6 - 32 * 430e-6 / 16); };
  ASSERT_EQ(model.add(kept(96), kUnknown), ModelChange::kept);
  EXPECT_NEAR(model.wander(), charged / 2, 1e-12);
  for (int i = 3; i < 10; ++i) model.add(kept(32.0 * i + 64), kUnknown);
  EXPECT_LT(model.wander(), charged / 10);
}

// A point that contradicts the model is all that is kept: what was served
// before was wrong for its moment, so nothing before it can be trusted to
// tell the rate since. Until another point comes, the rate is the one the
// points last measured, with the prior's charge.
TEST(ClockModel, ABreakKeepsTheNewPointAndTheRateLastMeasured) {
  ClockModel model;
  for (int i = 0; i < 8; ++i) model.add(point(16.0 * i, 50e-6, 20e-6), kUnknown);
  // The upstream stepped its clock by 5 ms.
  ASSERT_EQ(model.add(point(128, 50e-6, 20e-6, 5e-3), kUnknown), ModelChange::broken);
  EXPECT_EQ(model.size(), 1u);
  const ServedCourse c = model.course(kUnknown);
  ASSERT_TRUE(c.usable);
  EXPECT_NEAR(c.rate, 50e-6, 1e-9);
  EXPECT_NEAR(c.rate_bound, kMaxRate, 1e-9);
  EXPECT_NEAR(served_error(c, 128, 50e-6), 5e-3, 1e-9);
  // The next point measures the rate again, and the step is behind it.
  EXPECT_EQ(model.add(point(130, 50e-6, 20e-6, 5e-3), kUnknown), ModelChange::kept);
  EXPECT_NEAR(model.course(kUnknown).rate_bound, 40e-6 / 2, 2e-9);
}

// The rate the points measure after a break may be an upstream's slew,
// which ends: until the points have agreed on it for a while, the change
// from the rate before the break is charged on top of the new rate's
// bound, so that a return to the old rate stays covered.
TEST(ClockModel, ARateChangeSeenAcrossABreakIsChargedUntilItSettles) {
  ClockModel model;
  for (int i = 0; i < 8; ++i) model.add(point(16.0 * i, 0, 20e-6), kUnknown);
  // From 120 s on the upstream's time gains 500 ppm on the oscillator.
  auto slewed = [](double t) { return point(t, 500e-6, 20e-6, -120 * 500e-6); };
  ASSERT_EQ(model.add(slewed(128), kUnknown), ModelChange::broken);
  for (const double t : {130.0, 132.0, 134.0}) model.add(slewed(t), kUnknown);
  const ServedCourse c = model.course(kUnknown);
  EXPECT_NEAR(c.rate, 500e-6, 20e-6);
  EXPECT_LE(c.rate - c.rate_bound - kWanderFloor, 0.0) << "a return to the rate before is covered";
  // Points that go on agreeing with the new rate settle the charge.
  const double charged = model.wander();
  for (double t = 150; t <= 150 + 64 * 5; t += 64) model.add(slewed(t), kUnknown);
  EXPECT_LT(model.wander(), charged / 10);
}

// Before the points tell, the prior does: its centre and its charge. The
// points' rate is taken where they measure it better than the prior would,
// even beyond it; where they contradict it but cannot tell the rate well,
// nothing is served.
TEST(ClockModel, ThePriorUntilThePointsTell) {
  struct Case {
    const char* name;
    RatePrior prior;
    double rate;
    double bound;         // of each point, 2 s apart
    bool usable;
    double served_rate;   // when usable
    double served_bound;
  };
  const Case cases[] = {
      {"one point, nothing disciplines the clock", kernel_prior(false, 7e-6), 0, 0, true, 0,
       kMaxRate},
      {"one point, the kernel's word", kernel_prior(true, -42e-6), 0, 0, true, -42e-6, kMaxRate},
      {"1100 ppm measured well", kUnknown, 1100e-6, 50e-6, true, 1100e-6, 50e-6},
      {"poorly measured within the prior: the rates both allow", kUnknown, 800e-6, 0.5e-3, true,
       650e-6, 350e-6},
      {"3500 ppm, poorly measured beyond the prior", kUnknown, 3500e-6, 2e-3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockModel model;
    model.add(point(0, c.rate, c.bound > 0 ? c.bound : 50e-6), kUnknown);
    if (c.bound > 0) model.add(point(2, c.rate, c.bound), kUnknown);
    const ServedCourse served = model.course(c.prior);
    ASSERT_EQ(served.usable, c.usable);
    if (!c.usable) continue;
    // A nanosecond of each bound is left for rounding.
    EXPECT_NEAR(served.rate, c.served_rate, 2e-9);
    EXPECT_NEAR(served.rate_bound, c.served_bound, 2e-9);
  }
  EXPECT_EQ(ClockModel().course(kUnknown).usable, false) << "no point, nothing to serve";
}

// The last hour's syncs, the newest two always, at most 64, in the order of
// the raw clock whatever the order they were stored in.
TEST(ClockModel, KeepsTheLastHourAndTheNewestTwo) {
  ClockModel model;
  model.add(point(0, 50e-6, 1e-5), kUnknown);
  model.add(point(3000, 50e-6, 1e-5), kUnknown);
  model.add(point(3700, 50e-6, 1e-5), kUnknown);
  EXPECT_EQ(model.size(), 2u) << "the first is more than an hour older than the newest";
  model.add(point(7400, 50e-6, 1e-5), kUnknown);
  EXPECT_EQ(model.size(), 2u) << "an interval of an hour still keeps two";
  EXPECT_NEAR(model.course(kUnknown).rate, 50e-6, 1e-10);

  ClockModel full;
  for (int i = 70; i-- > 0;) full.add(point(16.0 * i, -30e-6, 1e-5), kUnknown);  // newest first
  EXPECT_EQ(full.size(), ClockModel::kCapacity);
  EXPECT_NEAR(full.course(kUnknown).rate, -30e-6, 1e-10);
  full.clear();
  EXPECT_EQ(full.size(), 0u);
  EXPECT_FALSE(full.course(kUnknown).usable);
}

TEST(SyncPoint, TheMiddleOfTheRoundTripGoodToHalfOfIt) {
  const NtpTime t2{3976543210ULL, 0};
  const NtpTime t3 = ntp_shift(t2, 4 * 4294967);  // 4 ms later
  const std::int64_t delay = 30 * 4294967;         // 30 ms
  const SyncPoint p = sync_point(100 * kSec, 100 * kSec + 34'000'000, t2, t3, delay, -20, 500);
  EXPECT_EQ(p.raw_ns, 100 * kSec + 17'000'000);
  EXPECT_EQ(p.upstream, ntp_shift(t2, 2 * 4294967));
  EXPECT_EQ(p.delay_frac, delay);
  // 15 ms, both precisions (2^-20 s each), 15 ppm of 30 ms, and the 500 ns
  // the readings leave unknown.
  EXPECT_NEAR(p.bound_sec, 15e-3 + 2 * std::ldexp(1.0, -20) + 450e-9 + 500e-9, 5e-9);
}

}  // namespace
}  // namespace ntpserver
