// SPDX-License-Identifier: MIT
// Any request bytes against any sync state: only a 48-byte client request is
// answered, and the answer is always a well-formed server reply to it that
// serves the picture's time at the reply's raw reading, a receive time no
// later than that and no earlier than the wait counted at the slowest rate
// the served clock may run, claims no reference time after its transmit time,
// charges the age at the served rate's bound, and carries the leap warning
// only before the end of its month.
//
// Input: a 95-byte state header (missing bytes read as 0), then the request.
//   [0]      bit 0: synchronised; bits 1-2: the upstream's leap indicator % 3;
//            bits 3-7: the real-time clock's recent slew, signed, in 1 %
//   [1]      upstream stratum: 1 + (byte % 15), what a good sync stores
//   [2..5]   upstream reference ID
//   [6..13]  offset, a signed count of 2^-32 s; the upstream's time at the
//            sync is the last sync's time moved by it
//   [14..21] arrival of the request, NTP-era seconds   [22..25] its fraction
//   [26..33] start time, NTP-era seconds               [34..37] its fraction
//   [38..45] time of the last good sync                [46..49] its fraction
//   [50..53] transmit time minus arrival, in 2^-32 s
//   [54..57] upstream root delay   [58..61] upstream root dispersion
//   [62]     upstream precision    [63..70] measured delay, 2^-32 s
//   [71..78] served NTP seconds at which the leap warning ends
//   [79..86] raw clock at the transmit minus at the sync, signed ns
//   [87..90] the served rate, signed, in 10^-12
//   [91..94] the bound of that rate, in 10^-12
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "packet.h"
#include "timestamp.h"

namespace {

using namespace ntpserver;

constexpr std::size_t kHeader = 95;
constexpr std::int64_t kRawAtSync = 1'000'000'000'000'000;

std::uint64_t load_u64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

long double seconds(NtpTime t) {
  return static_cast<long double>(t.sec) + static_cast<long double>(t.frac) / 4294967296.0L;
}

// A failed check names its line, so that a finding says what it broke.
void fail(int line) {
  std::fprintf(stderr, "reply_fuzz: the check on line %d failed\n", line);
  std::abort();
}

}  // namespace

#define require(ok) ((ok) ? void(0) : fail(__LINE__))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t h[kHeader] = {};
  std::memcpy(h, data, size < kHeader ? size : kHeader);
  const std::size_t length = size > kHeader ? size - kHeader : 0;
  // The request in a heap block of its exact length, so that any read past
  // it is caught.
  auto request = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  if (length != 0) std::memcpy(request.get(), data + kHeader, length);

  SyncSnapshot sync;
  sync.synced = (h[0] & 1) != 0;
  sync.up_leap = ((h[0] >> 1) & 3) % 3;
  sync.up_stratum = 1 + h[1] % 15;
  std::memcpy(sync.up_refid, h + 2, 4);
  sync.offset_frac = static_cast<std::int64_t>(load_u64(h + 6));
  const NtpTime received{load_u64(h + 14), load_be32(h + 22)};
  const NtpTime started{load_u64(h + 26), load_be32(h + 34)};
  sync.last_sync = NtpTime{load_u64(h + 38), load_be32(h + 46)};
  const std::uint32_t held = load_be32(h + 50);
  const NtpTime transmit = ntp_shift(received, held);
  sync.up_root_delay = load_be32(h + 54);
  sync.up_root_disp = load_be32(h + 58);
  sync.up_precision = static_cast<std::int8_t>(h[62]);
  sync.up_delay_frac = static_cast<std::int64_t>(load_u64(h + 63));
  // The model's round trip and what it leaves unknown, from the same bytes.
  sync.path_delay_frac = sync.up_delay_frac;
  sync.anchor_disp = load_u64(h + 63) >> 20;
  sync.leap_until = load_u64(h + 71);
  sync.anchor = ntp_shift(sync.last_sync, sync.offset_frac);
  sync.anchor_raw_ns = kRawAtSync;
  const auto age_ns = static_cast<std::int64_t>(load_u64(h + 79));
  sync.rate = static_cast<double>(static_cast<std::int32_t>(load_be32(h + 87))) * 1e-12;
  sync.rate_bound = static_cast<double>(load_be32(h + 91)) * 1e-12;
  const int slew_percent = static_cast<std::int8_t>(static_cast<std::uint8_t>(h[0] & 0xF8)) >> 3;
  const std::int64_t raw_tx =
      age_ns > INT64_MAX - kRawAtSync ? INT64_MAX : kRawAtSync + age_ns;
  const ReplyClocks at{transmit, raw_tx, slew_percent * 0.01};

  const bool answerable = request_is_answerable(std::span<const std::uint8_t>(request.get(), length));
  require(answerable == (length == 48 && (data[kHeader] & 7) == 3));
  if (!answerable) return 0;

  // The reply in a heap block of its own too, so that a write past it is
  // caught.
  auto reply = std::make_unique<std::uint8_t[]>(kPacketSize);
  build_reply(PacketBytes(request.get(), kPacketSize), received, at, sync, started,
              std::span<std::uint8_t, kPacketSize>(reply.get(), kPacketSize));
  const std::uint8_t* r = reply.get();
  const std::uint64_t wire_receive = load_u64(r + kOffReceive);
  const std::uint64_t wire_transmit = load_u64(r + kOffTransmit);

  require(std::memcmp(r + kOffOrigin, request.get() + kOffTransmit, 8) == 0);
  require((r[0] & 7) == 4);         // server
  require(((r[0] >> 3) & 7) == 4);  // version 4
  require(r[kOffPoll] == 6);
  require(r[kOffPrecision] == static_cast<std::uint8_t>(-20));
  if (!sync.synced) {
    require(r[0] >> 6 == 3);
    require(r[kOffStratum] == 16);
    require(std::memcmp(r + kOffRefId, "ZELM", 4) == 0);
    require(load_be32(r + kOffRootDelay) == 0 && load_be32(r + kOffRootDispersion) == 0);
    // The plain readings (the receive time no later than the transmit time,
    // which a transmit time saturated at the end of 64-bit seconds can be),
    // and the start as reference time.
    const NtpTime receive = ntp_fixed(received) <= ntp_fixed(transmit) ? received : transmit;
    require(load_be32(r + kOffReceive) == static_cast<std::uint32_t>(receive.sec));
    require(load_be32(r + kOffReceive + 4) == static_cast<std::uint32_t>(receive.frac));
    require(load_be32(r + kOffTransmit) == static_cast<std::uint32_t>(transmit.sec));
    require(load_be32(r + kOffTransmit + 4) == static_cast<std::uint32_t>(transmit.frac));
    if (ntp_fixed(started) <= ntp_fixed(transmit)) {
      require(load_be32(r + kOffRefTime) == static_cast<std::uint32_t>(started.sec));
    } else {
      require(load_u64(r + kOffRefTime) == load_u64(r + kOffTransmit));
    }
    return 0;
  }
  const NtpTime served = served_at(sync, raw_tx);
  require(r[0] >> 6 == (served.sec < sync.leap_until ? sync.up_leap : 0));
  require(r[kOffStratum] >= 2 && r[kOffStratum] <= 15);
  require(r[kOffStratum] == (sync.up_stratum + 1 > 15 ? 15 : sync.up_stratum + 1));
  require(std::memcmp(r + kOffRefId, sync.up_refid, 4) == 0);
  // Root delay and dispersion: never beyond 16 s, never below the
  // upstream's own (within the cap).
  const std::uint32_t root_delay = load_be32(r + kOffRootDelay);
  const std::uint32_t root_disp = load_be32(r + kOffRootDispersion);
  require(root_delay <= 0x00100000u && root_disp <= 0x00100000u);
  require(root_delay >= (sync.up_root_delay < 0x00100000u ? sync.up_root_delay : 0x00100000u));
  require(root_disp >= (sync.up_root_disp < 0x00100000u ? sync.up_root_disp : 0x00100000u));
  // What the model leaves unknown at its anchor, beyond the upstream's own.
  const long double unknown = static_cast<long double>(sync.up_root_disp) / 65536.0L +
                              static_cast<long double>(sync.anchor_disp) / 4294967296.0L;
  require(static_cast<long double>(root_disp) / 65536.0L >= (unknown < 16.0L ? unknown : 16.0L));
  // The age is charged at 15 ppm and at the rate's bound, up to the cap.
  if (age_ns > 0) {
    const long double charged = static_cast<long double>(age_ns) * 1e-9L *
                                (15e-6L + static_cast<long double>(sync.rate_bound));
    const long double capped = charged < 16.0L ? charged : 16.0L;
    require(static_cast<long double>(root_disp) / 65536.0L >= capped * 0.999999L);
  }
  // No receive time, and no reference time, after the transmit time (in
  // 32.32 fixed point, exact where the wire's era is the served time's).
  if (served.sec < (std::uint64_t{1} << 32)) {
    require(wire_receive <= wire_transmit);
    require(load_u64(r + kOffRefTime) <= wire_transmit);
    // However long the request was held, no longer than the slowest served
    // clock counts it: never a request that seems to come before its send.
    const long double slowest = 1.0L + static_cast<long double>(sync.rate) -
                                static_cast<long double>(sync.rate_bound) - 15e-6L;
    const long double scale = slowest / (1.0L + static_cast<long double>(at.slew));
    require(static_cast<long double>(wire_transmit - wire_receive) <=
            static_cast<long double>(held) * (scale > 0 ? scale : 0) + 1.0L);
  }
  // The transmit time is the picture's at the raw reading: checked with
  // long doubles, independently of the integer path, where nothing clamps
  // but the age, cut at some 63 years either way (beyond any picture's
  // reach).
  constexpr std::int64_t kLongestNs = 2'000'000'000'000'000'000;
  const std::int64_t cut_age = age_ns > kLongestNs ? kLongestNs : age_ns < -kLongestNs ? -kLongestNs : age_ns;
  const long double expect_tx = seconds(sync.anchor) +
                                static_cast<long double>(cut_age) * 1e-9L *
                                    (1.0L + static_cast<long double>(sync.rate));
  if (ntp_fixed(sync.anchor) > 0 && expect_tx > 1.0L && expect_tx < 1.8e19L) {
    const long double got = seconds(served);
    require(std::fabs(got - expect_tx) < 1e-6L + std::fabs(expect_tx) * 1e-18L);
    require(load_be32(r + kOffTransmit) == static_cast<std::uint32_t>(served.sec));
  } else if (expect_tx < -1.0L) {
    require(wire_transmit == 0 && wire_receive == 0);
  }
  return 0;
}
