// SPDX-License-Identifier: MIT
// Receive stamps taken before a step of the host clock. The kernel stamps
// each datagram with the real-time clock as it arrives; a datagram still
// queued when the clock is stepped keeps a stamp of the old clock, as far
// off the new one as the step. The server sees every step between two of
// its own readings of the clocks, and the queue gives up its datagrams in
// the order they came, so until it has once been seen empty, a stamp may
// be of the clock before a step seen since. Pure: the server thread keeps
// one, and tells it the steps and when the queue ran empty.
#pragma once

#include <cstdint>
#include <optional>

#include "timestamp.h"

namespace ntpserver {

class StampRepair {
 public:
  // The real-time clock was stepped between the readings `before` (of the
  // old clock) and `after` (of the new one): by `stepped_ns` at the least
  // (toward 0; stepped_between's figure), `stepped_ns` + 2 x `unsure_ns` at
  // the most, the two readings' pairings each good to `unsure_ns`.
  void stepped(NtpTime before, NtpTime after, std::int64_t stepped_ns, std::int64_t unsure_ns);
  // A receive that began when `seen` steps had been seen found the queue
  // empty: what comes next arrived after that receive, and so after every
  // step seen before it. A step seen since may still have come after some
  // of what is queued now.
  std::uint64_t steps_seen() const { return seen_; }
  void queue_empty(std::uint64_t seen) {
    if (seen == seen_) steps_ = 0;
  }

  // A stamp of a datagram taken from the queue after the reading `now` of
  // the current clock, carried onto that clock: as it was, when it is
  // surely of the current clock or no later than it could be; moved by the
  // step it surely came before; or nothing, when it may be of either side
  // of a forward step (it would seem to have arrived before it did), or of
  // the clock before one of two steps or more.
  std::optional<NtpTime> on_current_clock(NtpTime stamp, NtpTime now) const;

 private:
  // The newest step, in units of 2^-32 s, and how many since the queue
  // was last empty.
  NtpTime before_{};
  NtpTime after_{};
  std::int64_t stepped_ = 0;
  std::int64_t unsure_ = 0;
  unsigned steps_ = 0;
  std::uint64_t seen_ = 0;  // every step ever
};

}  // namespace ntpserver
