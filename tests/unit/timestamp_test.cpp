// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

TEST(Timestamp, UnixToNtp) {
  struct Case {
    std::int64_t unix_sec;
    std::uint32_t nsec;
    std::uint64_t sec;
    std::uint64_t frac;
  };
  const Case cases[] = {
      {0, 0, 2208988800ULL, 0},
      {0, 500000000, 2208988800ULL, 2147483647ULL},
      {0, 999999999, 2208988800ULL, 4294967290ULL},
      // 2036-02-07 06:28:16 UTC: NTP seconds reach 2^32 and keep counting.
      {2085978496, 0, 4294967296ULL, 0},
      // The last second of era 0, and one nanosecond (rounded down).
      {2085978495, 1, 4294967295ULL, 4},
      // Before 1970 the Unix seconds are negative; NTP time still counts up.
      {-1, 0, 2208988799ULL, 0},
      {-2208988800LL, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const NtpTime t = ntp_from_unix(c.unix_sec, c.nsec);
    EXPECT_EQ(t.sec, c.sec) << c.unix_sec << "." << c.nsec;
    EXPECT_EQ(t.frac, c.frac) << c.unix_sec << "." << c.nsec;
  }
}

TEST(Timestamp, RealToNtp) {
  struct Case {
    const char* name;
    double value;
    std::uint64_t sec;
    std::uint64_t frac;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"zero", 0.0, 0, 0},
      {"minus zero", -0.0, 0, 0},
      {"minus a half", -0.5, 0, 0},
      {"minus infinity", -inf, 0, 0},
      {"NaN", nan, 0, 0},
      {"one and a half", 1.5, 1, 2147483648ULL},
      {"a quarter past the 2036 rollover", 4294967296.25, kEra, 1073741824ULL},
      // The largest double below 1 must not round its fraction up to 2^32.
      {"just below one", std::nextafter(1.0, 0.0), 0, 4294967295ULL},
      {"beyond 64 bits", 1e20, ~std::uint64_t{0}, 0},
      {"plus infinity", inf, ~std::uint64_t{0}, 0},
  };
  for (const Case& c : cases) {
    const NtpTime t = real_to_ntp(c.value);
    EXPECT_EQ(t.sec, c.sec) << c.name;
    EXPECT_EQ(t.frac, c.frac) << c.name;
  }
}

TEST(Timestamp, WireTimestampKeepsLowSecondsBitsAfterRollover) {
  struct Case {
    NtpTime time;
    std::array<std::uint8_t, 8> wire;
  };
  const Case cases[] = {
      {{0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x12345678, 0x9ABCDEF0}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
      {{kEra - 1, 0xFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{kEra + 5, 1}, {0, 0, 0, 5, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 8> wire{};
    write_timestamp(wire.data(), c.time);
    EXPECT_EQ(wire, c.wire) << c.time.sec;
    const NtpTime back = read_timestamp(wire.data());
    EXPECT_EQ(back.sec, c.time.sec % kEra);
    EXPECT_EQ(back.frac, c.time.frac);
  }
}

TEST(Timestamp, ReadNearPicksTheEraClosestToThePivot) {
  struct Case {
    const char* name;
    std::uint32_t wire_sec;
    std::uint64_t pivot;
    std::uint64_t sec;
  };
  const Case cases[] = {
      {"same era, today", 3900000000u, 3900000100ULL, 3900000000ULL},
      {"pivot before the rollover, stamp just after", 5, kEra - 10, kEra + 5},
      {"pivot just after the rollover, stamp just before", 0xFFFFFFFBu, kEra + 10, kEra - 5},
      {"both just after the rollover", 20, kEra + 10, kEra + 20},
      {"both in era 1, far from the edge", 1000000000u, kEra + 1000000100ULL,
       kEra + 1000000000ULL},
      // Era 0 has no era before it: a stamp late in era 0 stays there.
      {"early pivot, late stamp", 0xFFFFFFF0u, 100, 0xFFFFFFF0ULL},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 8> wire{};
    write_timestamp(wire.data(), NtpTime{c.wire_sec, 0xCAFEF00D});
    const NtpTime t = read_timestamp_near(wire.data(), c.pivot);
    EXPECT_EQ(t.sec, c.sec) << c.name;
    EXPECT_EQ(t.frac, 0xCAFEF00Du) << c.name;
  }
}

// Offsets are added in integers: every result below is exact, down to the
// last unit of 2^-32 s, which a double at today's seconds cannot hold.
TEST(Timestamp, ShiftIsExact) {
  constexpr std::int64_t kOne = kFixedOneSecond;
  constexpr std::int64_t kNs = 4;  // 1 ns is 4.29 units
  const NtpTime today{3976543210ULL, 0x12345677};
  struct Case {
    const char* name;
    NtpTime t;
    std::int64_t offset;
    NtpTime shifted;
  };
  const Case cases[] = {
      {"zero", today, 0, today},
      {"one unit", today, 1, {today.sec, 0x12345678}},
      {"minus one unit", today, -1, {today.sec, 0x12345676}},
      {"about 1 ns", today, kNs, {today.sec, 0x1234567B}},
      {"about -1 ns", today, -kNs, {today.sec, 0x12345673}},
      {"half a second", today, kOne / 2, {today.sec, 0x92345677}},
      {"minus half a second", today, -kOne / 2, {today.sec - 1, 0x92345677}},
      {"1000 s", today, 1000 * kOne, {today.sec + 1000, 0x12345677}},
      {"-1000 s", today, -1000 * kOne, {today.sec - 1000, 0x12345677}},
      {"carry into the next second", {today.sec, 0xFFFFFFFF}, 1, {today.sec + 1, 0}},
      {"borrow from the second before", {today.sec, 0}, -1, {today.sec - 1, 0xFFFFFFFF}},
      {"across the 2036 rollover", {kEra - 1, 0xFFFFFFFF}, 1, {kEra, 0}},
      {"to exactly zero", {0, 1}, -1, {0, 0}},
      {"one unit below zero", {0, 0}, -1, {0, 0}},
      {"far below zero", {5, 0}, -1000 * kOne, {0, 0}},
      {"saturates beyond 64 bits of seconds", {~std::uint64_t{0}, 0xFFFFFFFF}, 1,
       {~std::uint64_t{0}, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntp_shift(c.t, c.offset), c.shifted) << c.name;
  }
}

TEST(Timestamp, DifferenceIsExactAndSaturates) {
  const NtpTime a{3976543210ULL, 0x12345677};
  EXPECT_EQ(ntp_difference(a, a), 0);
  EXPECT_EQ(ntp_difference(ntp_shift(a, 1), a), 1);
  EXPECT_EQ(ntp_difference(a, ntp_shift(a, 1)), -1);
  EXPECT_EQ(ntp_difference({kEra, 0}, {kEra - 1, 0xFFFFFFFF}), 1);
  EXPECT_EQ(ntp_difference({~std::uint64_t{0}, 0}, {0, 0}), INT64_MAX);
  EXPECT_EQ(ntp_difference({0, 0}, {~std::uint64_t{0}, 0}), INT64_MIN);
  EXPECT_EQ(fixed_to_sec(-kFixedOneSecond / 4), -0.25);
}

}  // namespace
}  // namespace ntpserver

namespace ntpserver {
namespace {

// Nanoseconds to 2^-32 s: rounded down (or up) to the unit, negative times
// rounded toward the past as well, saturated beyond 2^31 s either way.
TEST(Timestamp, FixedFromNanoseconds) {
  struct Case {
    std::int64_t ns;
    std::int64_t down;
    std::int64_t up;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 4, 5},  // 4.29 units
      {-1, -5, -4},
      {1'000'000'000, kFixedOneSecond, kFixedOneSecond},
      {-1'000'000'000, -kFixedOneSecond, -kFixedOneSecond},
      {1'500'000'000, 3 * kFixedOneSecond / 2, 3 * kFixedOneSecond / 2},
      {999'999'999, kFixedOneSecond - 5, kFixedOneSecond - 4},
      {-999'999'999, -kFixedOneSecond + 4, -kFixedOneSecond + 5},
      {3600LL * 1'000'000'000 + 7, 3600 * kFixedOneSecond + 30, 3600 * kFixedOneSecond + 31},
      // 2^31 s less one nanosecond is the last to fit; 2^31 s saturates.
      {2147483647LL * 1'000'000'000 + 999'999'999, INT64_MAX - 4, INT64_MAX - 3},
      {2147483648LL * 1'000'000'000, INT64_MAX, INT64_MAX},
      {-2147483648LL * 1'000'000'000, INT64_MIN, INT64_MIN},
      {-2147483648LL * 1'000'000'000 - 1, INT64_MIN, INT64_MIN},
      {INT64_MAX, INT64_MAX, INT64_MAX},
      {INT64_MIN, INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixed_from_ns(c.ns), c.down) << c.ns;
    EXPECT_EQ(fixed_from_ns(c.ns, true), c.up) << c.ns;
  }
}

}  // namespace
}  // namespace ntpserver
