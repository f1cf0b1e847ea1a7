// SPDX-License-Identifier: MIT
// NTP time: its conversions, exact arithmetic and 8-byte wire form.
// Everything here is a function of its arguments; the clock is read in
// clock.h, and the header around the timestamps is the packet module's
// (packet.h).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace ntpserver {

// NTP-era seconds since 1900-01-01 (keep counting past 2036) and a 32-bit
// fraction of a second held in 64 bits.
struct NtpTime {
  std::uint64_t sec = 0;
  std::uint64_t frac = 0;
  friend bool operator==(const NtpTime&, const NtpTime&) = default;
};

inline constexpr std::uint64_t kUnixToNtpSec = 2208988800ULL;
inline constexpr double kTwoPow32 = 4294967296.0;

inline constexpr std::size_t kTimestampSize = 8;  // on the wire: 32.32 bits

constexpr std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Unix seconds and nanoseconds to NTP time. The fraction uses the multiplier
// 2^32 - 1, so 999999999 ns gives 4294967290 and never overflows 32 bits.
constexpr NtpTime ntp_from_unix(std::int64_t unix_sec, std::uint32_t nsec) {
  return NtpTime{static_cast<std::uint64_t>(unix_sec) + kUnixToNtpSec,
                 std::uint64_t{nsec} * 4294967295ULL / 1000000000ULL};
}

constexpr NtpTime ntp_from_timespec(const timespec& ts) {
  return ntp_from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// A reading of any clock in nanoseconds: 64 bits hold 292 years of it.
constexpr std::int64_t ns_from_timespec(const timespec& ts) {
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

constexpr double ntp_to_real(NtpTime t) {
  return static_cast<double>(t.sec) + static_cast<double>(t.frac) / kTwoPow32;
}

// A real number of seconds back to NTP time; anything below zero (and NaN)
// becomes 0 and 0, anything beyond 64 bits of seconds saturates.
NtpTime real_to_ntp(double v);

// Signed times and time differences held exactly, in units of 2^-32 s (the
// unit of the NTP fraction): 64 bits span +-68 years, far beyond any offset
// a sync accepts. Arithmetic on them never passes through a double, which at
// today's NTP seconds would lose the low 11 bits of the fraction.
inline constexpr std::int64_t kFixedOneSecond = std::int64_t{1} << 32;

constexpr __int128 ntp_fixed(NtpTime t) {
  return (static_cast<__int128>(t.sec) << 32) + static_cast<__int128>(t.frac);
}

// Back from units of 2^-32 s since NTP time zero: a value before zero gives
// 0 and 0, one beyond 64 bits of seconds saturates. Always inlined: the
// reply builder's code then stays as tight as with the checks written out.
[[gnu::always_inline]] constexpr NtpTime ntp_from_fixed(__int128 v) {
  if (v < 0) return {};
  const __int128 sec = v >> 32;
  if (sec > static_cast<__int128>(UINT64_MAX)) return {UINT64_MAX, 0};
  return {static_cast<std::uint64_t>(sec), static_cast<std::uint64_t>(v & 0xFFFFFFFF)};
}

constexpr std::int64_t saturate_int64(__int128 v) {
  constexpr __int128 kMax = INT64_MAX;
  constexpr __int128 kMin = INT64_MIN;
  return static_cast<std::int64_t>(v > kMax ? kMax : v < kMin ? kMin : v);
}

// a - b in units of 2^-32 s, saturated to 64 bits.
constexpr std::int64_t ntp_difference(NtpTime a, NtpTime b) {
  return saturate_int64(ntp_fixed(a) - ntp_fixed(b));
}

// t + offset (units of 2^-32 s), exact and saturated as ntp_from_fixed.
constexpr NtpTime ntp_shift(NtpTime t, std::int64_t offset) {
  return ntp_from_fixed(ntp_fixed(t) + offset);
}

// The four-timestamp rule of NTP, exact, in units of 2^-32 s: T1 the
// request's departure and T4 the reply's arrival on the client's clock, T2
// and T3 the server's receive and transmit times (each carried into its
// era already). offset = ((T2 - T1) + (T3 - T4)) / 2, which loses 2^-33 s
// at most; delay = (T4 - T1) - (T3 - T2), not clamped.
struct OffsetDelay {
  __int128 offset;
  __int128 delay;
};
constexpr OffsetDelay offset_and_delay(NtpTime t1, NtpTime t2, NtpTime t3, NtpTime t4) {
  return {((ntp_fixed(t2) - ntp_fixed(t1)) + (ntp_fixed(t3) - ntp_fixed(t4))) / 2,
          (ntp_fixed(t4) - ntp_fixed(t1)) - (ntp_fixed(t3) - ntp_fixed(t2))};
}

// Nanoseconds to units of 2^-32 s, rounded down (or up), saturated. Whole
// seconds and the nanoseconds left each fit 64 bits, so no 128-bit division
// is needed: every reply converts its age.
constexpr std::int64_t fixed_from_ns(std::int64_t ns, bool round_up = false) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t sec = ns / kNsPerSec;
  std::int64_t rest = ns % kNsPerSec;
  if (rest < 0) {  // division truncates toward zero
    rest += kNsPerSec;
    --sec;
  }
  if (sec >= (std::int64_t{1} << 31)) return INT64_MAX;
  if (sec < -(std::int64_t{1} << 31)) return INT64_MIN;
  const std::uint64_t scaled = static_cast<std::uint64_t>(rest) << 32;  // below 2^62
  std::uint64_t frac = scaled / static_cast<std::uint64_t>(kNsPerSec);
  if (round_up && frac * static_cast<std::uint64_t>(kNsPerSec) < scaled) ++frac;  // stays below 2^32
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(sec) << 32) +
         static_cast<std::int64_t>(frac);
}

constexpr double fixed_to_sec(std::int64_t v) {
  return static_cast<double>(v) / static_cast<double>(kFixedOneSecond);
}

// Low 32 bits of seconds and fraction, each big-endian.
constexpr void write_timestamp(std::uint8_t* p, NtpTime t) {
  store_be32(p, static_cast<std::uint32_t>(t.sec));
  store_be32(p + 4, static_cast<std::uint32_t>(t.frac));
}

// The wire timestamp as it stands: seconds within NTP era 0.
constexpr NtpTime read_timestamp(const std::uint8_t* p) {
  return NtpTime{load_be32(p), load_be32(p + 4)};
}

constexpr double timestamp_real(const std::uint8_t* p) {
  return ntp_to_real(read_timestamp(p));
}

// The first second (NTP seconds) of the UTC month after the one that holds
// `ntp_sec`: leap seconds are inserted or deleted only at a month's end.
std::uint64_t next_month_start(std::uint64_t ntp_sec);

// The wire timestamp carried into the NTP era that puts it nearest to
// `pivot_sec` (full NTP-era seconds of a local reading), so that times on
// either side of the 2036 rollover compare correctly.
NtpTime read_timestamp_near(const std::uint8_t* p, std::uint64_t pivot_sec);

}  // namespace ntpserver
