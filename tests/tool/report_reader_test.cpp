// SPDX-License-Identifier: MIT
// ntpserve's strict reader of the library's reports: whatever the renderer
// writes it reads back whole, and a report with a key missing or of the
// wrong type is refused with the reason, never read as 0.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "odd_hosts.h"
#include "report_reader.h"
#include "status_render.h"

namespace ntpserve {
namespace {

std::string stats_text(const ntpserver::StatsView& v) {
  char out[ntpserver::kStatsSize];
  ntpserver::render_stats(out, sizeof out, v);
  return out;
}

std::string sync_text(const ntpserver::SyncStatusView& v) {
  char out[ntpserver::kSyncStatusSize];
  ntpserver::render_sync_status(out, sizeof out, v);
  return out;
}

// Every field set apart from its default and from the others, so that a
// field read from the wrong key, or not at all, fails.
TEST(ReportReader, ReadsBackEveryFieldThatTheRendererWrote) {
  ntpserver::StatsView s;
  s.running = 1;
  s.port = 12300;
  s.requests = 4294967295u;
  s.replies = 7;
  s.synced = 1;
  s.stratum = 3;
  s.offset_ms = -12.5;
  s.upstream = "ntp.example";
  std::string error;
  const auto stats = read_stats(stats_text(s), &error);
  ASSERT_TRUE(stats) << error;
  EXPECT_EQ(stats->running, 1);
  EXPECT_EQ(stats->port, 12300);
  EXPECT_EQ(stats->requests, 4294967295u);
  EXPECT_EQ(stats->replies, 7u);
  EXPECT_EQ(stats->synced, 1);
  EXPECT_EQ(stats->stratum, 3);
  EXPECT_EQ(stats->offset_ms, -12.5);
  EXPECT_EQ(stats->upstream, "ntp.example");

  ntpserver::SyncStatusView y;
  y.synced = 1;
  y.upstream = "192.0.2.1";
  y.upstream_port = 1123;
  y.upstream_stratum = 1;
  y.served_stratum = 2;
  y.offset_ms = 250.0;
  y.delay_ms = 1.75;
  y.last_sync = 18446744073709551615ull;
  y.interval = 3600;
  y.refid = "GPS";
  const auto sync = read_sync_status(sync_text(y), &error);
  ASSERT_TRUE(sync) << error;
  EXPECT_EQ(sync->synced, 1);
  EXPECT_EQ(sync->upstream, "192.0.2.1");
  EXPECT_EQ(sync->upstream_port, 1123);
  EXPECT_EQ(sync->upstream_stratum, 1);
  EXPECT_EQ(sync->served_stratum, 2);
  EXPECT_EQ(sync->offset_ms, 250.0);
  EXPECT_EQ(sync->delay_ms, 1.75);
  EXPECT_EQ(sync->last_sync, 18446744073709551615ull);
  EXPECT_EQ(sync->interval, 3600);
  EXPECT_EQ(sync->refid, "GPS");
}

// Whatever the table of fields holds, each field comes back under its own
// key: every field gets a value of its own, by its kind and place.
TEST(ReportReader, EveryFieldOfTheTableComesBack) {
  auto check = [](auto view, auto render, auto read) {
    std::deque<std::string> texts;  // where the view's texts point: never moved
    int n = 0;
    ntpserver::for_each_field(view, [&](auto kind, const char*, auto& value) {
      ++n;
      if constexpr (std::is_same_v<decltype(kind), ntpserver::TextField>) {
        texts.push_back("text " + std::to_string(n));
        value = texts.back().c_str();
      } else if constexpr (std::is_same_v<decltype(kind), ntpserver::MillisField>) {
        value = n + 0.25;
      } else {
        value = static_cast<std::remove_reference_t<decltype(value)>>(1000 + n);
      }
    });
    std::string error;
    const auto report = read(render(view), &error);
    ASSERT_TRUE(report) << error;
    auto back = *report;
    n = 0;
    ntpserver::for_each_field(back, [&](auto kind, const char* key, const auto& value) {
      ++n;
      if constexpr (std::is_same_v<decltype(kind), ntpserver::TextField>) {
        EXPECT_EQ(value, "text " + std::to_string(n)) << key;
      } else if constexpr (std::is_same_v<decltype(kind), ntpserver::MillisField>) {
        EXPECT_EQ(value, n + 0.25) << key;
      } else {
        EXPECT_EQ(value, static_cast<std::remove_cvref_t<decltype(value)>>(1000 + n)) << key;
      }
    });
  };
  check(ntpserver::StatsView{}, stats_text, read_stats);
  check(ntpserver::SyncStatusView{}, sync_text, read_sync_status);
}

// The escaping undone: quotes, backslashes, control characters, UTF-8 and
// bytes that are not UTF-8 come back as the bytes the host name held.
TEST(ReportReader, AnyHostNameComesBackAsItsBytes) {
  for (const std::string& host : ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS)) {
    if (host.size() >= ntpserver::kTextSize) continue;  // the library keeps no longer name
    ntpserver::StatsView s;
    s.upstream = host.c_str();
    ntpserver::SyncStatusView y;
    y.upstream = host.c_str();
    std::string error;
    const auto stats = read_stats(stats_text(s), &error);
    ASSERT_TRUE(stats) << error << ": " << stats_text(s);
    EXPECT_EQ(stats->upstream, host);
    const auto sync = read_sync_status(sync_text(y), &error);
    ASSERT_TRUE(sync) << error << ": " << sync_text(y);
    EXPECT_EQ(sync->upstream, host);
  }
}

TEST(ReportReader, RefusesAReportWithAKeyMissingOrOfTheWrongType) {
  const std::string good = stats_text({});
  ASSERT_TRUE(read_stats(good, nullptr));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {replaced("\"synced\":0,", ""), "no key \"synced\""},
      {replaced("\"synced\":0,", "\"sync\":0,"), "no key \"synced\""},
      {replaced("\"port\":0", "\"port\":\"0\""), "\"port\" is not an integer that fits"},
      {replaced("\"port\":0", "\"port\":0.5"), "\"port\" is not an integer that fits"},
      {replaced("\"port\":0", "\"port\":1e3"), "\"port\" is not an integer that fits"},
      {replaced("\"port\":0", "\"port\":99999999999"), "\"port\" is not an integer that fits"},
      {replaced("\"requests\":0", "\"requests\":-1"), "\"requests\" is not an integer that fits"},
      {replaced("\"offset_ms\":0.000", "\"offset_ms\":\"0\""), "\"offset_ms\" is not a number"},
      {replaced("\"upstream\":\"\"", "\"upstream\":0"), "\"upstream\" is not a string"},
      {replaced("\"port\":0", "\"port\":null"), "\"port\" holds no number or string"},
      {replaced("\"port\":0", "\"port\":{}"), "\"port\" holds no number or string"},
      {replaced("\"port\":0", "\"port\":01"), "no ',' or '}' after a value"},
      {replaced("\"port\":0", "\"port\":0,\"port\":1"), "\"port\" appears twice"},
      {replaced("\"upstream\":\"\"", "\"upstream\":\"\\x\""),
       "\"upstream\" holds no number or string"},
      {good + "x", "text after the object"},
      {good.substr(0, good.size() - 1), "no ',' or '}' after a value"},
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(read_stats(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // A key it does not know is passed over.
  EXPECT_TRUE(read_stats(replaced("{", "{\"new\":\"x\","), nullptr));

  std::string error;
  const std::string sync = sync_text({});
  EXPECT_TRUE(read_sync_status(sync, &error)) << error;
  EXPECT_FALSE(read_sync_status(good, &error));
  EXPECT_EQ(error, "no key \"upstream_port\"");
}

}  // namespace
}  // namespace ntpserve
