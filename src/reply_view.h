// SPDX-License-Identifier: MIT
// A server's reply as its client reads it: every header field decoded, and
// the clock offset and round-trip delay measured with the reply's own origin
// timestamp as the moment the request left. Pure: the caller reads the
// clock; nothing here touches the library's state.
#pragma once

#include <cstdint>

#include "packet.h"
#include "timestamp.h"

namespace ntpserver {

// b - a in seconds for two wire times, taken in 32.32 fixed point modulo
// 2^64, so it needs no era and loses no precision before it becomes a
// double (right while the two lie within 68 years of each other).
double wire_seconds_between(NtpTime a, NtpTime b);

struct WireTime {
  bool set = false;  // false: the field is all zero, "not set"
  NtpTime time;      // carried into the era nearest to the arrival
};

struct ReplyView {
  int leap = 0;
  int version = 0;
  int mode = 0;
  int stratum = 0;
  int poll = 0;       // log2 seconds, signed
  int precision = 0;  // log2 seconds, signed
  double root_delay_sec = 0.0;
  double root_dispersion_sec = 0.0;
  char refid[16] = {};
  WireTime reference, origin, receive, transmit;
  // True when the origin is the transmit time of our own request: no
  // earlier than `sent_after` (a clock reading before the request was
  // stamped) and no later than the arrival. Only then are offset and delay
  // known; any other origin would measure something else.
  bool measured = false;
  double offset_sec = 0.0;  // the server's clock minus ours
  double delay_sec = 0.0;   // round trip minus the server's own time; not clamped
};

// `reply` holds the 48 bytes as received; `arrival` is the clock read right
// after they came.
ReplyView view_reply(PacketBytes reply, NtpTime sent_after, NtpTime arrival);

}  // namespace ntpserver
