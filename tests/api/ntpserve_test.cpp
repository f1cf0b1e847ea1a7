// The command-line tool, run as a separate process against loopback.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "json_check.h"
#include "json_field.h"
#include "net.h"
#include "responder.h"

#ifndef NTPSERVE_PATH
#error "NTPSERVE_PATH must name the ntpserve binary"
#endif

namespace {

using ntptest::ChildProcess;

std::string serving_line(int port) {
  return "serving SNTP on UDP port " + std::to_string(port);
}

TEST(Ntpserve, QueryShowsAnUnsynchronisedServer) {
  const int port = ntptest::free_udp_port();
  ChildProcess server({NTPSERVE_PATH, "--port", std::to_string(port)});
  ASSERT_TRUE(server.wait_for_output(serving_line(port), 5000)) << server.output();

  std::string out;
  ASSERT_EQ(ntptest::run_program({NTPSERVE_PATH, "query", "127.0.0.1", "--port",
                                  std::to_string(port)},
                                 &out),
            0)
      << out;
  EXPECT_NE(out.find("leap       3 (alarm (not synchronised))\n"), std::string::npos) << out;
  EXPECT_NE(out.find("version    4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mode       4 (server)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stratum    16 (unsynchronised)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refid      ZELM\n"), std::string::npos) << out;

  std::string json;
  ASSERT_EQ(ntptest::run_program({NTPSERVE_PATH, "query", "127.0.0.1", "--port",
                                  std::to_string(port), "--json"},
                                 &json),
            0)
      << json;
  ASSERT_FALSE(json.empty());
  ASSERT_EQ(json.back(), '\n');
  json.pop_back();
  ASSERT_TRUE(ntptest::json_valid(json)) << json;
  EXPECT_EQ(ntptest::json_raw(json, "leap"), "3");
  EXPECT_EQ(ntptest::json_raw(json, "stratum"), "16");
  EXPECT_EQ(ntptest::json_string(json, "refid"), "ZELM");
  // Both of our queries reached the server and were answered.
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("\"requests\":2,\"replies\":2"), std::string::npos)
      << server.output();
}

TEST(Ntpserve, QueryFailureIsReportedWithTheLibraryText) {
  const ntptest::RefusedPort refused;
  const int port = refused.port();
  std::string out;
  EXPECT_EQ(ntptest::run_program({NTPSERVE_PATH, "query", "127.0.0.1", "--port",
                                  std::to_string(port)},
                                 &out),
            1);
  EXPECT_EQ(out, "ntpserve: no reply from 127.0.0.1:" + std::to_string(port) +
                     " within 5s (server unreachable, blocked by firewall, or not an NTP "
                     "server)\n");
}

TEST(Ntpserve, UpstreamSynchronisesTheServer) {
  ntptest::Responder up;
  ntptest::UpstreamBehaviour b;
  b.stratum = 2;
  b.offset_sec = 0.5;
  up.answer_as_upstream(b);
  const int port = ntptest::free_udp_port();
  ChildProcess server({NTPSERVE_PATH, "--port", std::to_string(port), "--upstream",
                       "127.0.0.1:" + std::to_string(up.port()), "--interval", "16"});
  ASSERT_TRUE(server.wait_for_output(serving_line(port), 5000)) << server.output();
  const std::string synced =
      "synchronised to 127.0.0.1:" + std::to_string(up.port()) + ": serving stratum 3, offset ";
  ASSERT_TRUE(server.wait_for_output(synced, 3000)) << server.output();
  ASSERT_TRUE(server.wait_for_output(" ms\n", 1000)) << server.output();
  const std::size_t at = server.output().find(synced) + synced.size();
  EXPECT_NEAR(std::strtod(server.output().c_str() + at, nullptr), 500.0, 50.0) << server.output();

  const auto request = ntptest::client_request(0x0102030405060708ULL);
  std::array<std::uint8_t, 48> reply{};
  ASSERT_EQ(ntptest::exchange(port, request.data(), request.size(), &reply), 48);
  EXPECT_EQ(reply[0] >> 6, 0);  // leap indicator 0
  EXPECT_EQ(reply[0], 0x24);
  EXPECT_EQ(reply[1], 3);
  EXPECT_EQ(std::memcmp(&reply[12], "GPS", 4), 0);
  EXPECT_EQ(up.request_count(), 1);
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("stopped: "), std::string::npos) << server.output();
}

}  // namespace

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A failing upstream is reported once, not at every attempt, and the first
// good sync after it is reported as such. Real time: two intervals of 16 s.
TEST(Ntpserve, SyncFailureOncePerReasonThenTheRecovery) {
  ntptest::Responder up(AF_INET6);
  ntptest::UpstreamBehaviour rejected;
  rejected.stratum = 0;  // a kiss of death: no sync accepts it
  up.answer_as_upstream(rejected);
  const int port = ntptest::free_udp_port();
  const std::string where = "[::1]:" + std::to_string(up.port());
  ChildProcess server({NTPSERVE_PATH, "--port", std::to_string(port), "--upstream", where,
                       "--interval", "16"});
  const std::string failed = "sync with " + where + " failed: the upstream's reply was not usable\n";
  ASSERT_TRUE(server.wait_for_output(failed, 5000)) << server.output();

  ASSERT_TRUE(up.wait_for_requests(2, 25000)) << server.output();
  // The second attempt failed alike: nothing new is printed.
  EXPECT_FALSE(server.wait_for_output("synchronised", 1500)) << server.output();
  EXPECT_EQ(count_of(server.output(), "failed:"), 1u) << server.output();

  ntptest::UpstreamBehaviour good;
  good.stratum = 2;
  up.answer_as_upstream(good);
  const std::string synced = "synchronised to " + where + ": serving stratum 3, offset ";
  ASSERT_TRUE(server.wait_for_output(synced, 25000)) << server.output();
  EXPECT_EQ(up.request_count(), 3);
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(count_of(server.output(), "failed:"), 1u) << server.output();
  EXPECT_LT(server.output().find(failed), server.output().find(synced)) << server.output();
}

}  // namespace
