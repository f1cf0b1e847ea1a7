#include "reply_view.h"

#include <cstdio>

namespace ntpserver {

void header_refid_text(char out[16], int stratum, const std::uint8_t refid[4]) {
  bool code = stratum <= 1 || stratum >= 16;
  for (int i = 0; i < 4 && code; ++i) code = refid[i] == 0 || (refid[i] >= 0x20 && refid[i] <= 0x7E);
  if (code) {
    std::snprintf(out, 16, "%.4s", reinterpret_cast<const char*>(refid));
  } else {
    std::snprintf(out, 16, "%u.%u.%u.%u", refid[0], refid[1], refid[2], refid[3]);
  }
}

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

ReplyView view_reply(const std::uint8_t* reply, NtpTime sent_after, NtpTime arrival) {
  ReplyView v;
  const std::uint8_t first = reply[kOffLiVnMode];
  v.leap = packet_leap(first);
  v.version = (first >> 3) & 7;
  v.mode = packet_mode(first);
  v.stratum = reply[kOffStratum];
  v.poll = static_cast<std::int8_t>(reply[kOffPoll]);
  v.precision = static_cast<std::int8_t>(reply[kOffPrecision]);
  v.root_delay_sec = short_format_seconds(reply + kOffRootDelay);
  v.root_dispersion_sec = short_format_seconds(reply + kOffRootDispersion);
  header_refid_text(v.refid, v.stratum, reply + kOffRefId);
  v.reference = wire_time(reply + kOffRefTime, arrival);
  v.origin = wire_time(reply + kOffOrigin, arrival);
  v.receive = wire_time(reply + kOffReceive, arrival);
  v.transmit = wire_time(reply + kOffTransmit, arrival);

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
