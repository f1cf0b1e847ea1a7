// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "json_check.h"
#include "net.h"
#include "odd_hosts.h"
#include "responder.h"
#include "served_time.h"
#include "synced_upstream.h"

namespace {

using StatusReports = ntptest::SyncedUpstream;

const char kStatsAfterLoading[] =
    "{\"running\":0,\"port\":0,\"requests\":0,\"replies\":0,\"synced\":0,\"stratum\":16,"
    "\"offset_ms\":0.000,\"upstream\":\"\"}";
const char kSyncStatusAfterLoading[] =
    "{\"synced\":0,\"upstream\":\"\",\"upstream_port\":123,\"upstream_stratum\":0,"
    "\"served_stratum\":16,\"offset_ms\":0.000,\"delay_ms\":0.000,\"last_sync\":0,"
    "\"interval\":64,\"refid\":\"\",\"samples\":0,\"root_delay_ms\":0.000,"
    "\"root_dispersion_ms\":0.000,\"dispersion_ppm\":0.000}";

// What the sync report says of the served time while nothing is served.
const std::string kUnsynchronisedRoots =
    "\"samples\":0,\"root_delay_ms\":0.000,\"root_dispersion_ms\":0.000,"
    "\"dispersion_ppm\":0.000}";

// A report parsed by the strict checker, with its keys in order and its
// values by key. A report that is not valid JSON fails the calling test.
struct Report {
  std::vector<std::string> keys;
  std::map<std::string, ntptest::JsonMember> by_key;
  const std::string& operator[](const std::string& key) const { return by_key.at(key).value; }
};

Report parse(const char* text) {
  Report r;
  const std::string error = ntptest::json_error(text);
  EXPECT_EQ(error, "") << text;
  const auto members = ntptest::json_flat_object(text);
  EXPECT_TRUE(members.has_value()) << text;
  if (!members) return r;
  for (const auto& m : *members) {
    r.keys.push_back(m.key);
    r.by_key[m.key] = m;
  }
  return r;
}

TEST_F(StatusReports, RightAfterLoading) {
  EXPECT_STREQ(ntp_stats(), kStatsAfterLoading);
  EXPECT_STREQ(ntp_sync_status(), kSyncStatusAfterLoading);
}

TEST_F(StatusReports, SameBufferOnEveryCallShowsTheCurrentState) {
  const char* stats = ntp_stats();
  const char* sync = ntp_sync_status();
  EXPECT_NE(static_cast<const void*>(stats), static_cast<const void*>(sync));
  // The sync thread starts with the server and asks this upstream at once;
  // it answers as an unsynchronised server, which no sync accepts, so the
  // reports keep the state of a server that has not synced.
  ntptest::UpstreamBehaviour unsynchronised;
  unsynchronised.leap = 3;
  unsynchronised.stratum = 16;
  up.answer_as_upstream(unsynchronised);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 100), 0);
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  EXPECT_TRUE(up.wait_for_requests(1, 5000));
  EXPECT_EQ(ntp_stats(), stats);
  EXPECT_EQ(ntp_sync_status(), sync);
  EXPECT_EQ(std::string(stats),
            "{\"running\":1,\"port\":" + std::to_string(port) +
                ",\"requests\":0,\"replies\":0,\"synced\":0,\"stratum\":16,"
                "\"offset_ms\":0.000,\"upstream\":\"127.0.0.1\"}");
  EXPECT_EQ(std::string(sync),
            "{\"synced\":0,\"upstream\":\"127.0.0.1\",\"upstream_port\":" +
                std::to_string(up.port()) +
                ",\"upstream_stratum\":0,\"served_stratum\":16,\"offset_ms\":0.000,"
                "\"delay_ms\":0.000,\"last_sync\":0,\"interval\":100,\"refid\":\"\"," +
                kUnsynchronisedRoots);
  ASSERT_EQ(ntp_stop(), 0);
  EXPECT_EQ(ntp_stats(), stats);
  // The port stays on show after the stop.
  EXPECT_EQ(std::string(stats).rfind("{\"running\":0,\"port\":" + std::to_string(port) + ",", 0),
            0u)
      << stats;
}

// A real sync through the loopback responder, for each kind of reference ID.
// The server runs (started before the upstream was set, so no sync thread
// interferes) and its replies carry the stratum the reports show.
TEST_F(StatusReports, AfterASyncToEachKindOfUpstream) {
  struct Case {
    const char* name;
    int stratum;
    std::array<std::uint8_t, 4> refid;
    const char* refid_text;
    int served;
  };
  const Case cases[] = {
      {"clock code", 1, {'G', 'P', 'S', 0}, "GPS", 2},
      {"address", 2, {192, 0, 2, 1}, "192.0.2.1", 3},
      {"DEL in a clock code", 1, {'G', 'P', 'S', 0x7F}, "71.80.83.127", 2},
      {"high byte in a clock code", 1, {'G', 'P', 'S', 0xC0}, "71.80.83.192", 2},
      {"four zero bytes", 1, {0, 0, 0, 0}, "", 2},
      {"quote and backslash from the peer", 1, {'"', '\\', '}', 0}, "\"\\}", 2},
      {"stratum 15: served stays 15", 15, {10, 0, 0, 1}, "10.0.0.1", 15},
  };
  const int server_port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(server_port), 0) << ntp_last_error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ntptest::UpstreamBehaviour b;
    b.offset_sec = 0.125;
    b.stratum = c.stratum;
    b.refid = c.refid;
    const double before = ntptest::ntp_now();
    ASSERT_TRUE(sync_to(b));

    const Report sync = parse(report.c_str());
    ASSERT_EQ(ntptest::sync_status_fault(report), "") << report;
    EXPECT_EQ(sync["synced"], "1");
    EXPECT_EQ(sync["upstream"], "127.0.0.1");
    EXPECT_EQ(sync["upstream_port"], std::to_string(up.port()));
    EXPECT_EQ(sync["upstream_stratum"], std::to_string(c.stratum));
    EXPECT_EQ(sync["served_stratum"], std::to_string(c.served));
    EXPECT_EQ(sync["interval"], "64");
    EXPECT_TRUE(sync.by_key.at("refid").is_string);
    EXPECT_EQ(sync["refid"], c.refid_text);
    EXPECT_TRUE(ntptest::measured(report, 0.125));
    EXPECT_GE(std::atof(sync["delay_ms"].c_str()), 0.0);
    const double last = std::atof(sync["last_sync"].c_str());
    EXPECT_GE(last, std::floor(before));
    EXPECT_LE(last, ntptest::ntp_now());

    const Report stats = parse(ntp_stats());
    ASSERT_EQ(ntptest::stats_fault(ntp_stats()), "") << ntp_stats();
    EXPECT_EQ(stats["synced"], "1");
    EXPECT_EQ(stats["stratum"], std::to_string(c.served));
    EXPECT_EQ(stats["offset_ms"], sync["offset_ms"]);
    EXPECT_EQ(stats["upstream"], "127.0.0.1");

    const auto request = ntptest::client_request(0x1122334455667788ULL);
    std::array<std::uint8_t, 48> reply{};
    ASSERT_EQ(ntptest::exchange(server_port, request.data(), request.size(), &reply), 48);
    EXPECT_EQ(reply[1], c.served);
    // The report says what the reply says of its own time: its root delay,
    // and its root dispersion grown from the sync's at the rate reported.
    auto short_ms = [&](std::size_t at) {
      return (std::uint32_t{reply[at]} << 24 | std::uint32_t{reply[at + 1]} << 16 |
              std::uint32_t{reply[at + 2]} << 8 | reply[at + 3]) /
             65536.0 * 1000.0;
    };
    constexpr double kRoundingMs = 0.016;  // a short-format unit, and the report's digits
    EXPECT_GE(std::atoi(sync["samples"].c_str()), 1);
    EXPECT_NEAR(short_ms(4), std::atof(sync["root_delay_ms"].c_str()), kRoundingMs);
    const double since_s = ntptest::ntp_now() - before;
    const double disp_ms = std::atof(sync["root_dispersion_ms"].c_str());
    EXPECT_GE(short_ms(8), disp_ms - kRoundingMs);
    EXPECT_LE(short_ms(8),
              disp_ms + std::atof(sync["dispersion_ppm"].c_str()) * 1e-3 * since_s + kRoundingMs);
  }
  EXPECT_EQ(ntp_stop(), 0);
}

// A host application that takes its locale from the environment, on a
// system whose decimal separator is a comma, still reads valid JSON with a
// decimal point.
TEST_F(StatusReports, ACommaDecimalLocaleChangesNothing) {
  const ntptest::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.ok()) << comma.why_not();
  ntptest::UpstreamBehaviour b;
  b.offset_sec = 0.25;
  ASSERT_TRUE(sync_to(b));
  const Report sync = parse(ntp_sync_status());
  const Report stats = parse(ntp_stats());
  // Each value of its kind: "%.3f" with a point.
  ASSERT_EQ(ntptest::sync_status_fault(ntp_sync_status()), "") << ntp_sync_status();
  ASSERT_EQ(ntptest::stats_fault(ntp_stats()), "") << ntp_stats();
  // from_chars reads a point whatever the locale, unlike strtod.
  const auto millis = [](const std::string& text) {
    double v = -1.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    EXPECT_TRUE(r.ec == std::errc{} && r.ptr == text.data() + text.size()) << text;
    return v;
  };
  // The measurement, within half its own round trip.
  EXPECT_LE(std::fabs(millis(sync["offset_ms"]) - 250.0), millis(sync["delay_ms"]) / 2 + 0.01);
  EXPECT_GE(millis(sync["delay_ms"]), 0.0);
  EXPECT_LT(millis(sync["delay_ms"]), 50.0);
  EXPECT_EQ(stats["offset_ms"], sync["offset_ms"]);
}

TEST_F(StatusReports, AfterTheUpstreamIsCleared) {
  ntptest::UpstreamBehaviour b;
  b.offset_sec = 0.5;
  b.stratum = 2;
  b.refid = {192, 0, 2, 1};
  ASSERT_TRUE(sync_to(b, 100));
  const Report synced = parse(report.c_str());
  const std::string delay = synced["delay_ms"];
  ASSERT_NE(delay, "0.000");  // a loopback round trip still takes microseconds
  ASSERT_NE(synced["last_sync"], "0");

  ASSERT_EQ(ntp_set_upstream(nullptr, 0, 0), 0);
  EXPECT_EQ(std::string(ntp_sync_status()),
            "{\"synced\":0,\"upstream\":\"\",\"upstream_port\":" + std::to_string(up.port()) +
                ",\"upstream_stratum\":0,\"served_stratum\":16,\"offset_ms\":0.000,"
                "\"delay_ms\":" + delay + ",\"last_sync\":0,\"interval\":100,\"refid\":\"\"," +
                kUnsynchronisedRoots);
  EXPECT_STREQ(ntp_stats(), kStatsAfterLoading);
}

// Host names of every kind (the shared table) reach both reports as valid
// JSON that decodes to the name (bytes that are not UTF-8 as the characters
// of the same number), up to 255 characters that all need a six-byte escape.
TEST_F(StatusReports, AnyHostNameGivesValidJson) {
  for (const std::string& host : ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS)) {
    SCOPED_TRACE(host);
    ASSERT_EQ(ntp_set_upstream(host.c_str(), 0, 0), 0) << ntp_last_error();
    const Report stats = parse(ntp_stats());
    const Report sync = parse(ntp_sync_status());
    ASSERT_EQ(ntptest::stats_fault(ntp_stats()), "") << ntp_stats();
    ASSERT_EQ(ntptest::sync_status_fault(ntp_sync_status()), "") << ntp_sync_status();
    EXPECT_EQ(stats["upstream"], ntptest::decoded_text_of(host));
    EXPECT_EQ(sync["upstream"], ntptest::decoded_text_of(host));
    // Everything else is as after loading: nothing was injected or cut.
    for (const auto& [report, defaults] : {std::pair{&stats, kStatsAfterLoading},
                                           std::pair{&sync, kSyncStatusAfterLoading}}) {
      const Report plain = parse(defaults);
      for (const std::string& key : plain.keys) {
        if (key == "upstream") continue;
        EXPECT_EQ((*report)[key], plain[key]) << key;
      }
    }
  }
  // With nothing to escape, the text is the plain layout.
  ASSERT_EQ(ntp_set_upstream("ntp.example", 0, 0), 0);
  EXPECT_EQ(std::string(ntp_stats()),
            "{\"running\":0,\"port\":0,\"requests\":0,\"replies\":0,\"synced\":0,\"stratum\":16,"
            "\"offset_ms\":0.000,\"upstream\":\"ntp.example\"}");
}

}  // namespace
