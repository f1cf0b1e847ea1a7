// SPDX-License-Identifier: MIT
#include "frequency.h"

#include <algorithm>
#include <cmath>


namespace ntpserver {

RatePrior kernel_prior(bool disciplined, double kernel_rate) {
  return RatePrior{disciplined ? kernel_rate : 0.0, kMaxRate};
}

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
  p.delay_frac = delay_frac > 0 ? delay_frac : 0;
  return p;
}

namespace {

// The lines are y = a + r·x, with x the raw clock's seconds from a
// reference point and y the upstream's time less the raw clock's, both
// from that point: r is the rate served, a the offset at the reference.
// The lines through every interval form a convex polygon in (a, r).
constexpr double kRateBox = 1e-2;   // no working oscillator runs 1 % off
constexpr double kSlackSec = 1e-9;  // for the rounding of the points' arithmetic
// A rate known this well is what is assumed of the oscillator after a break.
constexpr double kMeasuredWell = 100e-6;
// A wander charged halves over every this many seconds the points agree.
constexpr double kSettleSec = 64.0;
// The points of a burst, seconds apart, cannot tell a slew from a new rate.
constexpr std::int64_t kBurstSpanNs = 16'000'000'000;
constexpr int kMaxVertices = 2 * (4 + 2 * static_cast<int>(ClockModel::kCapacity) + 2);

struct Vertex {
  double a, r;
};

struct Lines {
  Vertex v[kMaxVertices];
  int n = 0;
  bool empty() const { return n == 0; }
};

struct Range {
  double lo, hi;
  double mid() const { return lo + (hi - lo) / 2; }
  double half() const { return (hi - lo) / 2; }
};

// Keeps the lines with c0 + ca·a + cr·r <= 0.
void clip(Lines& lines, double c0, double ca, double cr) {
  Lines out;
  for (int i = 0; i < lines.n && out.n + 2 <= kMaxVertices; ++i) {
    const Vertex& s = lines.v[i];
    const Vertex& e = lines.v[(i + 1) % lines.n];
    const double fs = c0 + ca * s.a + cr * s.r;
    const double fe = c0 + ca * e.a + cr * e.r;
    if (fs <= 0) out.v[out.n++] = s;
    if ((fs < 0 && fe > 0) || (fs > 0 && fe < 0)) {
      const double t = fs / (fs - fe);
      out.v[out.n++] = Vertex{s.a + t * (e.a - s.a), s.r + t * (e.r - s.r)};
    }
  }
  lines = out;
}

double seconds_from(const SyncPoint& p, const SyncPoint& ref) {
  return static_cast<double>(p.raw_ns - ref.raw_ns) * 1e-9;
}

double offset_from(const SyncPoint& p, const SyncPoint& ref, double x) {
  return fixed_to_sec(ntp_difference(p.upstream, ref.upstream)) - x;
}

void through(Lines& lines, const SyncPoint& p, const SyncPoint& ref) {
  const double x = seconds_from(p, ref);
  const double y = offset_from(p, ref, x);
  const double b = p.bound_sec + kSlackSec;
  clip(lines, -(y + b), 1.0, x);
  clip(lines, y - b, -1.0, -x);
}

// Every line within the rate box that passes through the intervals of
// points [first, last), from the reference point `ref` among them.
Lines lines_through(const SyncPoint* points, std::size_t first, std::size_t last,
                    const SyncPoint& ref) {
  const double b = ref.bound_sec + kSlackSec;
  Lines lines;
  lines.v[0] = {-b, -kRateBox};
  lines.v[1] = {b, -kRateBox};
  lines.v[2] = {b, kRateBox};
  lines.v[3] = {-b, kRateBox};
  lines.n = 4;
  for (std::size_t i = first; i < last && !lines.empty(); ++i) {
    if (&points[i] != &ref) through(lines, points[i], ref);
  }
  return lines;
}

void within_rates(Lines& lines, double lo, double hi) {
  clip(lines, lo, 0.0, -1.0);
  clip(lines, -hi, 0.0, 1.0);
}

Range values_at(const Lines& lines, double x) {
  Range range{INFINITY, -INFINITY};
  for (int i = 0; i < lines.n; ++i) {
    const double v = lines.v[i].a + lines.v[i].r * x;
    range.lo = std::min(range.lo, v);
    range.hi = std::max(range.hi, v);
  }
  return range;
}

Range rates_of(const Lines& lines) {
  Range range{INFINITY, -INFINITY};
  for (int i = 0; i < lines.n; ++i) {
    range.lo = std::min(range.lo, lines.v[i].r);
    range.hi = std::max(range.hi, lines.v[i].r);
  }
  return range;
}

// The upstream's time at the reference point, less the raw clock's, as
// every point's interval carried there at the rates the points allow, and
// by the wander every clock is allowed over the way: a line through the
// intervals may miss a rate that wandered within them, the truth may not.
// Each carried interval holds, and so does where they all meet.
Range carried_to(const SyncPoint* points, std::size_t count, const SyncPoint& ref,
                 const Range& rates) {
  Range meet{-ref.bound_sec - kSlackSec, ref.bound_sec + kSlackSec};
  for (std::size_t i = 0; i < count; ++i) {
    const double x = seconds_from(points[i], ref);
    const double y = offset_from(points[i], ref, x);
    const double way = -x;  // how far before the reference, s
    const double widened = points[i].bound_sec + kSlackSec + kWanderFloor * std::fabs(way);
    meet.lo = std::max(meet.lo, y + std::min(rates.lo * way, rates.hi * way) - widened);
    meet.hi = std::min(meet.hi, y + std::max(rates.lo * way, rates.hi * way) + widened);
  }
  // The intervals always meet, unless the rounding of a point that bounds
  // the rates makes two of them touch only: keep the reference's then.
  if (meet.lo > meet.hi) meet = Range{-ref.bound_sec - kSlackSec, ref.bound_sec + kSlackSec};
  return meet;
}

// The weighted least-squares line through the points (weights 1 / bound²),
// at the reference point; none from fewer than two points or from points
// all at one moment.
struct Line {
  bool known = false;
  double offset = 0.0;
  double rate = 0.0;
};
Line weighted_fit(const SyncPoint* points, std::size_t count, const SyncPoint& ref) {
  double sw = 0, swx = 0, swy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = seconds_from(points[i], ref);
    const double w = 1.0 / (points[i].bound_sec * points[i].bound_sec);
    sw += w;
    swx += w * x;
    swy += w * offset_from(points[i], ref, x);
  }
  if (count < 2 || !(sw > 0)) return {};
  const double mx = swx / sw, my = swy / sw;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = seconds_from(points[i], ref);
    const double w = 1.0 / (points[i].bound_sec * points[i].bound_sec);
    sxx += w * (x - mx) * (x - mx);
    sxy += w * (x - mx) * (offset_from(points[i], ref, x) - my);
  }
  if (!(sxx > 0)) return {};
  const double rate = sxy / sxx;
  return Line{true, my - rate * mx, rate};
}

double apart(const Range& a, const Range& b) {
  return std::max({0.0, a.lo - b.hi, b.lo - a.hi});
}

}  // namespace

void ClockModel::clear() {
  count_ = 0;
  wander_ = 0.0;
  measured_ = false;
  measured_rate_ = 0.0;
  settling_ = false;
  broken_at_ns_ = 0;
  settled_rate_ = 0.0;
}

ModelChange ClockModel::add(const SyncPoint& p, const RatePrior& prior) {
  const double gap = count_ > 0 ? std::fabs(seconds_from(p, points_[count_ - 1])) : 0.0;
  // The rate change the point shows beyond what the served rate was known
  // to and the wander every clock is allowed: a wander the bounds do not
  // explain, charged from now on until the points agree again.
  double shown = 0.0;
  Range before_rates{0.0, 0.0};
  const bool tested = count_ >= 2;
  if (tested) {
    const SyncPoint& ref = points_[count_ - 1];
    const double x = seconds_from(p, ref);
    const double y = offset_from(p, ref, x);
    before_rates = rates_of(lines_through(points_, 0, count_, ref));
    const ServedCourse claim = course(prior);
    if (claim.usable) {
      const double served = fixed_to_sec(ntp_difference(claim.anchor, ref.upstream)) + claim.rate * x;
      const double off = std::fabs(y - served) - p.bound_sec - claim.anchor_bound;
      if (gap > 0) shown = std::max(0.0, 2 * off / gap - (claim.rate_bound - wander_) - kWanderFloor);
      // A point that the claim for its moment does not meet breaks the
      // model: what was served then was wrong, so nothing before it tells
      // the course since.
      if (off > (claim.rate_bound + kWanderFloor) * gap) {
        points_[0] = p;
        count_ = 1;
        // A break may be a step as well as a change of rate: the rate the
        // points measure next tells which, against the one before.
        settling_ = measured_;
        broken_at_ns_ = p.raw_ns;
        return ModelChange::broken;
      }
    }
  }
  if (count_ == kCapacity) {
    std::copy(points_ + 1, points_ + count_, points_);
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
  // The last hour's points stay, and always the newest two.
  const std::int64_t newest = points_[count_ - 1].raw_ns;
  std::size_t old = 0;
  while (count_ - old > 2 && newest - points_[old].raw_ns > kWindowNs) ++old;
  // The oldest go until one line passes through every interval left.
  bool trimmed = false;
  Lines lines = lines_through(points_, old, count_, points_[count_ - 1]);
  while (lines.empty() && count_ - old > 1) {
    ++old;
    trimmed = true;
    lines = lines_through(points_, old, count_, points_[count_ - 1]);
  }
  if (old != 0) {
    std::copy(points_ + old, points_ + count_, points_);
    count_ -= old;
  }
  // The wander charged settles as the time the points agree over grows.
  // Rates that disagree beyond their bounds once the oldest points went
  // show a wander too.
  wander_ = std::max(wander_ * std::exp2(-gap / kSettleSec), shown);
  if (trimmed && tested) wander_ = std::max(wander_, apart(before_rates, rates_of(lines)));
  if (count_ >= 2 && !lines.empty()) {
    const Range rates = rates_of(lines);
    if (rates.half() <= kMeasuredWell) {
      // The rate measured after a break may be an upstream's slew, which
      // ends: its change from the rate before is charged too, as long as
      // the points since the break span less than a burst's.
      if (settling_) {
        wander_ = std::max(wander_, apart(Range{settled_rate_, settled_rate_}, rates));
        settling_ = p.raw_ns < broken_at_ns_ + kBurstSpanNs;
      }
      measured_ = true;
      measured_rate_ = rates.mid();
      if (!settling_) settled_rate_ = measured_rate_;
    }
  }
  if (count_ == 1) return ModelChange::started;
  return trimmed ? ModelChange::trimmed : ModelChange::kept;
}

ServedCourse ClockModel::course(const RatePrior& prior) const {
  ServedCourse c;
  if (count_ == 0) return c;
  const SyncPoint& ref = points_[count_ - 1];
  const RatePrior centre = measured_ ? RatePrior{measured_rate_, prior.charge} : prior;
  const Lines all = lines_through(points_, 0, count_, ref);
  Lines lines = all;
  within_rates(lines, centre.rate - centre.charge, centre.rate + centre.charge);
  if (lines.empty()) {
    // The points contradict the prior: they alone say what the rate is,
    // if they say it better than the prior would have.
    lines = all;
    if (lines.empty() || rates_of(lines).half() > kMaxRate) return c;
  }
  const Range rates = rates_of(lines);
  const Range holds = carried_to(points_, count_, ref, rates);
  // Served from the line that fits the points best, which averages their
  // errors, within what the points allow; bounded by the farthest they
  // allow from it. Where the prior narrowed the rates, the points do not
  // tell the rate, and the middle of what is allowed is nearest to all of it.
  Line best = weighted_fit(points_, count_, ref);
  if (!best.known) best = Line{true, values_at(lines, 0.0).mid(), rates.mid()};
  const bool assumed = rates.half() < rates_of(all).half();
  const double rate = assumed ? rates.mid() : std::clamp(best.rate, rates.lo, rates.hi);
  const double served = std::clamp(best.offset, holds.lo, holds.hi);
  c.usable = true;
  c.anchor = ntp_shift(ref.upstream, std::llround(served * kTwoPow32));
  c.anchor_raw_ns = ref.raw_ns;
  c.anchor_bound = std::max(served - holds.lo, holds.hi - served);
  c.rate = rate;
  c.rate_bound = std::max(rate - rates.lo, rates.hi - rate) + wander_;
  c.points = static_cast<int>(count_);
  c.delay_frac = ref.delay_frac;
  for (std::size_t i = 0; i < count_; ++i) c.delay_frac = std::min(c.delay_frac, points_[i].delay_frac);
  return c;
}

}  // namespace ntpserver
