// SPDX-License-Identifier: MIT
#include "packet.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ntpserver {

namespace {

constexpr std::uint64_t kFixedSixteenSeconds = std::uint64_t{16} << 32;

// A time in units of 2^-32 s to NTP short format, rounded up and capped.
std::uint32_t short_rounded_up(std::uint64_t fixed) {
  if (fixed >= kFixedSixteenSeconds) return kMaxRootShort;
  return static_cast<std::uint32_t>((fixed + 0xFFFF) >> 16);
}

// 15 ppm of a duration in units of 2^-32 s, rounded up; durations beyond
// what could still fit under the 16 s cap are cut first, so nothing
// overflows.
std::uint64_t phi_of(std::int64_t duration) {
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 53;  // about 24 days
  if (duration <= 0) return 0;
  const auto d = static_cast<std::uint64_t>(duration);
  return ((d < kLongest ? d : kLongest) * kPhiPpm + 999999) / 1000000;
}

std::uint64_t delay_fixed(const SyncSnapshot& sync) {
  return sync.path_delay_frac > 0 ? static_cast<std::uint64_t>(sync.path_delay_frac) : 0;
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > kFixedSixteenSeconds || b > kFixedSixteenSeconds ? kFixedSixteenSeconds : a + b;
}

// The origin field is the transmit timestamp `t1`, as it went on the wire.
bool origin_is(PacketBytes reply, NtpTime t1) {
  std::uint8_t sent[kTimestampSize];
  write_timestamp(sent, t1);
  return std::memcmp(reply.data() + kOffOrigin, sent, kTimestampSize) == 0;
}

}  // namespace

std::uint32_t root_delay_short(const SyncSnapshot& sync) {
  return short_rounded_up(
      saturated_sum(std::uint64_t{sync.up_root_delay} << 16, delay_fixed(sync)));
}

namespace {

// What `rate` seconds per second costs over `age` (units of 2^-32 s),
// rounded up and saturated.
std::uint64_t rate_of(double rate, std::int64_t age) {
  if (age <= 0 || !(rate > 0)) return 0;
  const double v = std::ceil(rate * static_cast<double>(age));
  return v >= static_cast<double>(kFixedSixteenSeconds) ? kFixedSixteenSeconds
                                                        : static_cast<std::uint64_t>(v);
}

// The served receive time of a request whose stamp lies `before` (2^-32 s
// of the real-time clock) before the reply's transmit: as far back from
// the served transmit time on the served clock, which runs at 1 + rate
// against the raw one while the real-time clock lately ran at 1 + slew.
// The wait is counted short rather than long: carried over to the raw
// clock at the fastest rate the real-time clock may lately have run, and
// on at the slowest rate the served time may truly run (its rate less the
// rate's bound and the frequency error every clock is allowed), so that
// however long a request waited, the reply never says it came before it
// was sent. What that leaves out only makes its wait seem shorter.
NtpTime served_receive(const SyncSnapshot& sync, NtpTime transmit, std::int64_t before,
                       const ReplyClocks& at) {
  if (before <= 0) return transmit;
  const double slowest = 1.0 + sync.rate - sync.rate_bound - static_cast<double>(kPhiPpm) * 1e-6;
  const double scale = slowest / (1.0 + at.slew + at.slew_unsure);
  if (!(scale > 0)) return transmit;
  const double back = static_cast<double>(before) * scale;
  return ntp_shift(transmit, back < 9e18 ? -std::llround(back) : INT64_MIN);
}

}  // namespace

std::uint32_t root_dispersion_short(const SyncSnapshot& sync, std::int64_t age_ns) {
  // The upstream's own, and what the syncs leave unknown of the upstream's
  // time at the anchor beyond half the root delay's round trip.
  std::uint64_t d = saturated_sum(std::uint64_t{sync.up_root_disp} << 16, sync.anchor_disp);
  // Then what the served time may have gained or lost since: the frequency
  // error over the age, and what the rate it is served at may be off.
  const std::int64_t age = fixed_from_ns(age_ns);
  d = saturated_sum(d, phi_of(age));
  d = saturated_sum(d, rate_of(sync.rate_bound, age));
  return short_rounded_up(d);
}

int served_leap(const SyncSnapshot& sync, NtpTime served) {
  return served.sec < sync.leap_until ? (sync.up_leap & 3) : 0;
}

void build_reply(PacketBytes request, NtpTime received, const ReplyClocks& at,
                 const SyncSnapshot& sync, NtpTime started,
                 std::span<std::uint8_t, kPacketSize> reply) {
  std::memset(reply.data(), 0, kPacketSize);
  NtpTime reference = started;
  NtpTime transmit = at.real;
  if (sync.synced) {
    transmit = served_at(sync, at.raw_ns);
    received = served_receive(sync, transmit, ntp_difference(at.real, received), at);
    // The upstream's time at the last good sync.
    if (sync.last_sync.sec != 0) reference = sync.anchor;
    store_be32(reply.data() + kOffRootDelay, root_delay_short(sync));
    store_be32(reply.data() + kOffRootDispersion,
               root_dispersion_short(sync, at.raw_ns - sync.anchor_raw_ns));
    std::memcpy(reply.data() + kOffRefId, sync.up_refid, 4);
    reply[kOffLiVnMode] =
        static_cast<std::uint8_t>(served_leap(sync, transmit) << 6 | kByteServerSynced);
  } else {
    reply[kOffLiVnMode] = kByteServerUnsynced;
    std::memcpy(reply.data() + kOffRefId, "ZELM", 4);
  }
  // A request never arrives after its reply leaves: a stamp from before a
  // backward step of the host clock would otherwise claim so.
  if (ntp_fixed(received) > ntp_fixed(transmit)) received = transmit;
  // A clock set after the reply left would be a lie: a host clock stepped
  // back past the sync or the start would otherwise claim one.
  if (ntp_fixed(reference) > ntp_fixed(transmit)) reference = transmit;
  reply[kOffStratum] = static_cast<std::uint8_t>(served_stratum(sync.synced, sync.up_stratum));
  reply[kOffPoll] = 6;
  reply[kOffPrecision] = static_cast<std::uint8_t>(kPrecision);
  write_timestamp(reply.data() + kOffRefTime, reference);
  std::memcpy(reply.data() + kOffOrigin, request.data() + kOffTransmit, kTimestampSize);
  write_timestamp(reply.data() + kOffReceive, received);
  write_timestamp(reply.data() + kOffTransmit, transmit);
}

Packet build_request(NtpTime transmit) {
  Packet request{};
  request[kOffLiVnMode] = kByteClientRequest;
  write_timestamp(request.data() + kOffTransmit, transmit);
  return request;
}

bool answers_request(std::span<const std::uint8_t> reply, PacketBytes request) {
  return reply.size() == kPacketSize &&
         std::memcmp(reply.data() + kOffOrigin, request.data() + kOffTransmit,
                     kTimestampSize) == 0;
}

Measurement judge_reply(PacketBytes reply, NtpTime t1, NtpTime t4) {
  return judge_reply(reply, t1, t4, ntp_difference(t4, t1));
}

Measurement judge_reply(PacketBytes reply, NtpTime t1, NtpTime t4, std::int64_t round_trip) {
  Measurement m;
  auto refused = [&m](Verdict why) {
    m.verdict = why;
    return m;
  };
  const std::uint8_t first = reply[kOffLiVnMode];
  const int leap = packet_leap(first);
  if (leap == kLeapAlarm) return refused(Verdict::unsynchronised);
  const int stratum = reply[kOffStratum];
  if (stratum == 0) return refused(Verdict::kiss_code);
  if (stratum >= 16) return refused(Verdict::bad_stratum);
  const std::uint8_t mode = packet_mode(first);
  if (mode != kModeServer && mode != kModeBroadcast) return refused(Verdict::wrong_mode);
  // A reply must answer our own request: a stale or forged datagram does not
  // carry the transmit timestamp we just sent.
  if (!origin_is(reply, t1)) return refused(Verdict::wrong_origin);

  // The wire carries only 32 bits of seconds: take the era nearest to T1.
  const NtpTime t2 = read_timestamp_near(reply.data() + kOffReceive, t1.sec);
  const NtpTime t3 = read_timestamp_near(reply.data() + kOffTransmit, t1.sec);
  const __int128 offset = offset_and_delay(t1, t2, t3, t4).offset;
  const __int128 delay = static_cast<__int128>(round_trip) - (ntp_fixed(t3) - ntp_fixed(t2));
  constexpr __int128 kLimit = __int128{1000} * kFixedOneSecond;
  if (offset > kLimit || offset < -kLimit) return refused(Verdict::offset_too_large);

  m.verdict = Verdict::accepted;
  m.offset_frac = static_cast<std::int64_t>(offset);
  m.delay_frac = delay < 0 ? 0 : saturate_int64(delay);
  m.stratum = stratum;
  std::memcpy(m.refid, reply.data() + kOffRefId, 4);
  m.leap = leap;
  m.root_delay = load_be32(reply.data() + kOffRootDelay);
  m.root_disp = load_be32(reply.data() + kOffRootDispersion);
  m.precision = static_cast<std::int8_t>(reply[kOffPrecision]);
  m.t2 = t2;
  m.t3 = t3;
  return m;
}

void header_refid_text(char out[16], int stratum, const std::uint8_t refid[4]) {
  bool code = stratum <= 1 || stratum >= 16;
  for (int i = 0; i < 4 && code; ++i) code = refid[i] == 0 || (refid[i] >= 0x20 && refid[i] <= 0x7E);
  if (code) {
    std::snprintf(out, 16, "%.4s", reinterpret_cast<const char*>(refid));
  } else {
    std::snprintf(out, 16, "%u.%u.%u.%u", refid[0], refid[1], refid[2], refid[3]);
  }
}

}  // namespace ntpserver
