// SPDX-License-Identifier: MIT
// A request's receive timestamp is its arrival, however late the server
// thread gets to it; its transmit timestamp is the reply's departure.
#include <gtest/gtest.h>
#include <ntpserver.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "clock.h"
#include "net.h"
#include "ntp.h"
#include "timestamp.h"

namespace ntpserver {
namespace {

using Clock = std::chrono::steady_clock;

// True once the server thread has taken every datagram from its socket.
bool wait_until_taken() {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int queued = 0;
    if (ioctl(g_sock.load(), FIONREAD, &queued) == 0 && queued == 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Offsets from `base` in milliseconds, as the wire shows them.
double ms_after(NtpTime base, const std::uint8_t* wire) {
  const NtpTime t = read_timestamp(wire);
  return fixed_to_sec(ntp_difference(t, {base.sec & 0xFFFFFFFF, base.frac})) * 1000.0;
}

TEST(Arrival, ARequestReadLateCarriesItsArrivalTime) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  ntptest::UdpSocket client;
  client.connect_to("127.0.0.1", port);
  std::array<std::uint8_t, 48> a{}, b{};
  NtpTime sent_a, sent_b;
  {
    // While the sync state's readers are held off, the server thread that
    // has taken request A waits to read it, and request B waits unread in
    // the socket for 30 ms.
    SyncReadersHeld hold;
    sent_a = read_clock();
    ASSERT_TRUE(client.send(ntptest::client_request(1).data(), 48));
    ASSERT_TRUE(wait_until_taken());
    sent_b = read_clock();
    ASSERT_TRUE(client.send(ntptest::client_request(2).data(), 48));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_EQ(client.receive(a.data(), a.size(), 2000), 48);
  ASSERT_EQ(client.receive(b.data(), b.size(), 2000), 48);
  EXPECT_EQ(ntp_stop(), 0);
  ASSERT_EQ(a[31], 1);  // replies in the order asked
  ASSERT_EQ(b[31], 2);

  // A arrived at once and left after the hold; B arrived at once, was read
  // only after it, and left after that.
  EXPECT_GE(ms_after(sent_a, a.data() + 32), 0.0);
  EXPECT_LT(ms_after(sent_a, a.data() + 32), 10.0);
  EXPECT_GE(ms_after(sent_a, a.data() + 40), 30.0);
  EXPECT_GE(ms_after(sent_b, b.data() + 32), 0.0);
  EXPECT_LT(ms_after(sent_b, b.data() + 32), 10.0);
  EXPECT_GE(ms_after(sent_b, b.data() + 40), 30.0);
}

}  // namespace
}  // namespace ntpserver
