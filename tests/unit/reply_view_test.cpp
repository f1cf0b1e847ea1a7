// SPDX-License-Identifier: MIT
// The decoded reply that ntpserve prints: header fields, the reference-ID
// rule shared with the report, and offset and delay with the origin as T1.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "reply_view.h"
#include "status_render.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

constexpr std::uint64_t kEra = std::uint64_t{1} << 32;

// NTP time from whole seconds and microseconds.
NtpTime at(std::uint64_t sec, std::uint64_t usec) {
  return NtpTime{sec, (usec << 32) / 1000000u};
}

TEST(HeaderRefidText, CodesWhereTheStratumSaysSoElseDotted) {
  struct Case {
    int stratum;
    std::array<std::uint8_t, 4> refid;
    const char* text;
  };
  const Case cases[] = {
      {0, {'R', 'A', 'T', 'E'}, "RATE"},  // a kiss code
      {1, {'G', 'P', 'S', 0}, "GPS"},
      {16, {'Z', 'E', 'L', 'M'}, "ZELM"},  // this library's unsynchronised reply
      {16, {'I', 'N', 'I', 'T'}, "INIT"},
      {255, {'X', 0, 0, 0}, "X"},
      {16, {10, 0, 0, 1}, "10.0.0.1"},  // not printable: no code
      {1, {'G', 'P', 'S', 0x80}, "71.80.83.128"},
      {2, {'Z', 'E', 'L', 'M'}, "90.69.76.77"},  // strata 2..15 carry addresses
      {15, {192, 0, 2, 1}, "192.0.2.1"},
      {1, {0, 0, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, 'X', sizeof out);
    header_refid_text(out, c.stratum, c.refid.data());
    EXPECT_STREQ(out, c.text) << "stratum " << c.stratum;
    // The report shows the same text for a synchronised upstream, and none
    // for an unsynchronised one.
    char report[16];
    refid_text(report, 1, c.stratum, c.refid.data());
    EXPECT_STREQ(report, c.text) << "stratum " << c.stratum;
    refid_text(report, 0, c.stratum, c.refid.data());
    EXPECT_STREQ(report, "") << "stratum " << c.stratum;
  }
}

TEST(WireSecondsBetween, ExactAndAcrossTheEraRollover) {
  struct Case {
    NtpTime a, b;
    double seconds;
  };
  const Case cases[] = {
      {at(3900000000u, 0), at(3900000000u, 250000), 0.25},
      {at(3900000000u, 250000), at(3900000000u, 0), -0.25},
      {at(kEra - 1, 500000), at(kEra, 500000), 1.0},  // era 0 to era 1
      {at(kEra - 1, 500000), at(0, 500000), 1.0},     // the same, as the wire has it
      {at(0, 0), at(kEra - 1, 0), -1.0},
      // One 2^-32 s step is not lost to the size of NTP-era seconds.
      {NtpTime{3900000000u, 7}, NtpTime{3900000000u, 8}, 1.0 / 4294967296.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire_seconds_between(c.a, c.b), c.seconds)
        << c.a.sec << "." << c.a.frac << " to " << c.b.sec << "." << c.b.frac;
  }
}

// A server reply: the fields below, `origin` echoed, receive and transmit
// as given.
Packet reply(NtpTime origin, NtpTime receive, NtpTime transmit) {
  Packet p{};
  p[0] = 0x1C;  // LI 0, VN 3, mode 4
  p[1] = 2;
  p[2] = 0x0A;                      // poll 10
  p[3] = 0xE9;                      // precision -23
  store_be32(&p[4], 0x00018000u);   // root delay 1.5 s
  store_be32(&p[8], 0x00000021u);   // root dispersion 33/65536 s
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 1;
  write_timestamp(&p[kOffRefTime], NtpTime{transmit.sec - 64, 0});
  write_timestamp(&p[kOffOrigin], origin);
  write_timestamp(&p[kOffReceive], receive);
  write_timestamp(&p[kOffTransmit], transmit);
  return p;
}

TEST(ViewReply, DecodesEveryField) {
  const NtpTime t1 = at(3900000000u, 0);
  const Packet p = reply(t1, at(3900000000u, 600000), at(3900000000u, 601000));
  const ReplyView v = view_reply(p, t1, at(3900000000u, 200000));
  EXPECT_EQ(v.leap, 0);
  EXPECT_EQ(v.version, 3);
  EXPECT_EQ(v.mode, 4);
  EXPECT_EQ(v.stratum, 2);
  EXPECT_EQ(v.poll, 10);
  EXPECT_EQ(v.precision, -23);
  EXPECT_EQ(v.root_delay_sec, 1.5);
  EXPECT_EQ(v.root_dispersion_sec, 33.0 / 65536.0);
  EXPECT_STREQ(v.refid, "192.0.2.1");
  EXPECT_TRUE(v.reference.set);
  EXPECT_EQ(v.reference.time, (NtpTime{3900000000u - 64, 0}));
  EXPECT_EQ(v.origin.time, t1);
  EXPECT_TRUE(v.measured);
}

TEST(ViewReply, LeapIndicatorAndTheUnsynchronisedReply) {
  for (const std::uint8_t leap : {0, 1, 2, 3}) {
    Packet p = reply(at(3900000000u, 0), at(3900000000u, 0), at(3900000000u, 0));
    p[0] = static_cast<std::uint8_t>(leap << 6 | 4 << 3 | 4);
    EXPECT_EQ(view_reply(p, at(3900000000u, 0), at(3900000000u, 0)).leap, leap);
  }
  Packet p{};
  p[0] = kByteServerUnsynced;
  p[1] = 16;
  std::memcpy(&p[12], "ZELM", 4);
  const ReplyView v = view_reply(p, at(3900000000u, 0), at(3900000000u, 1));
  EXPECT_EQ((std::array{v.leap, v.version, v.mode, v.stratum}), (std::array{3, 4, 4, 16}));
  EXPECT_STREQ(v.refid, "ZELM");
  EXPECT_FALSE(v.reference.set);  // all zero: not set, not the year 2036
  EXPECT_EQ(v.reference.time, NtpTime{});
}

TEST(ViewReply, OffsetAndDelayTakeTheOriginAsT1) {
  struct Case {
    const char* name;
    NtpTime sent_after, t1, t2, t3, t4;
    double offset, delay;
  };
  const std::uint64_t s = 3900000000u;
  const Case cases[] = {
      // T1 10.000, T2 10.600, T3 10.601, T4 10.200.
      {"worked example", at(s + 10, 0), at(s + 10, 0), at(s + 10, 600000), at(s + 10, 601000),
       at(s + 10, 200000), 0.5005, 0.199},
      // The clock read before a slow name look-up is no part of the
      // measurement: only the origin is.
      {"look-up of 3 s before the request", at(s + 7, 0), at(s + 10, 0), at(s + 10, 600000),
       at(s + 10, 601000), at(s + 10, 200000), 0.5005, 0.199},
      {"server behind", at(s, 0), at(s, 0), at(s - 2, 0), at(s - 2, 0), at(s, 4000), -2.002,
       0.004},
      {"request in era 0, reply in era 1", at(kEra - 1, 900000), at(kEra - 1, 900000),
       at(kEra, 400000), at(kEra, 400000), at(kEra, 100000), 0.4, 0.2},
  };
  for (const Case& c : cases) {
    const Packet p = reply(c.t1, c.t2, c.t3);
    const ReplyView v = view_reply(p, c.sent_after, c.t4);
    ASSERT_TRUE(v.measured) << c.name;
    EXPECT_NEAR(v.offset_sec, c.offset, 1e-9) << c.name;
    EXPECT_NEAR(v.delay_sec, c.delay, 1e-9) << c.name;
  }
}

TEST(ViewReply, AnOriginThatIsNotOurRequestMeasuresNothing) {
  const NtpTime sent_after = at(3900000000u, 100000);
  const NtpTime arrival = at(3900000000u, 300000);
  struct Case {
    const char* name;
    NtpTime origin;
    bool measured;
  };
  const Case cases[] = {
      {"zero: the server did not echo", NtpTime{}, false},
      {"before the request", at(3900000000u, 99999), false},
      {"after the arrival", at(3900000000u, 300001), false},
      {"an hour off", at(3900003600u, 200000), false},
      {"first moment", sent_after, true},
      {"last moment", arrival, true},
  };
  for (const Case& c : cases) {
    const Packet p = reply(c.origin, at(3900000000u, 200000), at(3900000000u, 200000));
    const ReplyView v = view_reply(p, sent_after, arrival);
    EXPECT_EQ(v.measured, c.measured) << c.name;
    if (!v.measured) {
      EXPECT_EQ((std::array{v.offset_sec, v.delay_sec}), (std::array{0.0, 0.0})) << c.name;
    }
  }
}

}  // namespace
}  // namespace ntpserver
