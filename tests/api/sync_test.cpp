// SPDX-License-Identifier: MIT
// Upstream configuration, on-demand and periodic sync, and the corrected
// time the server then serves, against a responder on loopback.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "json_check.h"
#include "json_field.h"
#include "expected_messages.h"
#include "net.h"
#include "offline.h"
#include "responder.h"
#include "served_time.h"
#include "synced_upstream.h"

namespace {

using ntptest::json_number;
using ntptest::json_raw;
using ntptest::json_string;
using ntptest::no_reply;
using ntptest::Responder;
using ntptest::UpstreamBehaviour;
using Clock = std::chrono::steady_clock;
using SetUpstream = ntptest::SyncedUpstream;
using SyncNow = ntptest::SyncedUpstream;
using Serve = ntptest::SyncedUpstream;

std::string rejected(int port) {
  return "sync with 127.0.0.1:" + std::to_string(port) +
         " failed - unreachable, or it is not a usable NTP server";
}

void put_old_error() {
  ASSERT_EQ(ntp_stop(), -7);
  ASSERT_STREQ(ntp_last_error(), "server is not running - nothing to stop");
}

std::string sync_status() {
  const std::string s = ntp_sync_status();
  EXPECT_TRUE(ntptest::json_valid(s)) << s;
  return s;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

double wire_time(const std::uint8_t* p) {
  return static_cast<double>(be32(p)) + static_cast<double>(be32(p + 4)) / 4294967296.0;
}

// One client request to the running server; `before` and `after` bracket it.
struct Served {
  std::array<std::uint8_t, 48> reply{};
  double before = 0;
  double after = 0;
};

constexpr std::uint64_t kClientTransmit = 0xE93C1A8012345678ULL;

Served ask_server(int port) {
  Served s;
  const auto request = ntptest::client_request(kClientTransmit);
  s.before = ntptest::ntp_now();
  EXPECT_EQ(ntptest::exchange(port, request.data(), request.size(), &s.reply), 48);
  s.after = ntptest::ntp_now();
  return s;
}

// Polls the sync state until `synced` has the wanted value.
bool wait_synced(int wanted, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (static_cast<int>(json_number(ntp_sync_status(), "synced")) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(SetUpstream, Rules) {
  const std::string h255(255, 'a');
  const std::string h256(256, 'b');
  const std::string too_long = "upstream hostname is too long";
  struct Case {
    const char* host;
    int port;
    int interval;
    int result;
    std::string message;
    std::string upstream;  // what the reports then show
    int upstream_port;
    int stored_interval;
  };
  // In order: a refused call must leave the previous row's values.
  const Case cases[] = {
      {nullptr, 70000, -5, 0, "", "", 123, 64},
      {"", -1, 99999, 0, "", "", 123, 64},
      {"127.0.0.1", 0, 0, 0, "", "127.0.0.1", 123, 64},
      {h255.c_str(), 5000, 100, 0, "", h255, 5000, 100},
      {h256.c_str(), 5001, 200, -1, too_long, h255, 5000, 100},
      {h256.c_str(), 65536, 200, -1, too_long, h255, 5000, 100},  // length first
      {"h", 65536, 20, -1, "bad upstream port 65536 - must be between 1 and 65535", h255, 5000, 100},
      {"h", -1, 20, -1, "bad upstream port -1 - must be between 1 and 65535", h255, 5000, 100},
      {"h", 65535, -1, 0, "", "h", 65535, 64},
      {"h", 1, 1, 0, "", "h", 1, 16},
      {"h", 1, 15, 0, "", "h", 1, 16},
      {"h", 1, 16, 0, "", "h", 1, 16},
      {"h", 1, 3600, 0, "", "h", 1, 3600},
      {"h", 1, 3601, 0, "", "h", 1, 3600},
      // Clearing ignores port and interval and keeps the stored ones.
      {nullptr, 0, 0, 0, "", "", 1, 3600},
      {"", 7, 7, 0, "", "", 1, 3600},
  };
  for (const Case& c : cases) {
    const std::string host = c.host ? c.host : "(null)";
    SCOPED_TRACE(host.substr(0, 12) + " (" + std::to_string(host.size()) + ") port " +
                 std::to_string(c.port) + " interval " + std::to_string(c.interval));
    put_old_error();
    EXPECT_EQ(ntp_set_upstream(c.host, c.port, c.interval), c.result);
    EXPECT_EQ(ntp_last_error(), c.result == 0 ? "" : c.message);
    const std::string s = sync_status();
    EXPECT_EQ(json_string(s, "upstream"), c.upstream);
    EXPECT_EQ(json_number(s, "upstream_port"), c.upstream_port);
    EXPECT_EQ(json_number(s, "interval"), c.stored_interval);
    EXPECT_EQ(json_string(ntp_stats(), "upstream"), c.upstream);
    if (c.upstream.empty()) {
      EXPECT_EQ(ntp_sync_now(), -7);
      EXPECT_STREQ(ntp_last_error(), "no upstream server configured - set one first");
    }
  }
}

TEST_F(SetUpstream, NewOrClearedUpstreamResetsTheSyncState) {
  UpstreamBehaviour b;
  b.offset_sec = 5.0;
  b.stratum = 2;
  b.refid = {192, 0, 2, 1};
  ASSERT_TRUE(sync_to(b, 100));
  const std::string synced = report;
  EXPECT_EQ(json_number(synced, "synced"), 1);
  EXPECT_EQ(json_number(synced, "upstream_stratum"), 2);
  EXPECT_EQ(json_number(synced, "served_stratum"), 3);
  EXPECT_EQ(json_string(synced, "refid"), "192.0.2.1");
  EXPECT_TRUE(ntptest::measured(synced, 5.0));
  EXPECT_GE(json_number(synced, "delay_ms"), 0.0);
  EXPECT_LT(json_number(synced, "delay_ms"), 1000.0);
  EXPECT_NEAR(json_number(synced, "last_sync"), ntptest::ntp_now(), 5.0);

  // A new upstream only drops the synchronised flag; the last measurement
  // stays until the next good sync replaces it.
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 100), 0);
  const std::string renamed = sync_status();
  EXPECT_EQ(json_number(renamed, "synced"), 0);
  EXPECT_EQ(json_number(renamed, "served_stratum"), 16);
  EXPECT_EQ(json_string(renamed, "refid"), "");
  for (const char* key : {"upstream_stratum", "offset_ms", "delay_ms", "last_sync"}) {
    EXPECT_EQ(json_raw(renamed, key), json_raw(synced, key)) << key;
  }

  // Clearing also forgets offset, stratum and sync time, but not the port,
  // the interval or the delay.
  ASSERT_EQ(ntp_set_upstream(nullptr, 9, 9), 0);
  const std::string cleared = sync_status();
  EXPECT_EQ(json_number(cleared, "synced"), 0);
  EXPECT_EQ(json_string(cleared, "upstream"), "");
  EXPECT_EQ(json_raw(cleared, "offset_ms"), "0.000");
  EXPECT_EQ(json_raw(cleared, "upstream_stratum"), "0");
  EXPECT_EQ(json_raw(cleared, "last_sync"), "0");
  EXPECT_EQ(json_number(cleared, "upstream_port"), up.port());
  EXPECT_EQ(json_number(cleared, "interval"), 100);
  EXPECT_EQ(json_raw(cleared, "delay_ms"), json_raw(synced, "delay_ms"));
}

TEST_F(SyncNow, AcceptsOrRejectsTheReply) {
  // ignored: the datagram does not answer our request, so the exchange goes
  // on waiting for one that does, and ends without a reply.
  enum Outcome { good, rejected_reply, ignored };
  struct Case {
    const char* name;
    UpstreamBehaviour b;
    Outcome outcome;
  };
  auto with = [](auto change) {
    UpstreamBehaviour b;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"stratum 1 server", UpstreamBehaviour{}, good},
      {"broadcast mode", with([](auto& b) { b.mode = 5; }), good},
      {"stratum 15", with([](auto& b) { b.stratum = 15; }), good},
      {"900 s ahead", with([](auto& b) { b.offset_sec = 900.0; }), good},
      {"900 s behind", with([](auto& b) { b.offset_sec = -900.0; }), good},
      {"leap 3", with([](auto& b) { b.leap = 3; }), rejected_reply},
      {"stratum 0", with([](auto& b) { b.stratum = 0; }), rejected_reply},
      {"stratum 16", with([](auto& b) { b.stratum = 16; }), rejected_reply},
      {"client mode", with([](auto& b) { b.mode = 3; }), rejected_reply},
      {"control mode", with([](auto& b) { b.mode = 6; }), rejected_reply},
      {"origin not echoed", with([](auto& b) { b.echo_origin = false; }), ignored},
      {"1100 s ahead", with([](auto& b) { b.offset_sec = 1100.0; }), rejected_reply},
      {"1100 s behind", with([](auto& b) { b.offset_sec = -1100.0; }), rejected_reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up.answer_as_upstream(c.b);
    ASSERT_EQ(ntp_set_upstream(nullptr, 0, 0), 0);  // forget the previous row
    ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 0), 0);
    put_old_error();
    const int requests = up.request_count();
    const double before = ntptest::ntp_now();
    EXPECT_EQ(ntp_sync_now(), c.outcome == good ? 0 : -1);
    EXPECT_EQ(up.request_count(), requests + 1);  // one exchange, no retry
    const std::string s = sync_status();
    if (c.outcome == good) {
      EXPECT_STREQ(ntp_last_error(), "");
      EXPECT_EQ(json_number(s, "synced"), 1);
      EXPECT_EQ(json_number(s, "upstream_stratum"), c.b.stratum);
      EXPECT_EQ(json_number(s, "served_stratum"), c.b.stratum + 1 > 15 ? 15 : c.b.stratum + 1);
      EXPECT_TRUE(ntptest::measured(s, c.b.offset_sec));
      EXPECT_GE(json_number(s, "last_sync"), static_cast<double>(static_cast<std::uint64_t>(before)));
      EXPECT_LE(json_number(s, "last_sync"), ntptest::ntp_now());
    } else {
      EXPECT_EQ(ntp_last_error(),
                c.outcome == ignored ? no_reply("127.0.0.1", up.port()) : rejected(up.port()));
      EXPECT_EQ(json_number(s, "synced"), 0);
      EXPECT_EQ(json_number(s, "served_stratum"), 16);
      EXPECT_EQ(json_raw(s, "upstream_stratum"), "0");
      EXPECT_EQ(json_raw(s, "offset_ms"), "0.000");
      EXPECT_EQ(json_raw(s, "last_sync"), "0");
    }
  }
}

TEST_F(SyncNow, FailureLeavesTheLastGoodMeasurement) {
  UpstreamBehaviour good;
  good.offset_sec = 5.0;
  good.stratum = 2;
  ASSERT_TRUE(sync_to(good));
  const std::string before = report;
  ASSERT_EQ(json_number(before, "synced"), 1);

  UpstreamBehaviour kiss = good;
  kiss.stratum = 0;
  up.answer_as_upstream(kiss);
  EXPECT_EQ(ntp_sync_now(), -1);
  EXPECT_EQ(ntp_last_error(), rejected(up.port()));
  EXPECT_EQ(sync_status(), before);

  up.answer_short();
  EXPECT_EQ(ntp_sync_now(), -1);
  EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", up.port()));  // the query's own message
  EXPECT_EQ(sync_status(), before);
}

// A refused port answers with an ICMP error, which anyone could forge: the
// sync waits its whole 5 s for a reply before it gives up.
TEST_F(SyncNow, UnreachableUpstreamKeepsTheQueryMessage) {
  const ntptest::RefusedPort refused;
  const int port = refused.port();
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", port, 0), 0);
  const auto began = Clock::now();
  EXPECT_EQ(ntp_sync_now(), -1);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(4900));
  EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", port));
  EXPECT_EQ(json_number(sync_status(), "synced"), 0);
}

TEST_F(SyncNow, UnresolvableUpstreamKeepsTheResolveMessage) {
  // Offline, so the lookup fails here instead of asking a DNS server.
  if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
  ASSERT_EQ(ntp_set_upstream("upstream.invalid", 0, 0), 0);
  EXPECT_EQ(ntp_sync_now(), -1);
  EXPECT_STREQ(ntp_last_error(),
               "cannot resolve host \"upstream.invalid\" - check the name and your DNS/network");
  EXPECT_EQ(json_number(sync_status(), "synced"), 0);
}

TEST_F(Serve, CorrectedTimeAfterASync) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  struct Case {
    int up_stratum;
    int served_stratum;
  };
  for (const Case c : {Case{3, 4}, Case{1, 2}, Case{15, 15}}) {
    SCOPED_TRACE(c.up_stratum);
    UpstreamBehaviour b;
    b.offset_sec = 100.0;
    b.stratum = c.up_stratum;
    b.refid = {10, 20, 30, static_cast<std::uint8_t>(c.up_stratum)};
    ASSERT_TRUE(sync_to(b));
    const std::string& s = report;
    const double offset = json_number(s, "offset_ms") / 1000.0;
    EXPECT_TRUE(ntptest::measured(s, 100.0));
    const auto last_sync = static_cast<std::uint64_t>(json_number(s, "last_sync"));

    const Served got = ask_server(port);
    const std::uint8_t* r = got.reply.data();
    EXPECT_EQ(r[0], 0x24);
    EXPECT_EQ(r[1], c.served_stratum);
    EXPECT_EQ(r[2], 6);
    EXPECT_EQ(r[3], 0xEC);
    EXPECT_EQ(r[12], 10);
    EXPECT_EQ(r[13], 20);
    EXPECT_EQ(r[14], 30);
    EXPECT_EQ(r[15], c.up_stratum);
    // The reference time is the served time of the last good sync (whose
    // local time the report gives in whole seconds), before the reply's own.
    const double reference = wire_time(r + 16);
    EXPECT_GE(reference, static_cast<double>(last_sync) + offset - 0.002);
    EXPECT_LE(reference, static_cast<double>(last_sync) + 1.0 + offset + 0.002);
    EXPECT_EQ(be32(r + 24), static_cast<std::uint32_t>(kClientTransmit >> 32));
    EXPECT_EQ(be32(r + 28), static_cast<std::uint32_t>(kClientTransmit));
    // Served times: the local clock plus the measured offset (which the
    // report rounds to the millisecond), the arrival before the departure.
    const double received = wire_time(r + 32);
    const double served = wire_time(r + 40);
    EXPECT_LE(reference, received);
    EXPECT_LE(received, served);
    EXPECT_GE(received, got.before + offset - 0.002);
    EXPECT_LE(served, got.after + offset + 0.002);
  }
  EXPECT_EQ(ntp_stop(), 0);
}

TEST_F(Serve, NewUpstreamDropsTheCorrectionAtOnce) {
  Responder second;
  UpstreamBehaviour b;
  b.offset_sec = 100.0;
  b.stratum = 2;
  const int port = ntptest::free_udp_port();
  const double before_start = ntptest::ntp_now();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const double after_start = ntptest::ntp_now();
  ASSERT_TRUE(sync_to(b));
  ASSERT_EQ(ask_server(port).reply[0], 0x24);

  ASSERT_EQ(ntp_set_upstream("127.0.0.1", second.port(), 0), 0);
  const Served got = ask_server(port);
  const std::uint8_t* r = got.reply.data();
  EXPECT_EQ(r[0], 0xE4);
  EXPECT_EQ(r[1], 16);
  EXPECT_EQ(std::memcmp(r + 12, "ZELM", 4), 0);
  const double reference = wire_time(r + 16);  // the start time again
  EXPECT_GE(reference, before_start - 0.001);
  EXPECT_LE(reference, after_start + 0.001);
  const double served = wire_time(r + 40);  // the plain local clock
  EXPECT_GE(served, got.before - 0.001);
  EXPECT_LE(served, got.after + 0.001);
  EXPECT_EQ(second.request_count(), 0);  // setting never syncs by itself
  EXPECT_EQ(ntp_stop(), 0);
}

TEST(PeriodicSync, FirstSyncRunsAsSoonAsTheServerStarts) {
  Responder up;
  UpstreamBehaviour b;
  b.stratum = 2;
  b.offset_sec = 0.25;
  up.answer_as_upstream(b);
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", up.port(), 3600), 0);
  const int port = ntptest::free_udp_port();
  const auto begin = Clock::now();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  // Well before the thread's first 250 ms pause would have ended.
  ASSERT_TRUE(up.wait_for_requests(1, 200));
  const auto first_request = Clock::now() - begin;
  EXPECT_LT(first_request, std::chrono::milliseconds(200));
  ASSERT_TRUE(wait_synced(1, 2000));
  const ntptest::TimedExchange got = ntptest::timed_exchange(port);
  ASSERT_EQ(got.length, 48);
  EXPECT_EQ(got.reply[0], 0x24);
  EXPECT_EQ(got.reply[1], 3);
  // The upstream's time, within what the reply states.
  const ntptest::ServedTime seen = ntptest::judge_served(got, b.offset_sec);
  EXPECT_TRUE(seen.right()) << seen.describe();
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_EQ(up.request_count(), 1);  // the next one is an interval away
}

TEST(PeriodicSync, FirstSyncFailureMessageIsKept) {
  const ntptest::RefusedPort refused;
  const int upstream_port = refused.port();
  ASSERT_EQ(ntp_set_upstream("127.0.0.1", upstream_port, 0), 0);
  put_old_error();
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  // The start clears the old text; the first sync then leaves its own.
  const std::string right_after = ntp_last_error();
  EXPECT_TRUE(right_after.empty() || right_after == no_reply("127.0.0.1", upstream_port)) << right_after;
  // The refused port's sync ends when its 5 s are over.
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (std::string(ntp_last_error()).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", upstream_port));
  EXPECT_EQ(json_number(sync_status(), "synced"), 0);
  EXPECT_EQ(ntp_stop(), 0);
  EXPECT_EQ(ntp_last_error(), no_reply("127.0.0.1", upstream_port));  // a good stop leaves it
}

}  // namespace
