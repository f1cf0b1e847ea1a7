// SPDX-License-Identifier: MIT
#include "reply_view.h"

namespace ntpserver {

double wire_seconds_between(NtpTime a, NtpTime b) {
  const std::uint64_t fa = (a.sec << 32) | (a.frac & 0xFFFFFFFFu);
  const std::uint64_t fb = (b.sec << 32) | (b.frac & 0xFFFFFFFFu);
  return static_cast<double>(static_cast<std::int64_t>(fb - fa)) / kTwoPow32;
}

namespace {

WireTime wire_time(const std::uint8_t* p, NtpTime arrival) {
  WireTime w;
  w.set = load_be32(p) != 0 || load_be32(p + 4) != 0;
  w.time = w.set ? read_timestamp_near(p, arrival.sec) : NtpTime{};
  return w;
}

}  // namespace

ReplyView view_reply(PacketBytes reply, NtpTime sent_after, NtpTime arrival) {
  ReplyView v;
  const std::uint8_t first = reply[kOffLiVnMode];
  v.leap = packet_leap(first);
  v.version = (first >> 3) & 7;
  v.mode = packet_mode(first);
  v.stratum = reply[kOffStratum];
  v.poll = static_cast<std::int8_t>(reply[kOffPoll]);
  v.precision = static_cast<std::int8_t>(reply[kOffPrecision]);
  v.root_delay_sec = short_format_seconds(reply.data() + kOffRootDelay);
  v.root_dispersion_sec = short_format_seconds(reply.data() + kOffRootDispersion);
  header_refid_text(v.refid, v.stratum, reply.data() + kOffRefId);
  v.reference = wire_time(reply.data() + kOffRefTime, arrival);
  v.origin = wire_time(reply.data() + kOffOrigin, arrival);
  v.receive = wire_time(reply.data() + kOffReceive, arrival);
  v.transmit = wire_time(reply.data() + kOffTransmit, arrival);

  const NtpTime t1 = v.origin.time;
  v.measured = v.origin.set && wire_seconds_between(sent_after, t1) >= 0.0 &&
               wire_seconds_between(t1, arrival) >= 0.0;
  if (v.measured) {
    // Exact in integers; only the results become doubles.
    const OffsetDelay od = offset_and_delay(t1, v.receive.time, v.transmit.time, arrival);
    v.offset_sec = static_cast<double>(od.offset) / kTwoPow32;
    v.delay_sec = static_cast<double>(od.delay) / kTwoPow32;
  }
  return v;
}

}  // namespace ntpserver
