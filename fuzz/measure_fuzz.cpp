// Any upstream reply with any local times around it: a reply is accepted
// exactly when its header is usable and the offset, worked out here on its
// own, is within 1000 s; an accepted measurement is finite, its delay is
// never negative, and its stratum is 1..15.
//
// Input: the 48-byte reply, then (missing bytes read as 0)
//   [48]      bit 0: the reply echoes the request (origin = sent transmit)
//             bits 1-2: where T1 lies: 0 and 3 around the 2036 rollover,
//             1 anywhere in the first four NTP eras, 2 near today
//   [49..56]  transmit timestamp sent, when not echoed
//   [57..64]  T1 seconds (scaled to the range above)   [65..68] its fraction
//   [69..72]  T4 - T1, a signed count of microseconds (a step of the host
//             clock can make it negative)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sync.h"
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
  auto sent = std::make_unique<std::uint8_t[]>(kTimestampSize);
  std::memcpy(sent.get(), (in[48] & 1) != 0 ? in + kOffOrigin : in + 49, kTimestampSize);

  const std::uint64_t raw = load_u64(in + 57);
  std::uint64_t t1_sec = 0;
  switch ((in[48] >> 1) & 3) {
    case 1: t1_sec = raw % (4 * kEra); break;
    case 2: t1_sec = 3900000000ULL + raw % 400000000ULL; break;  // 2023 to 2036
    default: t1_sec = kEra - (1u << 24) + raw % (1u << 25); break;
  }
  const double t1 = static_cast<double>(t1_sec) + load_be32(in + 65) / 4294967296.0;
  const auto step_us = static_cast<std::int32_t>(load_be32(in + 69));
  const double t4 = t1 + step_us * 1e-6;

  const Measurement m = judge_reply(reply.get(), sent.get(), t1, t4);

  const std::uint8_t* r = reply.get();
  const int leap = r[0] >> 6, mode = r[0] & 7, stratum = r[1];
  const bool header_ok = leap != 3 && stratum >= 1 && stratum <= 15 && (mode == 4 || mode == 5) &&
                         std::memcmp(r + kOffOrigin, sent.get(), 8) == 0;
  if (!header_ok) {
    require(!m.accepted);
    return 0;
  }
  const auto pivot = static_cast<std::uint64_t>(t1);
  const long double t2 = nearest(r + kOffReceive, pivot);
  const long double t3 = nearest(r + kOffTransmit, pivot);
  const long double offset = ((t2 - t1) + (t3 - t4)) / 2;
  const long double delay = (t4 - t1) - (t3 - t2);
  // Right at the limit the two computations may round to either side.
  if (std::fabs(std::fabs(offset) - 1000.0L) > 1e-3L) {
    require(m.accepted == (std::fabs(offset) <= 1000.0L));
  }
  if (!m.accepted) return 0;

  require(std::isfinite(m.offset_sec) && std::fabs(m.offset_sec) <= 1000.0);
  require(std::isfinite(m.delay_sec) && m.delay_sec >= 0.0);
  require(m.stratum >= 1 && m.stratum <= 15 && m.stratum == stratum);
  require(std::memcmp(m.refid, r + kOffRefId, 4) == 0);
  // Doubles near 2^34 s keep about 4 microseconds.
  require(std::fabs(static_cast<long double>(m.offset_sec) - offset) < 1e-3L);
  require(std::fabs(static_cast<long double>(m.delay_sec) - (delay < 0 ? 0 : delay)) < 1e-3L);
  return 0;
}
