// SPDX-License-Identifier: MIT
// A served time as an NTP client judges it. A client that was descheduled
// between its send and the reply's arrival sees an error the server never
// made, up to half its round trip: that is the client's own uncertainty,
// and every judgement of a served time allows for it. The exchange is
// stamped by the kernel on arrival (timed_exchange), which leaves in the
// round trip little more than the server's own time and the client's send.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "net.h"

namespace ntptest {

struct ServedTime {
  bool answered = false;
  int leap = 0;
  int stratum = 0;
  double error = 0;   // served time minus the true time, s
  double bound = 0;   // what the reply states: root delay / 2 + root dispersion, s
  double slack = 0;   // the client's own uncertainty: half its round trip, s
  // The client's round trip less the time the reply says the server held
  // the request (T3 - T2), s. Below 0, the reply says the request arrived
  // before the client sent it.
  double delay = 0;
  // Half the root delay the reply states: how far the server's own
  // measurement of its upstream may be off (a loaded machine's sync may be a
  // millisecond off), s.
  double half_root_delay = 0;
  double served = 0;  // the reply's transmit time, NTP seconds
  double age = 0;     // its transmit time less its reference time (the last sync's), s

  bool synced() const { return answered && leap != 3 && stratum < 16; }
  // Within what the reply states, beyond the client's own uncertainty by
  // no more than the rounding of the wire's fields.
  bool within_bound() const;
  // The right time: synchronised, and within its bound. A test of a fault
  // makes the fault far larger than that margin.
  bool right() const { return synced() && within_bound(); }
  // Unsynchronised, or right.
  bool honest() const { return answered && (!synced() || within_bound()); }
  // |error| beyond what the client's exchange and the server's sync may
  // each be off: what the server's keeping of time since its sync added.
  double beyond_measurements() const { return std::fabs(error) - slack - half_root_delay; }
  std::string describe() const;
};

// The reply of `x` judged against the true time, which is the system's
// real-time clock plus `ahead` seconds.
ServedTime judge_served(const TimedExchange& x, double ahead);

// One timed exchange with 127.0.0.1:port, judged so.
ServedTime ask_served(int port, double ahead, int timeout_ms = 1000);

// A sync's measurement is judged the same way: the offset that the sync
// report (ntp_sync_status) gives is `offset_sec` within half the round trip
// the report gives with it, and the report's rounding to the microsecond.
// For EXPECT_TRUE(measured(report, 0.25)).
::testing::AssertionResult measured(const std::string& sync_status, double offset_sec);

}  // namespace ntptest
