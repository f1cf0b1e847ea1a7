// SPDX-License-Identifier: MIT
// How ntpserve dates and shapes its lines.
#include <gtest/gtest.h>

#include <string>

#include "line_format.h"

namespace ntpserve {
namespace {

TEST(LineFormat, IsoTimeInUtcWithMilliseconds) {
  EXPECT_EQ(iso_time(0, 0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_time(1735732800, 123456789), "2025-01-01T12:00:00.123Z");
  // Cut, never rounded into the next second (or day, or year).
  EXPECT_EQ(iso_time(1735689599, 999999999), "2024-12-31T23:59:59.999Z");
  EXPECT_EQ(iso_time(951782400, 5000000), "2000-02-29T00:00:00.005Z");
}

TEST(LineFormat, EveryTextLineBeginsWithTheTime) {
  const std::string t = "2025-01-01T12:00:00.123Z";
  EXPECT_EQ(stamped("one\n", t), t + " one\n");
  EXPECT_EQ(stamped("one\ntwo\n", t), t + " one\n" + t + " two\n");
  EXPECT_EQ(stamped("{\"a\":1}\n\n", t), t + " {\"a\":1}\n" + t + " \n");
  EXPECT_EQ(stamped("", t), "");
  EXPECT_EQ(json_head("started", t), "{\"event\":\"started\",\"time\":\"" + t + "\"");
}

TEST(LineFormat, TheJournalIsTheStreamJournalStreamNames) {
  EXPECT_TRUE(journal_stream_is("8:12345", 8, 12345));
  EXPECT_TRUE(journal_stream_is("0:1", 0, 1));
  // Another stream: the variable was inherited, the output redirected.
  EXPECT_FALSE(journal_stream_is("8:12345", 8, 12346));
  EXPECT_FALSE(journal_stream_is("9:12345", 8, 12345));
  for (const char* bad : {"", "8", "8:", ":1", "8:1x", "x:1", "8:-1", "-8:1", " 8:1",
                          "99999999999999999999999:1"}) {
    EXPECT_FALSE(journal_stream_is(bad, 8, 1)) << bad;
  }
  EXPECT_FALSE(journal_stream_is(nullptr, 0, 0));
}

TEST(LineFormat, DurationsAsAPersonReadsThem) {
  EXPECT_EQ(duration_text(0), "0 s");
  EXPECT_EQ(duration_text(-3), "0 s");
  EXPECT_EQ(duration_text(32.4), "32 s");
  EXPECT_EQ(duration_text(59.6), "1 min 0 s");
  EXPECT_EQ(duration_text(192.0), "3 min 12 s");
  EXPECT_EQ(duration_text(3599.0), "59 min 59 s");
  EXPECT_EQ(duration_text(3600.0), "1 h 00 min");
  EXPECT_EQ(duration_text(26 * 3600 + 5 * 60 + 59), "26 h 05 min");
}

}  // namespace
}  // namespace ntpserve
