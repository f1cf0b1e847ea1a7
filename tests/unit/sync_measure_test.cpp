// SPDX-License-Identifier: MIT
// The measurement's pure parts: judging a reply, the stale rule and the
// interval rule.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "packet.h"
#include "sync.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr double kEra = 4294967296.0;  // 2036-02-07 06:28:16 UTC in NTP seconds
constexpr double kNow = 3913056000.0;  // 2024-01-01 00:00:00 UTC


// A reply to a request sent at t1, stamped with the times t2 and t3 (any
// era: only the low 32 bits of the seconds reach the wire).
Packet reply_at(NtpTime t1, NtpTime t2, NtpTime t3, std::uint8_t first = 0x24,
                std::uint8_t stratum = 2) {
  Packet p{};
  p[kOffLiVnMode] = first;
  p[kOffStratum] = stratum;
  const std::uint8_t refid[4] = {192, 0, 2, 1};
  std::memcpy(&p[kOffRefId], refid, 4);
  write_timestamp(&p[kOffOrigin], t1);
  write_timestamp(&p[kOffReceive], t2);
  write_timestamp(&p[kOffTransmit], t3);
  return p;
}

// The same in real numbers of seconds, for a request sent at kNow.
Packet reply(double t2, double t3, std::uint8_t first = 0x24, std::uint8_t stratum = 2,
             double t1 = kNow) {
  return reply_at(real_to_ntp(t1), real_to_ntp(t2), real_to_ntp(t3), first, stratum);
}

Measurement judge(const Packet& p, double t1, double t4) {
  return judge_reply(p, real_to_ntp(t1), real_to_ntp(t4));
}

double offset_of(const Measurement& m) { return fixed_to_sec(m.offset_frac); }
double delay_of(const Measurement& m) { return fixed_to_sec(m.delay_frac); }

TEST(JudgeReply, AcceptsAGoodReplyAndCopiesItsFields) {
  // Upstream 2.5 s ahead, 0.25 s round trip, 0.125 s spent in the server.
  const Packet p = reply(kNow + 2.5 + 0.0625, kNow + 2.5 + 0.1875, 0x24, 3);
  const Measurement m = judge(p, kNow, kNow + 0.25);
  ASSERT_TRUE(m.accepted());
  EXPECT_EQ(m.offset_frac, 5 * kFixedOneSecond / 2);
  EXPECT_EQ(m.delay_frac, kFixedOneSecond / 8);
  EXPECT_EQ(m.stratum, 3);
  EXPECT_EQ(m.refid[0], 192);
  EXPECT_EQ(m.refid[1], 0);
  EXPECT_EQ(m.refid[2], 2);
  EXPECT_EQ(m.refid[3], 1);
}

TEST(JudgeReply, WorkedExample) {
  const Packet p = reply(10.600, 10.601, 0x24, 2, 10.000);
  const Measurement m = judge(p, 10.000, 10.200);
  ASSERT_TRUE(m.accepted());
  EXPECT_NEAR(offset_of(m), 0.5005, 1e-9);
  EXPECT_NEAR(delay_of(m), 0.199, 1e-9);
  EXPECT_NEAR(delay_of(m) * 1000.0, 199.0, 1e-6);
}

// Offset and delay come from integer differences of the four times, so the
// low bits of a fraction, which a double at today's NTP seconds would drop,
// still count.
TEST(JudgeReply, OffsetAndDelayAreExact) {
  const NtpTime t1{3976543210ULL, 0x12345677};
  struct Case {
    const char* name;
    std::int64_t out;    // T2 - T1, units of 2^-32 s
    std::int64_t held;   // T3 - T2
    std::int64_t back;   // T4 - T3
    std::int64_t offset;
    std::int64_t delay;
  };
  const Case cases[] = {
      {"symmetric, upstream in step", 1001, 3, 1001, 0, 2002},
      {"upstream one unit ahead", 1002, 3, 1000, 1, 2002},
      {"upstream one unit behind", 1000, 3, 1002, -1, 2002},
      {"upstream 1000 s behind, exactly", -1000 * kFixedOneSecond + 77, 5,
       1000 * kFixedOneSecond + 77, -1000 * kFixedOneSecond, 154},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NtpTime t2 = ntp_shift(t1, c.out);
    const NtpTime t3 = ntp_shift(t2, c.held);
    const NtpTime t4 = ntp_shift(t3, c.back);
    const Measurement m = judge_reply(reply_at(t1, t2, t3), t1, t4);
    ASSERT_TRUE(m.accepted());
    EXPECT_EQ(m.offset_frac, c.offset);
    EXPECT_EQ(m.delay_frac, c.delay);
  }
}

// What the upstream says of its own time travels with the measurement.
TEST(JudgeReply, KeepsTheUpstreamsLeapRootsAndPrecision) {
  struct Case {
    std::uint8_t first;
    int leap;
  };
  for (const Case c : {Case{0x24, 0}, Case{0x64, 1}, Case{0xA4, 2}}) {
    SCOPED_TRACE(c.leap);
    Packet p = reply(kNow + 0.5, kNow + 0.5, c.first);
    store_be32(&p[kOffRootDelay], 0x00010000);
    store_be32(&p[kOffRootDispersion], 0x00008000);
    p[kOffPrecision] = static_cast<std::uint8_t>(-23);
    const Measurement m = judge(p, kNow, kNow + 0.25);
    ASSERT_TRUE(m.accepted());
    EXPECT_EQ(m.leap, c.leap);
    EXPECT_EQ(m.root_delay, 0x00010000u);
    EXPECT_EQ(m.root_disp, 0x00008000u);
    EXPECT_EQ(m.precision, -23);
  }
}

TEST(JudgeReply, HeaderRules) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::uint8_t stratum;
    Verdict verdict;
  };
  const Case cases[] = {
      {"server mode", 0x24, 2, Verdict::accepted},
      {"broadcast mode", 0x25, 2, Verdict::accepted},
      {"client mode", 0x23, 2, Verdict::wrong_mode},
      {"control mode", 0x26, 2, Verdict::wrong_mode},
      {"symmetric active", 0x21, 2, Verdict::wrong_mode},
      {"mode 0", 0x20, 2, Verdict::wrong_mode},
      {"leap 3 (alarm)", 0xE4, 2, Verdict::unsynchronised},
      {"leap 3 comes before the stratum", 0xE4, 16, Verdict::unsynchronised},
      {"leap 1 is only a warning", 0x64, 2, Verdict::accepted},
      {"leap 2 is only a warning", 0xA4, 2, Verdict::accepted},
      {"version bits are not examined (3)", 0x1C, 2, Verdict::accepted},
      {"version bits are not examined (0)", 0x04, 2, Verdict::accepted},
      {"stratum 0 (kiss-o'-death)", 0x24, 0, Verdict::kiss_code},
      {"stratum 1", 0x24, 1, Verdict::accepted},
      {"stratum 15", 0x24, 15, Verdict::accepted},
      {"stratum 16", 0x24, 16, Verdict::bad_stratum},
      {"stratum 255", 0x24, 255, Verdict::bad_stratum},
      {"the stratum comes before the mode", 0x23, 0, Verdict::kiss_code},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet p = reply(kNow + 0.5, kNow + 0.5, c.first, c.stratum);
    const Measurement m = judge(p, kNow, kNow + 0.25);
    EXPECT_EQ(m.verdict, c.verdict);
    EXPECT_EQ(m.accepted(), c.verdict == Verdict::accepted);
  }
}

TEST(JudgeReply, OriginMustEchoTheRequest) {
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE(byte);
    Packet p = reply(kNow + 0.5, kNow + 0.5);
    p[kOffOrigin + static_cast<std::size_t>(byte)] ^= 0x01;
    EXPECT_EQ(judge(p, kNow, kNow + 0.25).verdict, Verdict::wrong_origin);
  }
  Packet zero = reply(kNow + 0.5, kNow + 0.5);
  std::memset(&zero[kOffOrigin], 0, 8);
  EXPECT_EQ(judge(zero, kNow, kNow + 0.25).verdict, Verdict::wrong_origin);
}

TEST(JudgeReply, OffsetBound) {
  struct Case {
    double offset;
    bool accepted;
  };
  // 1000.001 is not a whole number of 2^-32 s: on the wire it is a hair
  // less, still clearly beyond 1000.
  const Case cases[] = {{1000.0, true},    {-1000.0, true},   {999.999, true},
                        {1000.001, false}, {-1000.001, false}, {86400.0, false},
                        {-86400.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const Packet p = reply(kNow + c.offset, kNow + c.offset);
    const Measurement m = judge(p, kNow, kNow);
    EXPECT_EQ(m.verdict, c.accepted ? Verdict::accepted : Verdict::offset_too_large);
    if (c.accepted) {
      EXPECT_NEAR(offset_of(m), c.offset, 1e-6);
    }
  }
}

TEST(JudgeReply, NegativeDelayIsStoredAsZero) {
  // The server claims a full second of work inside a 0.25 s round trip.
  const Packet p = reply(kNow + 10.0, kNow + 11.0);
  const Measurement m = judge(p, kNow, kNow + 0.25);
  ASSERT_TRUE(m.accepted());
  EXPECT_EQ(m.delay_frac, 0);
  EXPECT_NEAR(offset_of(m), 10.375, 1e-6);
}

TEST(JudgeReply, EraRollover) {
  struct Case {
    const char* name;
    double t1;        // local, full NTP-era seconds
    double upstream;  // the upstream's time when it answers
  };
  const Case cases[] = {
      {"both before", kEra - 1000.0, kEra - 999.5},
      {"local just before, upstream just after", kEra - 0.5, kEra + 0.25},
      {"local just after, upstream just before", kEra + 0.5, kEra - 0.25},
      {"both after", kEra + 100000.0, kEra + 100000.75},
      {"local after, upstream 900 s behind it", kEra + 300.0, kEra - 600.0},
      {"local before, upstream 900 s ahead of it", kEra - 300.0, kEra + 600.0},
      {"third era", 2 * kEra + 5.0, 2 * kEra - 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t4 = c.t1 + 0.25;
    const Packet p = reply(c.upstream, c.upstream, 0x24, 2, c.t1);
    const Measurement m = judge(p, c.t1, t4);
    ASSERT_TRUE(m.accepted());
    // The upstream answered halfway through the round trip.
    EXPECT_NEAR(offset_of(m), c.upstream - (c.t1 + 0.125), 1e-5);
    EXPECT_NEAR(delay_of(m), 0.25, 1e-5);
  }
}

TEST(CorrectedReply, TimeBeforeNtpZeroIsServedAsZeros) {
  // Only reachable through the state, with a sync near 1900 and a raw clock
  // read long before it, never through a measurement, but the served time
  // must not wrap to 2036.
  SyncSnapshot sync;
  sync.synced = true;
  sync.offset_frac = -200 * kFixedOneSecond;
  sync.up_stratum = 4;
  std::memcpy(sync.up_refid, "\x0a\x14\x1e\x28", 4);
  sync.last_sync = NtpTime{70, 0};
  sync.anchor = NtpTime{10, 0};
  sync.anchor_raw_ns = 100'000'000'000;
  Packet request{};
  request[kOffLiVnMode] = 0x23;
  request[kOffTransmit] = 0x77;
  Packet r{};
  // 30 s before the sync on the raw clock: 20 s before time zero.
  build_reply(request, NtpTime{100, 0}, ReplyClocks{NtpTime{100, 5}, 70'000'000'000, 0.0}, sync,
              NtpTime{40, 0}, r);
  EXPECT_EQ(r[kOffLiVnMode], 0x24);
  EXPECT_EQ(r[kOffStratum], 5);
  EXPECT_EQ(std::memcmp(&r[kOffRefId], sync.up_refid, 4), 0);
  EXPECT_EQ(r[kOffOrigin], 0x77);
  // The reference time, the served time of the last sync, is before zero too.
  for (std::size_t i = kOffRefTime; i < kOffOrigin; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
  for (std::size_t i = kOffReceive; i < kPacketSize; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
}

TEST(SyncIsStale, TenIntervalsAfterTheLastGoodSync) {
  constexpr std::uint64_t last = 3913056000ULL;
  constexpr std::uint64_t late = 4294967296ULL + 7;  // past the 2036 rollover
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint64_t last_sync;
    int interval;
    bool stale;
  };
  const Case cases[] = {
      {"never synced", last + 1000000, 0, 64, false},
      {"never synced, clock at zero", 0, 0, 64, false},
      {"right after the sync", last, last, 64, false},
      {"exactly ten intervals", last + 640, last, 64, false},
      {"one second more", last + 641, last, 64, true},
      {"shortest interval", last + 160, last, 16, false},
      {"shortest interval, one second more", last + 161, last, 16, true},
      {"longest interval", last + 36000, last, 3600, false},
      {"longest interval, one second more", last + 36001, last, 3600, true},
      {"clock stepped back before the sync", last - 1, last, 64, true},
      {"clock stepped back far", 1, last, 3600, true},
      {"after the rollover", late + 640, late, 64, false},
      {"after the rollover, one second more", late + 641, late, 64, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_is_stale(c.now, c.last_sync, c.interval), c.stale) << c.name;
  }
}

TEST(ClampInterval, StoredInterval) {
  const int cases[][2] = {{INT_MIN, 64}, {-1, 64},     {0, 64},      {1, 16},
                          {15, 16},      {16, 16},     {17, 17},     {3600, 3600},
                          {3601, 3600},  {INT_MAX, 3600}};
  for (const auto& c : cases) EXPECT_EQ(clamp_interval(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace ntpserver
