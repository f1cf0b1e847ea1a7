// SPDX-License-Identifier: MIT
// What ntpserve prints about its syncs, from attempts and the states they
// leave: failures once per reason, state changes, the recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_check.h"
#include "odd_hosts.h"
#include "sync_events.h"

namespace ntpserve {
namespace {

const SyncState kUnsynced{0, 16, 0.0};
const SyncState kSynced{1, 3, 0.5};
const SyncState kSyncedStratum2{1, 2, 0.5};
const SyncState kStale{0, 16, 0.5};

Attempt good() { return {true, ""}; }
Attempt failed(const char* reason) { return {false, reason}; }

// Each event as "failed:REASON", "synchronised:STRATUM" or "unsynchronised".
std::string shown(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += " ";
    switch (e.kind) {
      case EventKind::sync_failed:
        out += "failed:" + e.reason;
        break;
      case EventKind::synchronised:
        out += "synchronised:" + std::to_string(e.state.served_stratum);
        break;
      case EventKind::unsynchronised:
        out += "unsynchronised";
        break;
      case EventKind::withdrawn:
        out += "withdrawn";
        break;
    }
  }
  return out;
}

TEST(SyncEvents, OncePerChangeNotOncePerAttempt) {
  struct Step {
    Attempt attempt;
    SyncState state;
    const char* events;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"failing from the start, then good",
       {{failed("no reply"), kUnsynced, "failed:no reply"},
        {failed("no reply"), kUnsynced, ""},
        {failed("no reply"), kUnsynced, ""},
        {failed("unusable"), kUnsynced, "failed:unusable"},
        {failed("no reply"), kUnsynced, "failed:no reply"},
        {good(), kSynced, "synchronised:3"},
        {good(), kSynced, ""}}},
      {"failures while still synchronised, the recovery, staleness",
       {{good(), kSynced, "synchronised:3"},
        {failed("no reply"), kSynced, "failed:no reply"},
        {failed("no reply"), kSynced, ""},
        {good(), kSynced, "synchronised:3"},  // recovered, the state unchanged
        {failed("no reply"), kSynced, "failed:no reply"},
        {failed("no reply"), kStale, "unsynchronised"},
        {failed("no reply"), kStale, ""},
        {good(), kSynced, "synchronised:3"}}},
      {"a new stratum is a change",
       {{good(), kSynced, "synchronised:3"},
        {good(), kSyncedStratum2, "synchronised:2"},
        {good(), kSyncedStratum2, ""}}},
      {"a failure with the reason of the one before the last good sync is new",
       {{failed("no reply"), kUnsynced, "failed:no reply"},
        {good(), kSynced, "synchronised:3"},
        {failed("no reply"), kSynced, "failed:no reply"}}},
  };
  for (const auto& [name, steps] : runs) {
    SyncEvents events;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(shown(events.after(steps[i].attempt, steps[i].state)), steps[i].events)
          << name << ", attempt " << i + 1;
    }
  }
}

// Between attempts only a withdrawal by the library (the host clock was
// stepped) is news, once; the attempt after it shows the sync again.
TEST(SyncEvents, AWithdrawalBetweenAttempts) {
  SyncEvents events;
  EXPECT_EQ(shown(events.between(kUnsynced)), "");  // nothing shown yet
  EXPECT_EQ(shown(events.after(good(), kSynced)), "synchronised:3");
  EXPECT_EQ(shown(events.between(kSynced)), "");
  EXPECT_EQ(shown(events.between(kStale)), "withdrawn");
  EXPECT_EQ(shown(events.between(kStale)), "");
  EXPECT_EQ(shown(events.after(good(), kSynced)), "synchronised:3");
  // Gone stale by the attempt itself: that line was shown, no withdrawal.
  EXPECT_EQ(shown(events.after(failed("no reply"), kStale)), "failed:no reply unsynchronised");
  EXPECT_EQ(shown(events.between(kStale)), "");
}

TEST(SyncEvents, ARecoverySaysHowLongAndHowManyAttemptsFailed) {
  SyncEvents events;
  auto at = [](bool ok, double sec, const char* reason = "") { return Attempt{ok, reason, sec}; };
  EXPECT_EQ(events.after(at(true, 100), kSynced)[0].failed_attempts, 0);
  EXPECT_EQ(events.after(at(false, 164, "no reply"), kSynced).size(), 1u);
  EXPECT_TRUE(events.after(at(false, 233, "no reply"), kSynced).empty());
  EXPECT_EQ(events.after(at(false, 302, "refused"), kSynced).size(), 1u);
  const std::vector<Event> recovery = events.after(at(true, 371.5), kSynced);
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].kind, EventKind::synchronised);
  // From the start of the first failed attempt to the start of the good one.
  EXPECT_EQ(recovery[0].failed_attempts, 3);
  EXPECT_DOUBLE_EQ(recovery[0].outage_sec, 207.5);
  // The next run of failures counts from zero again.
  events.after(at(false, 500, "no reply"), kSynced);
  const std::vector<Event> next = events.after(at(true, 564), kSynced);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].failed_attempts, 1);
  EXPECT_DOUBLE_EQ(next[0].outage_sec, 64.0);
  // A change of stratum while good is no recovery.
  EXPECT_EQ(events.after(at(true, 628), kSyncedStratum2)[0].failed_attempts, 0);
}

TEST(SyncEvents, HostAndPort) {
  EXPECT_EQ(host_port("127.0.0.1", 123), "127.0.0.1:123");
  EXPECT_EQ(host_port("ntp.example.net", 4123), "ntp.example.net:4123");
  EXPECT_EQ(host_port("::1", 123), "[::1]:123");
  EXPECT_EQ(host_port("2001:db8::123", 5000), "[2001:db8::123]:5000");
}

TEST(SyncEvents, LinesAsTextAndAsJson) {
  const std::string t = "2025-01-01T12:00:00.123Z";
  struct Case {
    Event event;
    const char* host;
    int port;
    const char* text;
    const char* json;
  };
  // UTF-8 stays as it is, one character; quotes are escaped.
  const Case cases[] = {
      {{EventKind::sync_failed, "cannot resolve host \"h\xc3\xa9\"", kUnsynced}, "h\xc3\xa9", 123,
       "sync with h\xc3\xa9:123 failed: cannot resolve host \"h\xc3\xa9\"\n",
       "{\"event\":\"sync_failed\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"h\xc3\xa9\",\"upstream_port\":123,\"error\":\"cannot resolve host "
       "\\\"h\xc3\xa9\\\"\"}\n"},
      {{EventKind::synchronised, "", SyncState{1, 3, -0.412}}, "::1", 4123,
       "synchronised to [::1]:4123: serving stratum 3, offset -0.412 ms\n",
       "{\"event\":\"synchronised\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"::1\",\"upstream_port\":4123,\"stratum\":3,\"offset_ms\":-0.412}\n"},
      {{EventKind::synchronised, "", SyncState{1, 3, 0.052}, 12, 192.4}, "127.0.0.1", 123,
       "synchronised to 127.0.0.1:123: serving stratum 3, offset +0.052 ms; the outage "
       "lasted 3 min 12 s (12 failed attempts)\n",
       "{\"event\":\"synchronised\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"127.0.0.1\",\"upstream_port\":123,\"stratum\":3,\"offset_ms\":0.052,"
       "\"outage_s\":192.4,\"failed_attempts\":12}\n"},
      {{EventKind::synchronised, "", SyncState{1, 3, 0.052}, 1, 64.0}, "127.0.0.1", 123,
       "synchronised to 127.0.0.1:123: serving stratum 3, offset +0.052 ms; the outage "
       "lasted 1 min 4 s (1 failed attempt)\n",
       "{\"event\":\"synchronised\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"127.0.0.1\",\"upstream_port\":123,\"stratum\":3,\"offset_ms\":0.052,"
       "\"outage_s\":64.0,\"failed_attempts\":1}\n"},
      {{EventKind::unsynchronised, "", kStale}, "127.0.0.1", 123,
       "sync with 127.0.0.1:123 lost: serving as unsynchronised (stratum 16)\n",
       "{\"event\":\"unsynchronised\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"127.0.0.1\",\"upstream_port\":123,\"stratum\":16,\"offset_ms\":0.500}\n"},
      {{EventKind::withdrawn, "", kStale}, "127.0.0.1", 123,
       "sync with 127.0.0.1:123 withdrawn: the host clock was stepped (or slewed 128 ms) "
       "since the last sync; serving as unsynchronised (stratum 16) and measuring again\n",
       "{\"event\":\"withdrawn\",\"time\":\"2025-01-01T12:00:00.123Z\",\"upstream\":"
       "\"127.0.0.1\",\"upstream_port\":123,\"stratum\":16,\"offset_ms\":0.500,"
       "\"reason\":\"host clock stepped or slewed\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_line(c.event, c.host, c.port, false, t), c.text);
    EXPECT_EQ(event_line(c.event, c.host, c.port, true, t), c.json);
  }
  // Whatever bytes the name holds (the shared table of odd names), each line
  // is one valid JSON object.
  for (const std::string& odd : ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS)) {
    for (const Case& c : cases) {
      Event named = c.event;
      named.reason = odd;
      std::string line = event_line(named, odd, 1, true, t);
      ASSERT_EQ(line.back(), '\n');
      line.pop_back();
      EXPECT_TRUE(ntptest::json_valid(line)) << ntptest::json_error(line) << "\n" << line;
    }
  }
}

TEST(SyncEvents, JsonQuotedEscapesAsTheReportsDo) {
  EXPECT_EQ(json_quoted("plain"), "\"plain\"");
  EXPECT_EQ(json_quoted("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\"");  // é€ whole
  EXPECT_EQ(json_quoted("\xff\t"), "\"\\u00ff\\u0009\"");
  EXPECT_EQ(json_quoted(""), "\"\"");
}

}  // namespace
}  // namespace ntpserve
