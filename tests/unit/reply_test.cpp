// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "packet.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr std::uint64_t kEraSeconds = std::uint64_t{1} << 32;

NtpTime wire_time(const Packet& p, std::size_t offset) { return read_timestamp(p.data() + offset); }

TEST(RequestIsAnswerable, OnlyFullClientRequests) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::size_t length;
    bool answerable;
  };
  const Case cases[] = {
      {"client v4", 0x23, 48, true},
      {"client v3", 0x1B, 48, true},
      {"client v1", 0x0B, 48, true},
      {"client v0", 0x03, 48, true},
      {"client v7 with LI 3", 0xFB, 48, true},
      {"client v4 with LI 3", 0xE3, 48, true},
      {"client v4, one byte short", 0x23, 47, false},
      {"client v4, empty", 0x23, 0, false},
      {"server reply, synchronised", 0x24, 48, false},
      {"server reply, unsynchronised", 0xE4, 48, false},
      {"mode 0", 0x20, 48, false},
      {"symmetric active", 0x21, 48, false},
      {"symmetric passive", 0x22, 48, false},
      {"broadcast", 0x25, 48, false},
      {"control", 0x26, 48, false},
      {"private", 0x27, 48, false},
  };
  for (const Case& c : cases) {
    Packet request{};
    request[0] = c.first;
    EXPECT_EQ(request_is_answerable(std::span(request).first(c.length)), c.answerable) << c.name;
  }
}

// A request whose every byte is set, so that a reply which copies anything
// but the transmit timestamp shows it.
class BuildReply : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.fill(0xA5);
    request_[0] = 0x23;
    const std::uint8_t transmit[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    std::memcpy(request_.data() + kOffTransmit, transmit, 8);
  }

  // The raw clock at the sync of every picture here.
  static constexpr std::int64_t kRawAtSync = 5'000'000'000'000;

  // A picture synchronised at `last_sync` (real time) with `offset`: the
  // upstream's clock read last_sync + offset at raw time kRawAtSync.
  static SyncSnapshot synced(NtpTime last_sync, std::int64_t offset = 0, int up_stratum = 2) {
    SyncSnapshot sync;
    sync.synced = true;
    sync.up_stratum = up_stratum;
    sync.offset_frac = offset;
    sync.last_sync = last_sync;
    sync.anchor = ntp_shift(last_sync, offset);
    sync.anchor_raw_ns = kRawAtSync;
    return sync;
  }

  // The reply's clocks at real time `transmit`, the raw clock having moved
  // by as much since the sync (`raw_since` when it moved otherwise).
  static ReplyClocks clocks_at(const SyncSnapshot& sync, NtpTime transmit) {
    const double since = fixed_to_sec(ntp_difference(transmit, sync.last_sync));
    return ReplyClocks{transmit, kRawAtSync + static_cast<std::int64_t>(std::llround(since * 1e9)),
                       0.0};
  }

  Packet reply(const SyncSnapshot& sync, NtpTime received, const ReplyClocks& at) const {
    Packet out;
    out.fill(0x5A);
    build_reply(request_, received, at, sync, started_, out);
    return out;
  }
  Packet reply(const SyncSnapshot& sync, NtpTime received, NtpTime transmit) const {
    return reply(sync, received, clocks_at(sync, transmit));
  }
  Packet reply(const SyncSnapshot& sync, NtpTime now) const { return reply(sync, now, now); }

  void expect_origin_copied(const Packet& r) const {
    EXPECT_EQ(0, std::memcmp(r.data() + kOffOrigin, request_.data() + kOffTransmit, 8));
  }

  static void expect_zero_roots(const Packet& r) {
    for (std::size_t i = kOffRootDelay; i < kOffRefId; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
  }

  Packet request_{};
  // The low 11 bits of this fraction do not survive a trip through a double
  // at today's NTP seconds, so any needless conversion shows.
  const NtpTime now_{3976543210ULL, 0x12345677};
  const NtpTime later_{3976543210ULL, 0x12345677 + 5};  // a little over a nanosecond on
  const NtpTime started_{3976540000ULL, 0x89ABCDEF};
};

TEST_F(BuildReply, UnsynchronisedFields) {
  const Packet r = reply(SyncSnapshot{}, now_, later_);
  EXPECT_EQ(r[kOffLiVnMode], 0xE4);
  EXPECT_EQ(r[kOffStratum], 16);
  EXPECT_EQ(r[kOffPoll], 6);
  EXPECT_EQ(r[kOffPrecision], 0xEC);
  expect_zero_roots(r);
  EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, "ZELM", 4));
  EXPECT_EQ(wire_time(r, kOffRefTime), started_);
  expect_origin_copied(r);
  EXPECT_EQ(wire_time(r, kOffReceive), now_);
  EXPECT_EQ(wire_time(r, kOffTransmit), later_);
}

// The sync values linger after a sync goes stale; only the flag counts.
TEST_F(BuildReply, UnsynchronisedIgnoresLeftOverSyncValues) {
  SyncSnapshot stale = synced(NtpTime{3976000000ULL, 0}, 25 * kFixedOneSecond / 2);
  stale.synced = false;
  std::memcpy(stale.up_refid, "GPS", 4);
  stale.up_leap = 1;
  stale.up_root_delay = 0x00010000;
  stale.up_root_disp = 0x00008000;
  stale.rate = 1e-4;
  EXPECT_EQ(reply(stale, now_), reply(SyncSnapshot{}, now_));
}

TEST_F(BuildReply, AnyRequestVersionGetsVersionFour) {
  for (const std::uint8_t first : {0x03, 0x0B, 0x13, 0x1B, 0x23, 0x3B, 0xE3}) {
    request_[0] = first;
    EXPECT_EQ(reply(SyncSnapshot{}, now_)[0], 0xE4) << int{first};
    EXPECT_EQ(reply(synced(now_, 0, 1), now_)[0], 0x24) << int{first};
  }
}

TEST_F(BuildReply, SynchronisedHeader) {
  struct Case {
    const char* name;
    int up_stratum;
    std::uint8_t refid[4];
    NtpTime last_sync;
    int stratum;
    NtpTime reference;
    NtpTime at{3976543210ULL, 0x12345677};  // when the reply is built
  };
  const Case cases[] = {
      {"stratum 1 upstream", 1, {'G', 'P', 'S', 0}, {3976543000ULL, 0x11223344}, 2,
       {3976543000ULL, 0x11223344}},
      {"stratum 14 upstream", 14, {192, 0, 2, 1}, {3976543000ULL, 0}, 15, {3976543000ULL, 0}},
      {"stratum 15 upstream is capped", 15, {10, 1, 2, 3}, {3976543000ULL, 0}, 15,
       {3976543000ULL, 0}},
      {"last sync after the rollover", 3, {1, 2, 3, 4}, {kEraSeconds + 77, 5}, 4, {77, 5},
       {kEraSeconds + 99, 0}},
      {"never synced falls back to the start", 2, {0xFF, 0, 0x7F, 0x80}, {0, 0}, 3,
       {3976540000ULL, 0x89ABCDEF}},
  };
  for (const Case& c : cases) {
    // A picture that never had a sync still serves from somewhere: here,
    // from the moment of the reply.
    SyncSnapshot sync = synced(c.last_sync.sec != 0 ? c.last_sync : c.at, 0, c.up_stratum);
    sync.last_sync = c.last_sync;
    std::memcpy(sync.up_refid, c.refid, 4);
    const Packet r = reply(sync, c.at);
    EXPECT_EQ(r[kOffLiVnMode], 0x24) << c.name;
    EXPECT_EQ(r[kOffStratum], c.stratum) << c.name;
    EXPECT_EQ(r[kOffPoll], 6) << c.name;
    EXPECT_EQ(r[kOffPrecision], 0xEC) << c.name;
    EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, c.refid, 4)) << c.name;
    EXPECT_EQ(wire_time(r, kOffRefTime), c.reference) << c.name;
    expect_origin_copied(r);
  }
}

// A leap happens only at the last second of a UTC month: the upstream's
// warning holds until the end of the month of the sync that brought it.
TEST_F(BuildReply, LeapWarningOfTheUpstreamHoldsUntilTheMonthEnds) {
  constexpr std::uint64_t kJuly2015 = 3644697600ULL;  // 2015-07-01 00:00:00 UTC
  struct Case {
    const char* name;
    int leap;
    std::uint64_t leap_until;
    NtpTime served;
    std::uint8_t first;
  };
  const Case cases[] = {
      {"no warning", 0, 0, {kJuly2015 - 30, 0}, 0x24},
      {"insert, before midnight", 1, kJuly2015, {kJuly2015 - 30, 0}, 0x64},
      {"delete, before midnight", 2, kJuly2015, {kJuly2015 - 30, 0}, 0xA4},
      {"insert, in the month's last second", 1, kJuly2015, {kJuly2015 - 1, 0xFFFFFFFF}, 0x64},
      {"insert, at midnight", 1, kJuly2015, {kJuly2015, 0}, 0x24},
      {"delete, a day later", 2, kJuly2015, {kJuly2015 + 86400, 0}, 0x24},
      {"a warning with no month never holds", 1, 0, {kJuly2015 - 30, 0}, 0x24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The month ends on the served clock, 2 s ahead of the host's.
    const std::int64_t offset = 2 * kFixedOneSecond;
    const NtpTime local = ntp_shift(c.served, -offset);
    SyncSnapshot sync = synced(ntp_shift(local, -3600 * kFixedOneSecond), offset, 1);
    sync.up_leap = c.leap;
    sync.leap_until = c.leap_until;
    const Packet r = reply(sync, local);
    EXPECT_EQ(wire_time(r, kOffTransmit), c.served);
    EXPECT_EQ(r[kOffLiVnMode], c.first);
  }
}

// A reference time later than the reply's own transmit time would claim a
// clock set in the future: where the served time is before the sync (the
// raw clock read before it), it is the transmit time instead.
TEST_F(BuildReply, ReferenceTimeNeverAfterTransmit) {
  const Packet unsynced = reply(SyncSnapshot{}, NtpTime{started_.sec - 3600, 7});
  EXPECT_EQ(wire_time(unsynced, kOffRefTime), wire_time(unsynced, kOffTransmit));
  const SyncSnapshot sync = synced(now_, kFixedOneSecond, 1);
  const Packet r = reply(sync, NtpTime{now_.sec - 3600, now_.frac});
  EXPECT_EQ(wire_time(r, kOffTransmit), (NtpTime{now_.sec - 3599, now_.frac}));
  EXPECT_EQ(wire_time(r, kOffRefTime), wire_time(r, kOffTransmit));
}

// The served time is the upstream's at the sync, carried on by the raw
// clock: exact to the unit while the rate is 0 (no trip through a double),
// and whatever the real-time clock reads, which the raw clock alone sets.
TEST_F(BuildReply, SynchronisedServedTime) {
  // A wait of 1/16 s is counted at the slowest rate the served clock may
  // run, 15 ppm short: 4027 units later than the plain difference.
  constexpr std::uint64_t kShortBy = 4027;
  struct Case {
    const char* name;
    NtpTime received;
    NtpTime transmit;
    std::int64_t offset;
    NtpTime served_received;
    NtpTime served_transmit;
  };
  const Case cases[] = {
      {"offset 0 serves the readings untouched", now_, later_, 0, now_, later_},
      {"one unit ahead", now_, later_, 1, {now_.sec, now_.frac + 1}, {later_.sec, later_.frac + 1}},
      {"one unit behind", now_, later_, -1, {now_.sec, now_.frac - 1},
       {later_.sec, later_.frac - 1}},
      {"positive offset", {3976543210ULL, 0x40000000}, {3976543210ULL, 0x40000010},
       3 * kFixedOneSecond / 2, {3976543211ULL, 0xC0000000}, {3976543211ULL, 0xC0000010}},
      {"negative offset", {3976543210ULL, 0x40000000}, {3976543210ULL, 0x50000000},
       -3 * kFixedOneSecond / 4, {3976543209ULL, 0x80000000 + kShortBy}, {3976543209ULL, 0x90000000}},
      {"offset across the rollover", {kEraSeconds - 1, 0x80000000}, {kEraSeconds - 1, 0x90000000},
       kFixedOneSecond, {kEraSeconds, 0x80000000 + kShortBy}, {kEraSeconds, 0x90000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Synchronised 210 s before the transmit, to the unit: the raw clock's
    // whole seconds since then carry it over exactly.
    SyncSnapshot sync = synced(NtpTime{c.transmit.sec - 210, c.transmit.frac}, c.offset);
    std::memcpy(sync.up_refid, "\xC0\x00\x02\x01", 4);
    const ReplyClocks at{c.transmit, kRawAtSync + 210'000'000'000, 0.0};
    const Packet r = reply(sync, c.received, at);
    auto on_wire = [](NtpTime t) { return NtpTime{t.sec % kEraSeconds, t.frac}; };
    EXPECT_EQ(wire_time(r, kOffReceive), on_wire(c.served_received));
    EXPECT_EQ(wire_time(r, kOffTransmit), on_wire(c.served_transmit));
    // The served time never changes the synchronised form of the rest.
    EXPECT_EQ(r[kOffLiVnMode], 0x24);
    EXPECT_EQ(r[kOffStratum], 3);
    EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, "\xC0\x00\x02\x01", 4));
    expect_origin_copied(r);
    // A real-time clock stepped or slewed since moves none of it.
    for (const std::int64_t moved : {-7 * kFixedOneSecond, kFixedOneSecond / 1000}) {
      ReplyClocks stepped = at;
      stepped.real = ntp_shift(at.real, moved);
      const Packet s = reply(sync, ntp_shift(c.received, moved), stepped);
      EXPECT_EQ(wire_time(s, kOffTransmit), wire_time(r, kOffTransmit)) << moved;
      EXPECT_EQ(wire_time(s, kOffReceive), wire_time(r, kOffReceive)) << moved;
    }
  }
  // A served time before NTP time zero is all zero bytes, the rest of the
  // reply still in its synchronised form.
  const SyncSnapshot early = synced(NtpTime{100, 0}, 0);
  const Packet r = reply(early, NtpTime{50, 0}, ReplyClocks{NtpTime{50, 0}, kRawAtSync - 200'000'000'000, 0.0});
  EXPECT_EQ(wire_time(r, kOffReceive), NtpTime{});
  EXPECT_EQ(wire_time(r, kOffTransmit), NtpTime{});
  EXPECT_EQ(r[kOffLiVnMode], 0x24);
}

// The served time gains the picture's rate on the raw clock, and a receive
// time lies as far before the transmit time as the real-time clock says,
// on the served clock's scale, counted short rather than long: at the
// fastest rate the real-time clock may lately have run against the raw one
// and the slowest the served time may truly run, so that no reply says its
// request came sooner than it did.
TEST_F(BuildReply, RateAndReceiveTimeOnTheServedClock) {
  SyncSnapshot sync = synced(now_, 0);
  sync.rate = 2e-4;  // an oscillator 200 ppm slow
  const ReplyClocks at{ntp_shift(now_, 100 * kFixedOneSecond), kRawAtSync + 100'000'000'000, 0.0};
  const NtpTime received = ntp_shift(at.real, -kFixedOneSecond / 100);  // 10 ms before
  struct Case {
    const char* name;
    double rate_bound, slew, slew_unsure;
    double wait;  // transmit less receive, s
  };
  const Case cases[] = {
      {"at the rate less 15 ppm", 0.0, 0.0, 0.0, 0.01 * (1.0002 - 15e-6)},
      {"less the rate's bound too", 1e-3, 0.0, 0.0, 0.01 * (1.0002 - 1e-3 - 15e-6)},
      // The real-time clock running 10 % fast lately: its 10 ms are 9.09 ms
      // of the raw clock's.
      {"a slewed real-time clock", 0.0, 0.1, 0.0, 0.01 * (1.0002 - 15e-6) / 1.1},
      {"at the fastest slew it may have run", 0.0, 0.1, 0.05, 0.01 * (1.0002 - 15e-6) / 1.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync.rate_bound = c.rate_bound;
    ReplyClocks clocks = at;
    clocks.slew = c.slew;
    clocks.slew_unsure = c.slew_unsure;
    const Packet r = reply(sync, received, clocks);
    const double served_tx = fixed_to_sec(ntp_difference(wire_time(r, kOffTransmit), NtpTime{now_.sec % kEraSeconds, now_.frac}));
    EXPECT_NEAR(served_tx, 100.02, 1e-9);
    EXPECT_NEAR(fixed_to_sec(ntp_difference(wire_time(r, kOffTransmit), wire_time(r, kOffReceive))),
                c.wait, 1e-9);
  }
}

// No request arrives after its reply leaves: a stamp later than the
// transmit time (of the clock before a backward step) gives the transmit
// time, synchronised or not.
TEST_F(BuildReply, ReceiveTimeNeverAfterTransmit) {
  const NtpTime ahead = ntp_shift(now_, 2 * kFixedOneSecond);
  const Packet unsynced = reply(SyncSnapshot{}, ahead, now_);
  EXPECT_EQ(wire_time(unsynced, kOffReceive), wire_time(unsynced, kOffTransmit));
  const Packet r = reply(synced(ntp_shift(now_, -kFixedOneSecond), kFixedOneSecond / 4), ahead, now_);
  EXPECT_EQ(wire_time(r, kOffReceive), wire_time(r, kOffTransmit));
}

// The reference time is the upstream's time at the sync, so a reply built
// a moment after it never claims a clock set after the reply was sent,
// whichever way the offset goes.
TEST_F(BuildReply, ReferenceTimeIsNeverLaterThanTheNextTransmit) {
  const NtpTime synced_at{3976543210ULL, 0xFFFFFF00};
  for (const std::int64_t offset :
       {-5 * kFixedOneSecond, -kFixedOneSecond / 2, 5 * kFixedOneSecond}) {
    SCOPED_TRACE(offset);
    const SyncSnapshot sync = synced(synced_at, offset, 1);
    const NtpTime next = ntp_shift(synced_at, 300);  // 70 ns later, in the next second
    const Packet r = reply(sync, next, next);
    const NtpTime reference = wire_time(r, kOffRefTime);
    const NtpTime transmit = wire_time(r, kOffTransmit);
    EXPECT_LE(ntp_fixed(reference), ntp_fixed(transmit));
    EXPECT_EQ(reference, ntp_shift(synced_at, offset));
  }
}

// What the syncs leave unknown at the anchor beyond half a 2 ms round trip:
// both clocks' precision of 2^-20 s and 15 ppm of the round trip.
constexpr std::uint64_t kBeyondHalfTheRoundTrip = 2 * 4096 + 129;

// An upstream 1 s from the root (delay) with 0.5 s of dispersion, reached in
// 2 ms.
class RootFields : public BuildReply {
 protected:
  SyncSnapshot upstream() const {
    SyncSnapshot sync = synced(now_);
    sync.up_root_delay = 0x00010000;
    sync.up_root_disp = 0x00008000;
    sync.up_precision = -20;
    sync.up_delay_frac = 8589935;  // 2 ms
    sync.path_delay_frac = 8589935;
    sync.anchor_disp = kBeyondHalfTheRoundTrip;
    return sync;
  }
  static std::uint32_t root_delay(const Packet& r) { return load_be32(r.data() + kOffRootDelay); }
  static std::uint32_t root_disp(const Packet& r) {
    return load_be32(r.data() + kOffRootDispersion);
  }
  // A reply `age` (2^-32 s) after the sync on the raw clock, the real-time
  // clock `real_age` after it.
  Packet aged(const SyncSnapshot& sync, std::int64_t age) const { return aged_at(sync, age, age); }
  Packet aged_at(const SyncSnapshot& sync, std::int64_t real_age, std::int64_t age) const {
    const double age_ns = fixed_to_sec(age) * 1e9;
    const std::int64_t raw =
        age_ns >= 9e18 ? INT64_MAX : kRawAtSync + static_cast<std::int64_t>(age_ns);
    const NtpTime at = ntp_shift(sync.last_sync, real_age);
    return reply(sync, at, ReplyClocks{at, raw, 0.0});
  }
};

TEST_F(RootFields, UpstreamsRootsPlusOurMeasurement) {
  const Packet r = aged(upstream(), 0);
  // 1 s + 2 ms = 65536 + 131.07 short units, rounded up.
  EXPECT_EQ(root_delay(r), 0x00010084u);
  // 0.5 s + 2 x 2^-20 s + 15 ppm of 2 ms = 32768 + 0.127 units, rounded up.
  EXPECT_EQ(root_disp(r), 0x00008001u);
}

// The syncs' model says how far its anchor may be off; the root delay
// carries half of it, the round trip, and the root dispersion the rest.
TEST_F(RootFields, WhatTheModelLeavesUnknownBeyondHalfTheRoundTrip) {
  struct Case {
    const char* name;
    double anchor_bound;
    std::uint64_t anchor_disp;
  };
  const Case cases[] = {
      {"within half the round trip", 0.4e-3, 0},
      {"1 ms more", 2e-3, kFixedOneSecond / 1000},
      {"beyond what a root dispersion can say", 20.0, std::uint64_t{16} << 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSnapshot sync = synced(now_);
    ServedCourse course;
    course.usable = true;
    course.anchor = sync.anchor;
    course.anchor_raw_ns = sync.anchor_raw_ns;
    course.anchor_bound = c.anchor_bound;
    course.delay_frac = 8589935;  // 2 ms
    follow_course(sync, course);
    EXPECT_EQ(sync.path_delay_frac, 8589935);
    EXPECT_NEAR(static_cast<double>(sync.anchor_disp), static_cast<double>(c.anchor_disp), 2.0);
  }
}

TEST_F(RootFields, DispersionGrowsFifteenMicrosecondsPerSecondOfAge) {
  const SyncSnapshot sync = upstream();
  const std::uint32_t fresh = root_disp(aged(sync, 0));
  struct Case {
    std::int64_t age_sec;
    double grown_us;
  };
  for (const Case c : {Case{1, 15.0}, Case{64, 960.0}, Case{1000, 15000.0},
                       Case{100000, 1500000.0}}) {
    SCOPED_TRACE(c.age_sec);
    const std::uint32_t now = root_disp(aged(sync, c.age_sec * kFixedOneSecond));
    // One short unit is 15.26 us; each value is rounded up on its own.
    EXPECT_NEAR((now - fresh) / 65536.0 * 1e6, c.grown_us, 15.3);
  }
}

TEST_F(RootFields, CappedAtSixteenSeconds) {
  struct Case {
    const char* name;
    std::uint32_t up_root_delay;
    std::uint32_t up_root_disp;
    std::uint64_t anchor_disp;
    std::int64_t age;
    std::uint32_t delay;
    std::uint32_t disp;
  };
  const Case cases[] = {
      {"a day old", 0x00010000, 0x00008000, kBeyondHalfTheRoundTrip, 86400 * kFixedOneSecond,
       // 0.5 s + 1.296 s of age (and the 0.127 units of the measurement)
       0x00010084, 0x8000 + 84935},
      {"1.1 million seconds old", 0x00010000, 0x00008000, kBeyondHalfTheRoundTrip,
       1100000 * kFixedOneSecond, 0x00010084, 0x00100000},
      {"as old as an offset can be", 0x00010000, 0x00008000, kBeyondHalfTheRoundTrip, INT64_MAX,
       0x00010084, 0x00100000},
      {"upstream beyond the cap", 0xFFFFFFFF, 0xFFFFFFFF, kBeyondHalfTheRoundTrip, 0, 0x00100000,
       0x00100000},
      {"the syncs leave 16 s unknown", 0, 0, std::uint64_t{16} << 32, 0, 132, 0x00100000},
      {"the syncs leave nothing unknown beyond the round trip", 0, 0, 0, 0, 132, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSnapshot sync = upstream();
    sync.up_root_delay = c.up_root_delay;
    sync.up_root_disp = c.up_root_disp;
    sync.anchor_disp = c.anchor_disp;
    const Packet r = aged(sync, c.age);
    EXPECT_EQ(root_delay(r), c.delay);
    EXPECT_EQ(root_disp(r), c.disp);
  }
}

// The age is the raw clock's: a real-time clock stepped back past the sync
// (or forward), or slewed, changes nothing, and no age ever wraps.
TEST_F(RootFields, AgeComesFromTheRawClock) {
  const SyncSnapshot sync = upstream();
  const std::uint32_t fresh = root_disp(aged(sync, 0));
  EXPECT_EQ(root_disp(aged_at(sync, -3600 * kFixedOneSecond, 0)), fresh);
  EXPECT_EQ(root_disp(aged_at(sync, 3600 * kFixedOneSecond, 0)), fresh);
  EXPECT_EQ(root_disp(aged_at(sync, -3600 * kFixedOneSecond, 64 * kFixedOneSecond)),
            root_disp(aged(sync, 64 * kFixedOneSecond)));
  // A reply that leaves 1 ms after its batch's look at the clocks, under a
  // slew of 10 %: its own raw reading is its age, whatever the real-time
  // clock gained meanwhile.
  EXPECT_EQ(root_disp(aged_at(sync, 64 * kFixedOneSecond + kFixedOneSecond / 900,
                              64 * kFixedOneSecond + kFixedOneSecond / 1000)),
            root_disp(aged(sync, 64 * kFixedOneSecond + kFixedOneSecond / 1000)));
}

// What the served rate may be off is charged for every second of age, on
// top of the 15 ppm that every clock is allowed.
TEST_F(RootFields, TheRatesBoundIsChargedWithTheAge) {
  for (const double bound : {1e-6, 50e-6, 1e-3}) {
    SCOPED_TRACE(bound);
    SyncSnapshot with = upstream();
    with.rate_bound = bound;
    const std::uint32_t grown = root_disp(aged(with, 64 * kFixedOneSecond));
    const std::uint32_t base = root_disp(aged(upstream(), 64 * kFixedOneSecond));
    // Each value is rounded up to a short unit (15.26 us) on its own.
    EXPECT_NEAR((grown - base) / 65536.0, bound * 64, 15.3e-6);
    EXPECT_EQ(root_disp(aged(with, 0)), root_disp(aged(upstream(), 0)));
  }
  SyncSnapshot known = upstream();
  known.anchor_disp = static_cast<std::uint64_t>(kFixedOneSecond / 1000);  // 1 ms
  EXPECT_NEAR((root_disp(aged(known, 0)) - root_disp(aged(upstream(), 0))) / 65536.0, 1e-3,
              15.3e-6);
}

}  // namespace
}  // namespace ntpserver
