#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "server.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

using Packet = std::array<std::uint8_t, kPacketSize>;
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
    EXPECT_EQ(request_is_answerable(request.data(), c.length), c.answerable) << c.name;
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

  Packet reply(const SyncSnapshot& sync, NtpTime now) const {
    Packet out;
    out.fill(0x5A);
    build_reply(request_.data(), now, sync, started_, out.data());
    return out;
  }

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
  const NtpTime started_{3976540000ULL, 0x89ABCDEF};
};

TEST_F(BuildReply, UnsynchronisedFields) {
  const Packet r = reply(SyncSnapshot{}, now_);
  EXPECT_EQ(r[kOffLiVnMode], 0xE4);
  EXPECT_EQ(r[kOffStratum], 16);
  EXPECT_EQ(r[kOffPoll], 6);
  EXPECT_EQ(r[kOffPrecision], 0xEC);
  expect_zero_roots(r);
  EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, "ZELM", 4));
  EXPECT_EQ(wire_time(r, kOffRefTime), started_);
  expect_origin_copied(r);
  EXPECT_EQ(wire_time(r, kOffReceive), now_);
  EXPECT_EQ(wire_time(r, kOffTransmit), now_);
}

// The sync values linger after a sync goes stale; only the flag counts.
TEST_F(BuildReply, UnsynchronisedIgnoresLeftOverSyncValues) {
  SyncSnapshot stale;
  stale.synced = false;
  stale.offset_sec = 12.5;
  stale.up_stratum = 2;
  std::memcpy(stale.up_refid, "GPS", 4);
  stale.last_sync_sec = 3976000000ULL;
  EXPECT_EQ(reply(stale, now_), reply(SyncSnapshot{}, now_));
}

TEST_F(BuildReply, AnyRequestVersionGetsVersionFour) {
  for (const std::uint8_t first : {0x03, 0x0B, 0x13, 0x1B, 0x23, 0x3B, 0xE3}) {
    request_[0] = first;
    SyncSnapshot synced;
    synced.synced = true;
    synced.up_stratum = 1;
    EXPECT_EQ(reply(SyncSnapshot{}, now_)[0], 0xE4) << int{first};
    EXPECT_EQ(reply(synced, now_)[0], 0x24) << int{first};
  }
}

TEST_F(BuildReply, SynchronisedHeader) {
  struct Case {
    const char* name;
    int up_stratum;
    std::uint8_t refid[4];
    std::uint64_t last_sync;
    int stratum;
    NtpTime reference;
  };
  const Case cases[] = {
      {"stratum 1 upstream", 1, {'G', 'P', 'S', 0}, 3976543000ULL, 2, {3976543000ULL, 0}},
      {"stratum 14 upstream", 14, {192, 0, 2, 1}, 3976543000ULL, 15, {3976543000ULL, 0}},
      {"stratum 15 upstream is capped", 15, {10, 1, 2, 3}, 3976543000ULL, 15,
       {3976543000ULL, 0}},
      {"last sync after the rollover", 3, {1, 2, 3, 4}, kEraSeconds + 77, 4, {77, 0}},
      {"never synced falls back to the start", 2, {0xFF, 0, 0x7F, 0x80}, 0, 3,
       {3976540000ULL, 0x89ABCDEF}},
  };
  for (const Case& c : cases) {
    SyncSnapshot sync;
    sync.synced = true;
    sync.up_stratum = c.up_stratum;
    std::memcpy(sync.up_refid, c.refid, 4);
    sync.last_sync_sec = c.last_sync;
    const Packet r = reply(sync, now_);
    EXPECT_EQ(r[kOffLiVnMode], 0x24) << c.name;
    EXPECT_EQ(r[kOffStratum], c.stratum) << c.name;
    EXPECT_EQ(r[kOffPoll], 6) << c.name;
    EXPECT_EQ(r[kOffPrecision], 0xEC) << c.name;
    expect_zero_roots(r);
    EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, c.refid, 4)) << c.name;
    EXPECT_EQ(wire_time(r, kOffRefTime), c.reference) << c.name;
    expect_origin_copied(r);
  }
}

TEST_F(BuildReply, SynchronisedServedTime) {
  struct Case {
    const char* name;
    NtpTime now;
    double offset;
    NtpTime served;
  };
  const Case cases[] = {
      {"offset 0.0 serves the reading untouched", now_, 0.0, now_},
      {"offset -0.0 serves the reading untouched", now_, -0.0, now_},
      // Fractions of a power of two keep these sums exact in a double.
      {"positive offset", {3976543210ULL, 0x40000000}, 1.5, {3976543211ULL, 0xC0000000}},
      {"negative offset", {3976543210ULL, 0x40000000}, -0.75, {3976543209ULL, 0x80000000}},
      {"offset across the rollover", {kEraSeconds - 1, 0x80000000}, 1.0,
       {kEraSeconds, 0x80000000}},
      {"offset below time zero", {100, 0}, -200.0, {0, 0}},
  };
  for (const Case& c : cases) {
    SyncSnapshot sync;
    sync.synced = true;
    sync.offset_sec = c.offset;
    sync.up_stratum = 2;
    std::memcpy(sync.up_refid, "\xC0\x00\x02\x01", 4);
    sync.last_sync_sec = 3976543000ULL;
    const Packet r = reply(sync, c.now);
    EXPECT_EQ(wire_time(r, kOffReceive), (NtpTime{c.served.sec % kEraSeconds, c.served.frac}))
        << c.name;
    EXPECT_EQ(0, std::memcmp(r.data() + kOffReceive, r.data() + kOffTransmit, 8)) << c.name;
    // The served time never changes the synchronised form of the rest.
    EXPECT_EQ(r[kOffLiVnMode], 0x24) << c.name;
    EXPECT_EQ(r[kOffStratum], 3) << c.name;
    EXPECT_EQ(0, std::memcmp(r.data() + kOffRefId, "\xC0\x00\x02\x01", 4)) << c.name;
    EXPECT_EQ(wire_time(r, kOffRefTime), (NtpTime{3976543000ULL, 0})) << c.name;
    expect_origin_copied(r);
  }
}

}  // namespace
}  // namespace ntpserver
