// SPDX-License-Identifier: MIT
// The oscillator's rate from the syncs: the fit's slope and the bound of its
// error, which window of syncs it keeps, and how the rate served weighs the
// fit against what is assumed before it.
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

// A sync `t` seconds after raw time zero on an oscillator whose error
// against the upstream is `rate` (0.0001: the upstream gains 100 us a
// second on it), the point `error` seconds off and good to `bound`.
SyncPoint point(double t, double rate, double bound, double error = 0.0) {
  const double upstream_since = t * (1.0 + rate) + error;
  return SyncPoint{static_cast<std::int64_t>(t * 1e9),
                   ntp_shift(kUpstreamAtZero, static_cast<std::int64_t>(upstream_since * 4294967296.0)),
                   bound};
}

TEST(FrequencyFit, TwoSyncsGiveTheSlopeAndTheSumOfTheirBoundsOverTheBaseline) {
  for (const double rate : {0.0, 100e-6, -100e-6, 800e-6, -999e-6}) {
    SCOPED_TRACE(rate);
    FrequencyFit fit;
    fit.add(point(0, rate, 50e-6));
    EXPECT_FALSE(fit.estimate().known) << "one sync tells no rate";
    fit.add(point(64, rate, 30e-6));
    const FrequencyFit::Estimate e = fit.estimate();
    ASSERT_TRUE(e.known);
    EXPECT_NEAR(e.rate, rate, 1e-11);
    EXPECT_NEAR(e.bound, 80e-6 / 64, 1e-12);
  }
}

// However each point's error falls within its bound, the fitted rate is
// within the fit's bound of the true one, and more syncs over a longer
// baseline narrow it.
TEST(FrequencyFit, TheBoundHoldsForAnyErrorsWithinThePointsBounds) {
  std::mt19937_64 random(20261226);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  double previous_bound = 1.0;
  for (const int syncs : {2, 4, 16, 32}) {
    for (int trial = 0; trial < 200; ++trial) {
      const double rate = 400e-6 * unit(random);
      FrequencyFit fit;
      for (int i = 0; i < syncs; ++i) {
        // A jittery path: each point good to 2..15 ms, its error anywhere in
        // that, the worst (its edges) included.
        const double bound = 2e-3 + 13e-3 * (0.5 + 0.5 * unit(random));
        const double edge = trial % 4 == 0 ? (i % 2 == 0 ? 1.0 : -1.0) : unit(random);
        fit.add(point(64.0 * i, rate, bound, bound * edge));
      }
      const FrequencyFit::Estimate e = fit.estimate();
      ASSERT_TRUE(e.known);
      // The points' times are held to 2^-32 s, on top of their bounds.
      ASSERT_LE(std::fabs(e.rate - rate), e.bound + 1e-11) << syncs << " syncs";
      if (trial == 0) {
        EXPECT_LT(e.bound, previous_bound) << syncs << " syncs";
        previous_bound = e.bound;
      }
    }
  }
  EXPECT_LT(previous_bound, 40e-6);  // 32 syncs of a 30 ms path over 33 minutes
}

TEST(FrequencyFit, ASyncWithALongRoundTripWeighsLess) {
  FrequencyFit even;
  FrequencyFit weighed;
  for (int i = 0; i < 8; ++i) {
    const bool slow = i == 5;
    // The slow one is 20 ms off, within its 25 ms bound.
    even.add(point(64.0 * i, 0, 25e-3, slow ? 20e-3 : 0));
    weighed.add(point(64.0 * i, 0, slow ? 25e-3 : 50e-6, slow ? 20e-3 : 0));
  }
  EXPECT_LT(std::fabs(weighed.estimate().rate), std::fabs(even.estimate().rate) / 100);
}

TEST(FrequencyFit, NoRateBeyondAThousandPpmNorFromOneMoment) {
  FrequencyFit fast;
  fast.add(point(0, 1.2e-3, 1e-6));
  fast.add(point(64, 1.2e-3, 1e-6));
  EXPECT_FALSE(fast.estimate().known);
  FrequencyFit same;
  same.add(point(10, 0, 1e-6));
  same.add(point(10, 0, 1e-6, 1e-6));
  EXPECT_FALSE(same.estimate().known);
}

// The last hour's syncs, the newest two always, at most 32, in the order of
// the raw clock whatever the order they were stored in.
TEST(FrequencyFit, KeepsTheLastHourAndTheNewestTwo) {
  FrequencyFit fit;
  fit.add(point(0, 50e-6, 1e-5));
  fit.add(point(3000, 50e-6, 1e-5));
  fit.add(point(3700, 50e-6, 1e-5));
  EXPECT_EQ(fit.size(), 2u) << "the first is more than an hour older than the newest";
  fit.add(point(7400, 50e-6, 1e-5));
  EXPECT_EQ(fit.size(), 2u) << "an interval of an hour still keeps two";
  EXPECT_NEAR(fit.estimate().rate, 50e-6, 1e-10);

  FrequencyFit full;
  for (int i = 40; i-- > 0;) full.add(point(16.0 * i, -30e-6, 1e-5));  // newest first
  EXPECT_EQ(full.size(), 32u);
  EXPECT_NEAR(full.estimate().rate, -30e-6, 1e-10);
  full.clear();
  EXPECT_EQ(full.size(), 0u);
  EXPECT_FALSE(full.estimate().known);
}

TEST(ChooseRate, TheFitWhereItIsKnownWellThePriorWhereItIsNot) {
  const RatePrior wide = undisciplined_prior();
  EXPECT_EQ(wide.rate, 0.0);
  EXPECT_EQ(wide.charge, 1e-3);
  const ServedRate none = choose_rate(FrequencyFit::Estimate{}, wide);
  EXPECT_EQ(none.rate, 0.0);
  EXPECT_EQ(none.bound, 1e-3);

  const ServedRate good = choose_rate(FrequencyFit::Estimate{true, 120e-6, 1e-6}, wide);
  EXPECT_NEAR(good.rate, 120e-6, 2e-8);
  EXPECT_NEAR(good.bound, 1e-6, 1e-7);

  // Known as well as oscillators usually are (100 ppm) and no farther off:
  // half of each, and half of each one's bound.
  const ServedRate poor = choose_rate(FrequencyFit::Estimate{true, 80e-6, 100e-6}, wide);
  EXPECT_NEAR(poor.rate, 40e-6, 1e-12);
  EXPECT_NEAR(poor.bound, 550e-6, 1e-12);
  // Two syncs 64 s apart over a 30 ms round trip: drawn well toward the
  // prior.
  const ServedRate jittery = choose_rate(FrequencyFit::Estimate{true, 300e-6, 470e-6}, wide);
  EXPECT_LT(jittery.rate, 100e-6);
  EXPECT_GT(jittery.bound, 800e-6);
  // 800 ppm known to 125 ppm (a loaded machine's syncs) stands out of the
  // noise: used nearly as it is.
  const ServedRate far = choose_rate(FrequencyFit::Estimate{true, 800e-6, 125e-6}, wide);
  EXPECT_GT(far.rate, 770e-6);
  EXPECT_LT(far.bound, 160e-6);

  // A disciplined clock's rate is the kernel's; a poor fit hardly moves it,
  // and its own error is what every clock is allowed, already charged.
  const RatePrior kernel = disciplined_prior(-42e-6);
  const ServedRate kept = choose_rate(FrequencyFit::Estimate{true, 400e-6, 470e-6}, kernel);
  EXPECT_NEAR(kept.rate, -42e-6, 1e-6);
  EXPECT_LT(kept.bound, 1e-6);
  EXPECT_EQ(choose_rate(FrequencyFit::Estimate{}, kernel).bound, 0.0);
}

TEST(SyncPoint, TheMiddleOfTheRoundTripGoodToHalfOfIt) {
  const NtpTime t2{3976543210ULL, 0};
  const NtpTime t3 = ntp_shift(t2, 4 * 4294967);  // 4 ms later
  const std::int64_t delay = 30 * 4294967;         // 30 ms
  const SyncPoint p = sync_point(100 * kSec, 100 * kSec + 34'000'000, t2, t3, delay, -20, 500);
  EXPECT_EQ(p.raw_ns, 100 * kSec + 17'000'000);
  EXPECT_EQ(p.upstream, ntp_shift(t2, 2 * 4294967));
  // 15 ms, both precisions (2^-20 s each), 15 ppm of 30 ms, and the 500 ns
  // the readings leave unknown.
  EXPECT_NEAR(p.bound_sec, 15e-3 + 2 * std::ldexp(1.0, -20) + 450e-9 + 500e-9, 5e-9);
}

}  // namespace
}  // namespace ntpserver
