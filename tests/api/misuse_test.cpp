// SPDX-License-Identifier: MIT
// What a careless host application can do to the library: null and
// overlong texts, ports and intervals at the limits of int, starting and
// stopping twice, and every call before any start and after a stop. Nothing
// may crash; each call returns its documented code and message.
#include <gtest/gtest.h>
#include <ntpserver.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "json_field.h"
#include "net.h"
#include "responder.h"

namespace {

const std::string kBadParams = "bad params - need a host and a packet buffer of at least 48 bytes";
const std::string kNotRunning = "server is not running - nothing to stop";
const std::string kNoUpstream = "no upstream server configured - set one first";
const std::string kTooLong = "upstream hostname is too long";

std::string bad_port(int port) {
  return "bad port " + std::to_string(port) + " - must be between 1 and 65535";
}

std::string bad_upstream_port(int port) {
  return "bad upstream port " + std::to_string(port) + " - must be between 1 and 65535";
}

std::string already_running(int port) {
  return "server is already running on port " + std::to_string(port) + " - stop it first";
}

// The resolve message as the 255 characters the last-error text can hold.
std::string cannot_resolve(const std::string& host) {
  char text[256];
  std::snprintf(text, sizeof text,
                "cannot resolve host \"%s\" - check the name and your DNS/network", host.c_str());
  return text;
}

std::string last_error() { return ntp_last_error(); }

// Puts a message that no call below expects into the last-error text, in
// any state, so that each call is seen to write its own or leave it alone.
const std::string kSeed = bad_port(-3);
void seed_error() {
  unsigned char packet[48];
  ASSERT_EQ(ntp_query("127.0.0.1", -3, packet, sizeof packet), -1);
  ASSERT_EQ(last_error(), kSeed);
}

struct Call {
  const char* what;
  std::function<int()> call;
  int code;
  std::string message;  // the whole last-error text afterwards
};

void check_calls(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    ASSERT_NO_FATAL_FAILURE(seed_error());
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(last_error(), c.message) << c.what;
  }
}

// A name of 10000 characters cannot be put into a DNS query (names end at
// 255), so resolving it fails locally without any traffic.
const std::string kHuge(10000, 'a');
const std::string k256(256, 'h');

TEST(Misuse, BadArgumentsAreRefusedWithTheirMessageAndChangeNothing) {
  const std::string stats_before = ntp_stats();
  const std::string sync_before = ntp_sync_status();
  unsigned char packet[64];
  std::memset(packet, 0xAA, sizeof packet);
  unsigned char untouched[64];
  std::memcpy(untouched, packet, sizeof packet);

  const std::vector<Call> calls = {
      {"query null host", [&] { return ntp_query(nullptr, 123, packet, 48); }, -1, kBadParams},
      {"query empty host", [&] { return ntp_query("", 123, packet, 48); }, -1, kBadParams},
      {"query null buffer", [] { return ntp_query("127.0.0.1", 123, nullptr, 48); }, -1,
       kBadParams},
      {"query null buffer of INT_MAX", [] { return ntp_query("127.0.0.1", 123, nullptr, INT_MAX); },
       -1, kBadParams},
      {"query all null", [] { return ntp_query(nullptr, 0, nullptr, 0); }, -1, kBadParams},
      {"query 47-byte buffer", [&] { return ntp_query("127.0.0.1", 123, packet, 47); }, -1,
       kBadParams},
      {"query length -1", [&] { return ntp_query("127.0.0.1", 123, packet, -1); }, -1, kBadParams},
      {"query length INT_MIN", [&] { return ntp_query("127.0.0.1", 123, packet, INT_MIN); }, -1,
       kBadParams},
      {"query port 0", [&] { return ntp_query("127.0.0.1", 0, packet, 48); }, -1, bad_port(0)},
      {"query port -1", [&] { return ntp_query("127.0.0.1", -1, packet, 48); }, -1, bad_port(-1)},
      {"query port 65536", [&] { return ntp_query("127.0.0.1", 65536, packet, 48); }, -1,
       bad_port(65536)},
      {"query port INT_MIN", [&] { return ntp_query("127.0.0.1", INT_MIN, packet, 48); }, -1,
       bad_port(INT_MIN)},
      {"query port INT_MAX", [&] { return ntp_query("127.0.0.1", INT_MAX, packet, 48); }, -1,
       bad_port(INT_MAX)},
      {"query huge host, port 0", [&] { return ntp_query(kHuge.c_str(), 0, packet, 48); }, -1,
       bad_port(0)},
      {"query huge host", [&] { return ntp_query(kHuge.c_str(), 123, packet, 48); }, -1,
       cannot_resolve(kHuge)},
      {"upstream huge host", [] { return ntp_set_upstream(kHuge.c_str(), 123, 64); }, -1,
       kTooLong},
      {"upstream 256 characters", [] { return ntp_set_upstream(k256.c_str(), 123, 64); }, -1,
       kTooLong},
      {"upstream huge host, bad port", [] { return ntp_set_upstream(kHuge.c_str(), -1, 64); }, -1,
       kTooLong},
      {"upstream port -1", [] { return ntp_set_upstream("127.0.0.1", -1, 64); }, -1,
       bad_upstream_port(-1)},
      {"upstream port 65536", [] { return ntp_set_upstream("127.0.0.1", 65536, 64); }, -1,
       bad_upstream_port(65536)},
      {"upstream port INT_MIN", [] { return ntp_set_upstream("127.0.0.1", INT_MIN, INT_MIN); }, -1,
       bad_upstream_port(INT_MIN)},
      {"upstream port INT_MAX", [] { return ntp_set_upstream("127.0.0.1", INT_MAX, INT_MAX); }, -1,
       bad_upstream_port(INT_MAX)},
      {"start port -1", [] { return ntp_start(-1); }, -1, bad_port(-1)},
      {"start port 65536", [] { return ntp_start(65536); }, -1, bad_port(65536)},
      {"start port INT_MIN", [] { return ntp_start(INT_MIN); }, -1, bad_port(INT_MIN)},
      {"start port INT_MAX", [] { return ntp_start(INT_MAX); }, -1, bad_port(INT_MAX)},
      {"sync now without upstream", [] { return ntp_sync_now(); }, -7, kNoUpstream},
  };
  check_calls(calls);

  // No refused call wrote to the buffer, started anything or set an upstream.
  EXPECT_EQ(std::memcmp(packet, untouched, sizeof packet), 0);
  EXPECT_EQ(ntp_status(), 0);
  EXPECT_EQ(std::string(ntp_stats()), stats_before);
  EXPECT_EQ(std::string(ntp_sync_status()), sync_before);
}

// Reads one field of a JSON status text as its raw value text.
std::string field(const char* json, const std::string& key) {
  const std::string text = json;
  const std::string pattern = "\"" + key + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string::npos) return "<missing>";
  const std::size_t from = at + pattern.size();
  return text.substr(from, text.find_first_of(",}", from) - from);
}

TEST(Misuse, PortsAndIntervalsAtTheLimitsOfIntAreClampedOrIgnored) {
  struct Case {
    const char* host;
    int port;
    int interval;
    const char* stored_upstream;
    const char* stored_port;
    const char* stored_interval;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, INT_MIN, "\"127.0.0.1\"", "123", "64"},
      {"127.0.0.1", 65535, INT_MAX, "\"127.0.0.1\"", "65535", "3600"},
      {"127.0.0.1", 1, -1, "\"127.0.0.1\"", "1", "64"},
      {"127.0.0.1", 123, 1, "\"127.0.0.1\"", "123", "16"},
      // Clearing ignores port and interval, however wild, and keeps the old ones.
      {nullptr, INT_MIN, INT_MIN, "\"\"", "123", "16"},
      {"", INT_MAX, INT_MAX, "\"\"", "123", "16"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.host ? c.host : "(null)") + " " +
                              std::to_string(c.port) + " " + std::to_string(c.interval);
    ASSERT_NO_FATAL_FAILURE(seed_error());
    EXPECT_EQ(ntp_set_upstream(c.host, c.port, c.interval), 0) << label;
    EXPECT_EQ(last_error(), "") << label;
    const char* status = ntp_sync_status();
    EXPECT_EQ(field(status, "upstream"), c.stored_upstream) << label;
    EXPECT_EQ(field(status, "upstream_port"), c.stored_port) << label;
    EXPECT_EQ(field(status, "interval"), c.stored_interval) << label;
  }
}

// Starting a running server and stopping a stopped one, in turn: each call
// with what it returns and the whole text it leaves. While running, the
// state is judged before the argument, so even a bad port gets -7 and the
// running port's message; the refused starts leave the running server alone.
TEST(Misuse, StartWhileRunningAndStopWhileStopped) {
  const int port = ntptest::free_udp_port();
  const int other = ntptest::free_udp_port();
  const auto start = [](int p) { return [p] { return ntp_start(p); }; };
  const auto request = ntptest::client_request(0x0102030405060708ULL);
  std::array<std::uint8_t, 48> reply{};
  const std::vector<Call> calls = {
      {"stop before any start", [] { return ntp_stop(); }, -7, kNotRunning},
      {"start", start(port), 0, ""},
      {"start again", start(port), -7, already_running(port)},
      {"start again, another free port", start(other), -7, already_running(port)},
      {"start again, port 0", start(0), -7, already_running(port)},
      {"start again, port -5", start(-5), -7, already_running(port)},
      {"start again, port 65536", start(65536), -7, already_running(port)},
      {"start again, port INT_MIN", start(INT_MIN), -7, already_running(port)},
      {"start again, port INT_MAX", start(INT_MAX), -7, already_running(port)},
      {"status", [] { return ntp_status(); }, 1, already_running(port)},
      {"the stats show the running port",
       [&] { return ntptest::json_raw(ntp_stats(), "port") == std::to_string(port) ? 1 : 0; }, 1,
       already_running(port)},
      {"a client's request",
       [&] { return ntptest::exchange(port, request.data(), request.size(), &reply); }, 48,
       already_running(port)},
      {"stop", [] { return ntp_stop(); }, 0, already_running(port)},  // a good stop leaves it
      {"stop again", [] { return ntp_stop(); }, -7, kNotRunning},
      {"stop a third time", [] { return ntp_stop(); }, -7, kNotRunning},
      {"status when stopped", [] { return ntp_status(); }, 0, kNotRunning},
  };
  for (const Call& c : calls) {
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(last_error(), c.message) << c.what;
  }
}

// Every function while the server is stopped. `port`, `requests` and
// `replies` are what the counters must still show from the last run.
void check_every_call_while_stopped(int port, int requests, int replies) {
  ntptest::Responder upstream;
  const int server_port = ntptest::free_udp_port();
  unsigned char packet[64];
  std::memset(packet, 0xAA, sizeof packet);

  ASSERT_NO_FATAL_FAILURE(seed_error());
  EXPECT_STREQ(ntp_version(), "1.1.0");
  EXPECT_EQ(ntp_status(), 0);
  EXPECT_EQ(std::string(ntp_stats()),
            "{\"running\":0,\"port\":" + std::to_string(port) +
                ",\"requests\":" + std::to_string(requests) +
                ",\"replies\":" + std::to_string(replies) +
                ",\"synced\":0,\"stratum\":16,\"offset_ms\":0.000,\"upstream\":\"\"}");
  EXPECT_EQ(field(ntp_sync_status(), "synced"), "0");
  EXPECT_EQ(field(ntp_sync_status(), "upstream"), "\"\"");
  EXPECT_EQ(last_error(), kSeed) << "the calls that only read left the text alone";

  const std::vector<Call> calls = {
      {"stop", [] { return ntp_stop(); }, -7, kNotRunning},
      {"sync now without upstream", [] { return ntp_sync_now(); }, -7, kNoUpstream},
      // A buffer length beyond the buffer's 48 bytes is the caller's word;
      // only 48 bytes are ever written.
      {"query", [&] { return ntp_query("127.0.0.1", upstream.port(), packet, INT_MAX); }, 48,
       ""},
      {"set upstream",
       [&] { return ntp_set_upstream("127.0.0.1", upstream.port(), 16); }, 0, ""},
      {"sync now", [] { return ntp_sync_now(); }, 0, ""},
      {"clear upstream", [] { return ntp_set_upstream(nullptr, 0, 0); }, 0, ""},
      {"sync now after clearing", [] { return ntp_sync_now(); }, -7, kNoUpstream},
      {"start", [&] { return ntp_start(server_port); }, 0, ""},
      {"stop after start", [] { return ntp_stop(); }, 0, kSeed},
  };
  check_calls(calls);
  for (std::size_t i = 48; i < sizeof packet; ++i) {
    EXPECT_EQ(packet[i], 0xAA) << "byte " << i << " after the reply";
  }
  EXPECT_EQ(ntp_status(), 0);
}

TEST(Misuse, EveryFunctionBeforeAnyStart) {
  EXPECT_EQ(last_error(), "");
  check_every_call_while_stopped(0, 0, 0);
}

TEST(Misuse, EveryFunctionAfterAStop) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  const auto request = ntptest::client_request(42);
  std::array<std::uint8_t, 48> reply{};
  ASSERT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  const std::uint8_t not_a_request[47] = {0x23};
  ASSERT_EQ(ntptest::exchange(port, not_a_request, sizeof not_a_request, &reply, 200), -1);
  ASSERT_EQ(ntp_stop(), 0);
  check_every_call_while_stopped(port, 2, 1);
}

}  // namespace
