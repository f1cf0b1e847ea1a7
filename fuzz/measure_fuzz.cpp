// SPDX-License-Identifier: MIT
// Any upstream reply with any local times around it: a reply is accepted
// exactly when its header is usable and the offset, worked out here on its
// own, is within 1000 s; an accepted measurement is finite, its delay is
// never negative, and its stratum is 1..15.
//
// Input: the 48-byte reply, then (missing bytes read as 0)
//   [48]      bit 0: the reply is made to echo the request (origin = T1 on
//             the wire); otherwise its own bytes 24-31 stand
//             bits 1-2: where T1 lies: 0 and 3 around the 2036 rollover,
//             1 anywhere in the first four NTP eras, 2 near today
//   [49..56]  unused
//   [57..64]  T1 seconds (scaled to the range above)   [65..68] its fraction
//   [69..72]  T4 - T1, a signed count of microseconds (a step of the host
//             clock can make it negative)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "packet.h"
#include "timestamp.h"

namespace {

using namespace ntpserver;

constexpr std::size_t kInput = 73;
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

std::uint64_t load_u64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

void require(bool ok) {
  if (!ok) std::abort();
}

// The wire timestamp placed in whichever era puts it nearest to `pivot`
// (never before era 0).
long double nearest(const std::uint8_t* p, std::uint64_t pivot) {
  const std::uint64_t sec32 = load_be32(p);
  const std::uint64_t era = pivot / kEra;
  std::uint64_t best = era * kEra + sec32;
  auto distance = [pivot](std::uint64_t s) { return s > pivot ? s - pivot : pivot - s; };
  if (era > 0 && distance((era - 1) * kEra + sec32) < distance(best)) best = (era - 1) * kEra + sec32;
  if (distance((era + 1) * kEra + sec32) < distance(best)) best = (era + 1) * kEra + sec32;
  return static_cast<long double>(best) + static_cast<long double>(load_be32(p + 4)) / 4294967296.0L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[kInput] = {};
  std::memcpy(in, data, size < kInput ? size : kInput);
  auto reply = std::make_unique<std::uint8_t[]>(kPacketSize);
  std::memcpy(reply.get(), in, kPacketSize);

  const std::uint64_t raw = load_u64(in + 57);
  std::uint64_t t1_sec = 0;
  switch ((in[48] >> 1) & 3) {
    case 1: t1_sec = raw % (4 * kEra); break;
    case 2: t1_sec = 3900000000ULL + raw % 400000000ULL; break;  // 2023 to 2036
    default: t1_sec = kEra - (1u << 24) + raw % (1u << 25); break;
  }
  const NtpTime t1_time{t1_sec, load_be32(in + 65)};
  const auto step_us = static_cast<std::int32_t>(load_be32(in + 69));
  const NtpTime t4_time = ntp_shift(t1_time, std::int64_t{step_us} * kFixedOneSecond / 1000000);
  // The transmit timestamp our request carried is T1 on the wire.
  std::uint8_t sent[kTimestampSize];
  write_timestamp(sent, t1_time);
  if ((in[48] & 1) != 0) std::memcpy(reply.get() + kOffOrigin, sent, kTimestampSize);

  const Measurement m = judge_reply(PacketBytes(reply.get(), kPacketSize), t1_time, t4_time);
  const long double t1 = static_cast<long double>(t1_time.sec) +
                         static_cast<long double>(t1_time.frac) / 4294967296.0L;
  const long double t4 = static_cast<long double>(t4_time.sec) +
                         static_cast<long double>(t4_time.frac) / 4294967296.0L;

  const std::uint8_t* r = reply.get();
  const int leap = r[0] >> 6, mode = r[0] & 7, stratum = r[1];
  const bool header_ok = leap != 3 && stratum >= 1 && stratum <= 15 && (mode == 4 || mode == 5) &&
                         std::memcmp(r + kOffOrigin, sent, 8) == 0;
  if (!header_ok) {
    require(!m.accepted());
    return 0;
  }
  const std::uint64_t pivot = t1_time.sec;
  const long double t2 = nearest(r + kOffReceive, pivot);
  const long double t3 = nearest(r + kOffTransmit, pivot);
  const long double offset = ((t2 - t1) + (t3 - t4)) / 2;
  const long double delay = (t4 - t1) - (t3 - t2);
  // Right at the limit the two computations may round to either side.
  if (std::fabs(std::fabs(offset) - 1000.0L) > 1e-3L) {
    require(m.accepted() == (std::fabs(offset) <= 1000.0L));
  }
  if (!m.accepted()) return 0;

  const long double m_offset = static_cast<long double>(m.offset_frac) / 4294967296.0L;
  const long double m_delay = static_cast<long double>(m.delay_frac) / 4294967296.0L;
  require(std::fabs(m_offset) <= 1000.0L);
  require(m.delay_frac >= 0);
  require(m.stratum >= 1 && m.stratum <= 15 && m.stratum == stratum);
  require(std::memcmp(m.refid, r + kOffRefId, 4) == 0);
  require(m.leap == leap);
  require(m.root_delay == load_be32(r + kOffRootDelay));
  require(m.root_disp == load_be32(r + kOffRootDispersion));
  require(m.precision == static_cast<std::int8_t>(r[kOffPrecision]));
  // Long doubles near 2^34 s keep better than a nanosecond; the integer
  // path loses at most 2^-33 s in the halving. A delay beyond 2^31 s (only
  // a forged reply claims one) is held as the largest the store can hold.
  require(std::fabs(m_offset - offset) < 1e-6L);
  if (delay < 2.1e9L) {
    require(std::fabs(m_delay - (delay < 0 ? 0 : delay)) < 1e-6L);
  } else if (delay > 2.2e9L) {
    require(m.delay_frac == INT64_MAX);
  }
  return 0;
}
