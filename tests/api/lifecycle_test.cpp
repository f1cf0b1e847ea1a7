// SPDX-License-Identifier: MIT
// Start, stop and status through the shared object: messages, return codes,
// what a stop keeps, and that nothing leaks or lingers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "json_field.h"
#include "net.h"
#include "ntpserver.h"
#include "process.h"

namespace {


using ntptest::stat;
using ntptest::wait_for_stat;

bool answers(int port, std::uint64_t transmit = 0x0102030405060708ULL) {
  const auto request = ntptest::client_request(transmit);
  std::array<std::uint8_t, 48> reply{};
  return ntptest::exchange(port, request.data(), request.size(), &reply) == 48;
}

TEST(Lifecycle, InitialState) {
  EXPECT_STREQ(ntp_last_error(), "");
  EXPECT_STREQ(ntp_version(), "1.1.0");
  EXPECT_EQ(ntp_status(), 0);
  EXPECT_EQ(stat("running"), 0);
  EXPECT_EQ(stat("port"), 0);
  EXPECT_EQ(stat("requests"), 0);
  EXPECT_EQ(stat("replies"), 0);
}

TEST(Lifecycle, StartRejectsPortsOutOfRange) {
  for (const int port : {-5, -1, 65536, INT_MIN, INT_MAX}) {
    EXPECT_EQ(ntp_start(port), -1) << port;
    EXPECT_EQ(std::string(ntp_last_error()),
              "bad port " + std::to_string(port) + " - must be between 1 and 65535");
    EXPECT_EQ(ntp_status(), 0);
    EXPECT_EQ(stat("port"), 0) << "a refused start must not record its port";
  }
  // A good start clears the message a bad one left.
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  EXPECT_STREQ(ntp_last_error(), "");
  EXPECT_EQ(ntp_stop(), 0);
}

// Another server already on the port must make the start fail, also when
// that server asked for address reuse (as chronyd does): were the library to
// ask for it as well, both binds would succeed and it would silently take
// the other server's traffic.
TEST(Lifecycle, PortHeldByAnotherSocketFailsToBind) {
  struct Case {
    const char* name;
    const char* holder_address;
    bool holder_reuses;
  };
  const Case cases[] = {
      {"wildcard holder without reuse", "0.0.0.0", false},
      {"wildcard holder with reuse", "0.0.0.0", true},
      {"loopback holder with reuse", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    ntptest::UdpSocket holder;
    const int on = 1;
    if (c.holder_reuses) {
      ASSERT_EQ(setsockopt(holder.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    holder.bind_to(c.holder_address, 0);
    const int port = holder.local_port();
    const int fds = ntptest::open_fd_count();

    EXPECT_EQ(ntp_start(port), -1) << c.name;
    EXPECT_EQ(std::string(ntp_last_error()),
              "bind failed on port " + std::to_string(port) +
                  ": EADDRINUSE (98) - another program is already listening on this UDP port")
        << c.name;
    EXPECT_EQ(ntp_status(), 0) << c.name;
    EXPECT_EQ(ntptest::open_fd_count(), fds) << c.name << ": the failed socket must be closed";
    if (ntp_status() != 0) ntp_stop();
  }
}

TEST(Lifecycle, StopKeepsPortAndCountersAndRestartResetsThem) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ASSERT_TRUE(answers(port, 1));
  ASSERT_TRUE(answers(port, 2));
  {
    ntptest::UdpSocket client;
    client.connect_to("127.0.0.1", port);
    const std::array<std::uint8_t, 47> short_request{0x23};
    ASSERT_TRUE(client.send(short_request.data(), short_request.size()));
  }
  ASSERT_TRUE(wait_for_stat("requests", 3));
  ASSERT_TRUE(wait_for_stat("replies", 2));

  ASSERT_EQ(ntp_stop(), 0);
  EXPECT_EQ(ntp_status(), 0);
  EXPECT_EQ(stat("running"), 0);
  EXPECT_EQ(stat("port"), port);
  EXPECT_EQ(stat("requests"), 3);
  EXPECT_EQ(stat("replies"), 2);
  EXPECT_FALSE(answers(port)) << "nothing may answer after a stop";

  // The same port again: the stop must have released it.
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  EXPECT_EQ(ntp_status(), 1);
  EXPECT_EQ(stat("running"), 1);
  EXPECT_EQ(stat("requests"), 0);
  EXPECT_EQ(stat("replies"), 0);
  ASSERT_TRUE(answers(port));
  EXPECT_TRUE(wait_for_stat("replies", 1));
  EXPECT_EQ(stat("requests"), 1);
  EXPECT_EQ(ntp_stop(), 0);
}

// A correctness bound, not a benchmark: a stop must not wait out more than
// one readiness tick, whether the server was idle or had just answered.
TEST(Lifecycle, StopReturnsPromptly) {
  for (const bool exchanged : {false, true}) {
    const int port = ntptest::free_udp_port();
    ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
    if (exchanged) {
      ASSERT_TRUE(answers(port));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(ntp_stop(), 0);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(Lifecycle, NoDescriptorLeaksAcrossStartAndStop) {
  const int before = ntptest::open_fd_count();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 10; ++i) {
    const int port = ntptest::free_udp_port();
    ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
    EXPECT_GT(ntptest::open_fd_count(), before) << "the server holds a socket while running";
    ASSERT_TRUE(answers(port));
    ASSERT_EQ(ntp_stop(), 0);
  }
  EXPECT_EQ(ntp_start(-5), -1);
  EXPECT_EQ(ntp_stop(), -7);
  EXPECT_EQ(ntptest::open_fd_count(), before);
}

}  // namespace
