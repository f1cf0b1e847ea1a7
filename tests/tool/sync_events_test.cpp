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

TEST(SyncEvents, ReasonOfAFailedSync) {
  EXPECT_EQ(failure_reason("sync with 127.0.0.1:123 failed - unreachable, or it is not a "
                           "usable NTP server"),
            "the upstream's reply was not usable");
  for (const char* query_message :
       {"cannot resolve host \"upstream.invalid\" - check the name and your DNS/network",
        "no reply from 127.0.0.1:9 within 5s (server unreachable, blocked by firewall, or not "
        "an NTP server)",
        "connect failed on port 123: EADDRNOTAVAIL (99) - the address is not available on this "
        "machine"}) {
    EXPECT_EQ(failure_reason(query_message), query_message);
  }
}

TEST(SyncEvents, HostAndPort) {
  EXPECT_EQ(host_port("127.0.0.1", 123), "127.0.0.1:123");
  EXPECT_EQ(host_port("ntp.example.net", 4123), "ntp.example.net:4123");
  EXPECT_EQ(host_port("::1", 123), "[::1]:123");
  EXPECT_EQ(host_port("2001:db8::123", 5000), "[2001:db8::123]:5000");
}

TEST(SyncEvents, LinesAsTextAndAsJson) {
  const Event failure{EventKind::sync_failed, "cannot resolve host \"h\xc3\xa9\"", kUnsynced};
  const Event synced{EventKind::synchronised, "", SyncState{1, 3, -0.412}};
  const Event lost{EventKind::unsynchronised, "", kStale};
  EXPECT_EQ(event_line(failure, "h\xc3\xa9", 123, false),
            "sync with h\xc3\xa9:123 failed: cannot resolve host \"h\xc3\xa9\"\n");
  EXPECT_EQ(event_line(synced, "::1", 4123, false),
            "synchronised to [::1]:4123: serving stratum 3, offset -0.412 ms\n");
  EXPECT_EQ(event_line(lost, "127.0.0.1", 123, false),
            "sync with 127.0.0.1:123 lost: serving as unsynchronised (stratum 16)\n");

  // UTF-8 stays as it is, one character; quotes are escaped.
  EXPECT_EQ(event_line(failure, "h\xc3\xa9", 123, true),
            "{\"event\":\"sync_failed\",\"upstream\":\"h\xc3\xa9\",\"upstream_port\":123,"
            "\"error\":\"cannot resolve host \\\"h\xc3\xa9\\\"\"}\n");
  EXPECT_EQ(event_line(synced, "::1", 4123, true),
            "{\"event\":\"synchronised\",\"upstream\":\"::1\",\"upstream_port\":4123,"
            "\"stratum\":3,\"offset_ms\":-0.412}\n");
  EXPECT_EQ(event_line(lost, "127.0.0.1", 123, true),
            "{\"event\":\"unsynchronised\",\"upstream\":\"127.0.0.1\",\"upstream_port\":123,"
            "\"stratum\":16,\"offset_ms\":0.500}\n");
  // Whatever bytes the name holds (the shared table of odd names), each line
  // is one valid JSON object.
  for (const std::string& odd : ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS)) {
    for (const Event& e : {failure, synced, lost}) {
      std::string line = event_line(Event{e.kind, odd, e.state}, odd, 1, true);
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
