// SPDX-License-Identifier: MIT
// The client's judgement that the timing tests rely on: the error, the
// bound and the client's own uncertainty of a reply, and a sync report's
// measurement against half its round trip.
#include "served_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using ntptest::ServedTime;
using ntptest::TimedExchange;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_stamp(std::uint8_t* p, std::uint64_t fixed) {
  put_be32(p, static_cast<std::uint32_t>(fixed >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(fixed));
}

std::uint64_t plus_sec(std::uint64_t fixed, double sec) {
  return fixed + static_cast<std::uint64_t>(static_cast<std::int64_t>(sec * 4294967296.0));
}

// A request sent at `sent_unix` whose reply arrived 2 ms later, from a
// server whose clock is `error` off the true time plus `ahead` and that
// held the request 0.5 ms, in the middle of the round trip.
TimedExchange exchange_of(long sent_unix, double ahead, double error, int leap,
                          std::uint32_t root_delay, std::uint32_t root_disp) {
  TimedExchange x;
  x.length = 48;
  x.sent = {sent_unix, 900'000'000};
  x.arrived = {sent_unix, 902'000'000};
  std::uint8_t* r = x.reply.data();
  r[0] = static_cast<std::uint8_t>(leap << 6 | 4 << 3 | 4);
  r[1] = leap == 3 ? 16 : 2;
  put_be32(r + 4, root_delay);
  put_be32(r + 8, root_disp);
  const std::uint64_t t1 = ntptest::ntp_stamp(x.sent);
  put_stamp(r + 32, plus_sec(t1, 0.00075 + ahead + error));
  put_stamp(r + 40, plus_sec(t1, 0.00125 + ahead + error));
  return x;
}

TEST(ServedTime, ErrorBoundAndTheClientsOwnUncertainty) {
  constexpr long kToday = 1'767'225'600;    // 2026
  constexpr long kEraEnd = 2'085'978'495;   // the last second of NTP era 0
  constexpr std::uint32_t kQuarterMs = 16;  // 0.244 ms in the short format
  struct Case {
    const char* name;
    long sent_unix;
    double ahead;
    double error;
    int leap;
    std::uint32_t root_delay, root_disp;
    bool right, honest;
  };
  // The round trip is 2 ms less the server's 0.5 ms: the client's own
  // uncertainty is 0.75 ms.
  const Case cases[] = {
      {"exact, bound 0", kToday, 0.0, 0.0, 0, 0, 0, true, true},
      {"0.7 ms off, within the client's own", kToday, 0.25, 0.0007, 0, 0, 0, true, true},
      {"0.8 ms off, bound 0", kToday, 0.25, -0.0008, 0, 0, 0, false, false},
      {"0.95 ms off, bound 0.244 ms", kToday, 0.25, 0.00095, 0, 0, kQuarterMs, true, true},
      {"1.1 ms off, bound 0.244 ms", kToday, 0.25, -0.0011, 0, 2 * kQuarterMs, 0, false, false},
      {"a day ahead, right", kToday, 86400.0, 0.0, 0, 0, 0, true, true},
      {"unsynchronised, a second off", kToday, 0.0, 1.0, 3, 0, 0, false, true},
      {"across the end of the era", kEraEnd, 2.5, 0.0003, 0, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    const ServedTime s = ntptest::judge_served(
        exchange_of(c.sent_unix, c.ahead, c.error, c.leap, c.root_delay, c.root_disp), c.ahead);
    EXPECT_TRUE(s.answered) << c.name;
    EXPECT_NEAR(s.error, c.error, 1e-8) << c.name;
    EXPECT_NEAR(s.delay, 0.0015, 1e-8) << c.name;
    EXPECT_NEAR(s.slack, 0.00075, 1e-8) << c.name;
    EXPECT_NEAR(s.bound, (c.root_delay / 2.0 + c.root_disp) / 65536.0, 1e-12) << c.name;
    EXPECT_EQ(s.right(), c.right) << c.name << ": " << s.describe();
    EXPECT_EQ(s.honest(), c.honest) << c.name << ": " << s.describe();
  }
  const ServedTime none = ntptest::judge_served(TimedExchange{}, 0.0);
  EXPECT_FALSE(none.answered);
  EXPECT_FALSE(none.honest());
}

// A reply whose server says it held the request longer than the client's
// whole round trip: the delay is negative, and the client's own
// uncertainty none.
TEST(ServedTime, AReceiveTimeBeforeTheSendGivesANegativeDelay) {
  TimedExchange x = exchange_of(1'767'225'600, 0.25, 0.0, 0, 0, 0);
  put_stamp(x.reply.data() + 32, plus_sec(ntptest::ntp_stamp(x.sent), 0.25 - 0.001));
  const ServedTime s = ntptest::judge_served(x, 0.25);
  EXPECT_NEAR(s.delay, -0.00025, 1e-8);
  EXPECT_EQ(s.slack, 0.0);
}

TEST(ServedTime, TheServedTimeIsTheReplysTransmitTime) {
  const ServedTime s = ntptest::judge_served(exchange_of(1'767'225'600, 0.25, 0.0, 0, 0, 0), 0.25);
  EXPECT_NEAR(s.served, 1'767'225'600.0 + 2'208'988'800.0 + 0.9 + 0.00125 + 0.25, 1e-6);
}

TEST(ServedTime, AMeasurementWithinHalfItsRoundTrip) {
  struct Case {
    const char* report;
    double offset_sec;
    bool within;
  };
  const Case cases[] = {
      {R"({"offset_ms":250.140,"delay_ms":0.300})", 0.25, true},
      {R"({"offset_ms":249.860,"delay_ms":0.300})", 0.25, true},
      {R"({"offset_ms":250.170,"delay_ms":0.300})", 0.25, false},
      {R"({"offset_ms":2251.309,"delay_ms":2.700})", 2.25, true},
      {R"({"offset_ms":-1.309,"delay_ms":2.000})", 0.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(ntptest::measured(c.report, c.offset_sec)), c.within) << c.report;
  }
}

}  // namespace
