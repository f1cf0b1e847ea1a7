// SPDX-License-Identifier: MIT
#include "frequency.h"

#include <algorithm>
#include <cmath>

#include "packet.h"

namespace ntpserver {

RatePrior disciplined_prior(double kernel_rate) {
  // The kernel's clock keeps the true rate, so the oscillator runs as far
  // from it as the kernel corrects; what remains is the frequency error
  // every clock is allowed, which the bound of each reply already carries.
  return RatePrior{kernel_rate, static_cast<double>(kPhiPpm) * 1e-6, 0.0};
}

// Most oscillators run within 100 ppm of their rate, which weighs the prior
// against a poorly measured rate; the charge covers any within 1000 ppm.
RatePrior undisciplined_prior() { return RatePrior{0.0, 100e-6, kMaxRate}; }

SyncPoint sync_point(std::int64_t sent_raw_ns, std::int64_t arrival_raw_ns, NtpTime t2,
                     NtpTime t3, std::int64_t delay_frac, int up_precision,
                     std::int64_t unsure_ns) {
  SyncPoint p;
  p.raw_ns = sent_raw_ns + (arrival_raw_ns - sent_raw_ns) / 2;
  // The upstream read t2 and t3 in the middle of the round trip, as the
  // raw clock counts it, give or take half of it.
  const __int128 mid = ntp_fixed(t2) + (ntp_fixed(t3) - ntp_fixed(t2)) / 2;
  p.upstream = ntp_from_fixed(mid);
  const double delay = delay_frac > 0 ? fixed_to_sec(delay_frac) : 0.0;
  p.bound_sec = delay / 2 + std::ldexp(1.0, kPrecision) + std::ldexp(1.0, up_precision) +
                delay * static_cast<double>(kPhiPpm) * 1e-6 +
                static_cast<double>(unsure_ns > 0 ? unsure_ns : 0) * 1e-9;
  return p;
}

void FrequencyFit::add(const SyncPoint& p) {
  if (count_ == kCapacity) {
    for (std::size_t i = 1; i < count_; ++i) points_[i - 1] = points_[i];
    --count_;
  }
  // Kept in order of raw time, whatever the order of the stores.
  std::size_t at = count_;
  while (at > 0 && points_[at - 1].raw_ns > p.raw_ns) {
    points_[at] = points_[at - 1];
    --at;
  }
  points_[at] = p;
  ++count_;
  const std::int64_t newest = points_[count_ - 1].raw_ns;
  std::size_t old = 0;
  while (count_ - old > 2 && newest - points_[old].raw_ns > kWindowNs) ++old;
  if (old != 0) {
    for (std::size_t i = old; i < count_; ++i) points_[i - old] = points_[i];
    count_ -= old;
  }
}

FrequencyFit::Estimate FrequencyFit::estimate() const {
  Estimate e;
  if (count_ < 2) return e;
  const SyncPoint& last = points_[count_ - 1];
  // Times in seconds from the newest point; y is the upstream's time less
  // the raw clock's, whose slope is the rate.
  double x[kCapacity];
  double y[kCapacity];
  double w[kCapacity];
  double sw = 0, swx = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    x[i] = static_cast<double>(points_[i].raw_ns - last.raw_ns) * 1e-9;
    y[i] = fixed_to_sec(ntp_difference(points_[i].upstream, last.upstream)) - x[i];
    w[i] = 1.0 / (points_[i].bound_sec * points_[i].bound_sec);
    sw += w[i];
    swx += w[i] * x[i];
  }
  const double mean = swx / sw;
  double sxx = 0;
  for (std::size_t i = 0; i < count_; ++i) sxx += w[i] * (x[i] - mean) * (x[i] - mean);
  if (!(sxx > 0)) return e;
  // The slope is a sum of weights times the points; its error is that sum
  // over the points' errors, at most the sum of the weights' sizes times
  // the points' bounds.
  double rate = 0, bound = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const double c = w[i] * (x[i] - mean) / sxx;
    rate += c * y[i];
    bound += std::fabs(c) * points_[i].bound_sec;
  }
  if (!(std::fabs(rate) <= kMaxRate)) return e;
  e.known = true;
  e.rate = rate;
  e.bound = bound;
  return e;
}

ServedRate choose_rate(const FrequencyFit::Estimate& estimate, const RatePrior& prior) {
  if (!estimate.known) return ServedRate{prior.rate, prior.charge};
  // An oscillator that is surely farther from the prior than most are (by
  // the measured rate less its bound) is weighed as at least that far off:
  // it stands out of the noise. The error of the mix is its share of each
  // one's error.
  const double width =
      std::max(prior.width, std::fabs(estimate.rate - prior.rate) - estimate.bound);
  const double w2 = width * width;
  const double b2 = estimate.bound * estimate.bound;
  const double k = w2 + b2 > 0 ? w2 / (w2 + b2) : 1.0;
  return ServedRate{k * estimate.rate + (1 - k) * prior.rate,
                    k * estimate.bound + (1 - k) * prior.charge};
}

}  // namespace ntpserver
