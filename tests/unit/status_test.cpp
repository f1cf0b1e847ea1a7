// SPDX-License-Identifier: MIT
#include "status_render.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "comma_locale.h"
#include "json_check.h"
#include "ntp.h"
#include "odd_hosts.h"

namespace ntpserver {
namespace {

using ntptest::decoded_text_of;
using ntptest::json_error;

// ---- Reference-ID text ----

TEST(RefidText, ClockCodeOrDottedQuad) {
  struct Case {
    int synced;
    int stratum;
    std::array<std::uint8_t, 4> refid;
    const char* text;
  };
  const Case cases[] = {
      {0, 1, {'G', 'P', 'S', 0}, ""},
      {0, 2, {192, 0, 2, 1}, ""},
      {1, 1, {'G', 'P', 'S', 0}, "GPS"},
      {1, 0, {'G', 'P', 'S', 0}, "GPS"},
      {1, 1, {'L', 'O', 'C', 'L'}, "LOCL"},  // four letters, no terminator
      {1, 1, {0, 0, 0, 0}, ""},
      {1, 1, {0, 'G', 'P', 'S'}, ""},         // ends at the first 0
      {1, 1, {'G', 0, 'P', 'S'}, "G"},
      {1, 1, {' ', '~', 'A', 'B'}, " ~AB"},   // both ends of printable ASCII
      {1, 1, {'G', 'P', 'S', 0x7F}, "71.80.83.127"},
      {1, 1, {'G', 'P', 'S', 0x1F}, "71.80.83.31"},
      {1, 1, {0x80, 0, 0, 0}, "128.0.0.0"},
      {1, 1, {'"', '\\', '{', 0}, "\"\\{"},
      {1, 2, {192, 0, 2, 1}, "192.0.2.1"},
      {1, 2, {'G', 'P', 'S', 0}, "71.80.83.0"},
      {1, 15, {255, 255, 255, 255}, "255.255.255.255"},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, 'X', sizeof out);
    refid_text(out, c.synced, c.stratum, c.refid.data());
    EXPECT_STREQ(out, c.text) << "synced " << c.synced << " stratum " << c.stratum << " bytes "
                              << int{c.refid[0]} << "," << int{c.refid[1]} << ","
                              << int{c.refid[2]} << "," << int{c.refid[3]};
  }
}

// ---- Escaping ----

TEST(JsonEscape, EscapesWhatJsonRequires) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain.example", "plain.example"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"\t\n\r", "\\u0009\\u000a\\u000d"},
      {" ~\x7f", " ~\x7f"},  // DEL needs no escape
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\x80", "\\u0080"},
      {"\xff", "\\u00ff"},
      {"\xc0\xaf", "\\u00c0\\u00af"},                    // overlong '/'
      {"\xe0\x9f\xbf", "\\u00e0\\u009f\\u00bf"},         // overlong, 3 bytes
      {"\xf0\x8f\xbf\xbf", "\\u00f0\\u008f\\u00bf\\u00bf"},
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},         // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\\u00f5\\u0080\\u0080\\u0080"},
      {"\xc3", "\\u00c3"},                                // cut at the end
      {"\xc3" "A", "\\u00c3A"},
      {"\xe2\x82\"", "\\u00e2\\u0082\\\""},
      {"x\xc3\xa9\x80y", "x\xc3\xa9\\u0080y"},
  };
  for (const Case& c : cases) {
    char out[64];
    const std::size_t n = json_escape(out, sizeof out, c.in);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, std::strlen(c.out)) << c.in;
    // A strict parser reads back the valid UTF-8 as it is and every other
    // byte as the character of the same number.
    const std::string object = "{\"k\":\"" + std::string(out) + "\"}";
    EXPECT_EQ(json_error(object), "") << object;
    const auto members = ntptest::json_flat_object(object);
    ASSERT_TRUE(members.has_value()) << c.in;
    EXPECT_EQ((*members)[0].value, decoded_text_of(c.in)) << c.in;
  }
}

TEST(JsonEscape, ShortBufferNeverSplitsAnEscape) {
  const char* in = "\"\x01\xc3\xa9z";
  const std::string whole = "\\\"\\u0001\xc3\xa9z";
  const std::string boundaries[] = {"", "\\\"", "\\\"\\u0001", "\\\"\\u0001\xc3\xa9", whole};
  for (std::size_t cap = 1; cap <= whole.size() + 1; ++cap) {
    char out[32];
    std::memset(out, '#', sizeof out);
    const std::size_t n = json_escape(out, cap, in);
    ASSERT_LT(n, cap);
    EXPECT_EQ(out[n], '\0') << "cap " << cap;
    for (std::size_t i = cap; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "cap " << cap;
    const std::string got(out, n);
    bool at_boundary = false;
    for (const std::string& b : boundaries) at_boundary |= got == b;
    EXPECT_TRUE(at_boundary) << "cap " << cap << ": " << got;
  }
}

// ---- Rendering ----

TEST(RenderReports, LayoutWithValues) {
  StatsView s;
  s.running = 1;
  s.port = 12300;
  s.requests = 7;
  s.replies = 5;
  s.synced = 1;
  s.stratum = 2;
  s.offset_ms = -12.3456;
  s.upstream = "ntp.example";
  char out[kStatsSize];
  const std::size_t n = render_stats(out, sizeof out, s);
  EXPECT_STREQ(out,
               "{\"running\":1,\"port\":12300,\"requests\":7,\"replies\":5,\"synced\":1,"
               "\"stratum\":2,\"offset_ms\":-12.346,\"upstream\":\"ntp.example\"}");
  EXPECT_EQ(n, std::strlen(out));

  SyncStatusView v;
  v.synced = 1;
  v.upstream = "192.0.2.10";
  v.upstream_port = 4123;
  v.upstream_stratum = 2;
  v.served_stratum = 3;
  v.offset_ms = 250.0;
  v.delay_ms = 1.0005;
  v.last_sync = 3913056000ULL;
  v.interval = 3600;
  v.refid = "192.0.2.1";
  v.samples = 12;
  v.root_delay_ms = 1.0625;
  v.root_dispersion_ms = 0.0306;
  v.dispersion_ppm = 17.25;
  char buf[kSyncStatusSize];
  render_sync_status(buf, sizeof buf, v);
  EXPECT_STREQ(buf,
               "{\"synced\":1,\"upstream\":\"192.0.2.10\",\"upstream_port\":4123,"
               "\"upstream_stratum\":2,\"served_stratum\":3,\"offset_ms\":250.000,"
               "\"delay_ms\":1.000,\"last_sync\":3913056000,\"interval\":3600,"
               "\"refid\":\"192.0.2.1\",\"samples\":12,\"root_delay_ms\":1.062,"
               "\"root_dispersion_ms\":0.031,\"dispersion_ppm\":17.250}");
}

// printf's %f takes its decimal separator from the locale; the reports do
// not, whatever locale the host application put in force.
TEST(RenderReports, ACommaDecimalLocaleChangesNoCharacter) {
  StatsView s;
  s.offset_ms = -12.3456;
  SyncStatusView v;
  v.offset_ms = 250.0;
  v.delay_ms = 1.0005;
  char stats[kStatsSize];
  char sync[kSyncStatusSize];
  const ntptest::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.ok()) << comma.why_not();
  render_stats(stats, sizeof stats, s);
  render_sync_status(sync, sizeof sync, v);
  EXPECT_STREQ(stats,
               "{\"running\":0,\"port\":0,\"requests\":0,\"replies\":0,\"synced\":0,"
               "\"stratum\":0,\"offset_ms\":-12.346,\"upstream\":\"\"}");
  EXPECT_STREQ(sync,
               "{\"synced\":0,\"upstream\":\"\",\"upstream_port\":0,"
               "\"upstream_stratum\":0,\"served_stratum\":0,\"offset_ms\":250.000,"
               "\"delay_ms\":1.000,\"last_sync\":0,\"interval\":0,\"refid\":\"\","
               "\"samples\":0,\"root_delay_ms\":0.000,\"root_dispersion_ms\":0.000,"
               "\"dispersion_ppm\":0.000}");
}

// A sync gone stale keeps the last measurement on show but drops the refid
// and the synchronised stratum.
TEST(RenderReports, StaleSyncKeepsTheLastMeasurement) {
  SyncStatusView v;
  v.synced = 0;
  v.upstream = "ntp.example";
  v.upstream_port = 123;
  v.upstream_stratum = 1;
  v.served_stratum = served_stratum(false, 1);
  v.offset_ms = 12.5;
  v.delay_ms = 3.25;
  v.last_sync = 3900000000ULL;
  v.interval = 64;
  const std::uint8_t gps[4] = {'G', 'P', 'S', 0};
  char refid[16];
  refid_text(refid, v.synced, v.upstream_stratum, gps);
  v.refid = refid;
  char buf[kSyncStatusSize];
  render_sync_status(buf, sizeof buf, v);
  EXPECT_STREQ(buf,
               "{\"synced\":0,\"upstream\":\"ntp.example\",\"upstream_port\":123,"
               "\"upstream_stratum\":1,\"served_stratum\":16,\"offset_ms\":12.500,"
               "\"delay_ms\":3.250,\"last_sync\":3900000000,\"interval\":64,\"refid\":\"\","
               "\"samples\":0,\"root_delay_ms\":0.000,\"root_dispersion_ms\":0.000,"
               "\"dispersion_ppm\":0.000}");
}

TEST(RenderReports, CountersAtTheTopOfTheir32Bits) {
  StatsView s;
  s.requests = 4294967295u;
  s.replies = 0;
  char out[kStatsSize];
  render_stats(out, sizeof out, s);
  EXPECT_NE(std::string(out).find("\"requests\":4294967295,\"replies\":0,"), std::string::npos)
      << out;
}

// The longest reports: every host of the shared table, among them 255
// characters that all need a six-byte escape, next to every number at its
// widest. Nothing may be cut.
TEST(RenderReports, LongestReportsFitTheirBuffers) {
  for (const std::string& host : ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS)) {
    ASSERT_LT(host.size(), kTextSize) << host;
    StatsView s;
    s.running = INT_MIN;
    s.port = INT_MIN;
    s.requests = UINT32_MAX;
    s.replies = UINT32_MAX;
    s.synced = INT_MIN;
    s.stratum = INT_MIN;
    s.offset_ms = -1e6;  // the widest offset a sync accepts
    s.upstream = host.c_str();
    char stats[kStatsSize];
    const std::size_t ns = render_stats(stats, sizeof stats, s);

    SyncStatusView v;
    v.synced = 1;
    v.upstream = host.c_str();
    v.upstream_port = INT_MIN;
    v.upstream_stratum = 15;
    v.served_stratum = INT_MIN;
    v.offset_ms = -1e6;
    v.delay_ms = 8.6e12;  // about two NTP eras: more than any measurement gives
    v.last_sync = UINT64_MAX;
    v.interval = INT_MIN;
    const std::uint8_t high[4] = {255, 255, 255, 255};
    char refid[16];
    refid_text(refid, v.synced, v.upstream_stratum, high);
    v.refid = refid;
    char buf[kSyncStatusSize];
    const std::size_t nb = render_sync_status(buf, sizeof buf, v);

    EXPECT_EQ(ntptest::stats_fault(stats), "") << stats;
    EXPECT_EQ(ntptest::sync_status_fault(buf), "") << buf;
    for (const auto& [text, n, size] :
         {std::tuple<const char*, std::size_t, std::size_t>{stats, ns, sizeof stats},
          {buf, nb, sizeof buf}}) {
      EXPECT_EQ(n, std::strlen(text));
      EXPECT_LT(n, size - 1) << host;
      EXPECT_EQ(json_error(text), "") << text;
      const auto members = ntptest::json_flat_object(text);
      ASSERT_TRUE(members.has_value());
      bool seen = false;
      for (const auto& m : *members) {
        if (m.key != "upstream") continue;
        seen = true;
        EXPECT_EQ(m.value, decoded_text_of(host));
      }
      EXPECT_TRUE(seen);
    }
  }
}

}  // namespace
}  // namespace ntpserver
