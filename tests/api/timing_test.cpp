// SPDX-License-Identifier: MIT
// Every timestamp is taken at the moment it names: a request's arrival, a
// reply's departure, and in a sync the send and the arrival of its own
// packets, never the time a name look-up took.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <ntpserver.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json_field.h"
#include "net.h"
#include "responder.h"
#include "served_time.h"
#include "synced_upstream.h"
#include "timestamp.h"

// The system's resolver, made slow on demand: the library resolves its
// upstream through this definition, which the dynamic linker prefers to
// the C library's.
namespace {
std::atomic<int> g_lookup_delay_ms{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const int delay = g_lookup_delay_ms.load();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return real(node, service, hints, res);
}

namespace {

using ntpserver::NtpTime;
using ntpserver::ntp_fixed;
using ntpserver::ntp_from_timespec;
using ntpserver::read_timestamp;
using ntpserver::write_timestamp;
using ntptest::UdpSocket;
using Timing = ntptest::SyncedUpstream;

NtpTime clock_ntp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntp_from_timespec(ts);
}

// The times of one exchange as the client saw them, and the reply's two.
struct Exchange {
  NtpTime t1, t2, t3, t4;
};

// Sends `count` requests back to back, each stamped right before its own
// send, so that they queue behind each other in the server; then collects
// the replies with the kernel's arrival stamps.
std::vector<Exchange> burst(int port, int count) {
  UdpSocket client;
  client.stamp_arrivals();
  client.connect_to("127.0.0.1", port);
  std::vector<Exchange> sent(static_cast<std::size_t>(count));
  for (auto& e : sent) {
    std::array<std::uint8_t, 48> request{};
    request[0] = 0x23;
    e.t1 = clock_ntp();
    write_timestamp(request.data() + 40, e.t1);
    EXPECT_EQ(send(client.fd(), request.data(), request.size(), 0), 48);
  }
  int received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received < count && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t reply[64];
    timespec ts{};
    if (client.receive_stamped(reply, sizeof reply, 200, &ts) != 48) continue;
    const NtpTime origin = read_timestamp(reply + 24);
    for (auto& e : sent) {
      if (static_cast<std::uint32_t>(e.t1.sec) != origin.sec || e.t1.frac != origin.frac) continue;
      e.t2 = read_timestamp(reply + 32);
      e.t3 = read_timestamp(reply + 40);
      e.t4 = ntp_from_timespec(ts);
      ++received;
    }
  }
  EXPECT_EQ(received, count);
  return sent;
}

// The server is not synchronised, so it serves the raw clock, which is the
// client's clock too: its times must fall in order between the client's.
// And on loopback a request arrives inside the client's send, so its
// arrival comes before the client stamps the next request, however long
// it then waits in the server's queue.
TEST_F(Timing, EveryReplyInABurstKeepsTheOrderOfEvents) {
  const int port = ntptest::free_udp_port();
  ASSERT_EQ(ntp_start(port), 0) << ntp_last_error();
  constexpr int kBurst = 64;
  const std::vector<Exchange> got = burst(port, kBurst);
  ASSERT_EQ(ntp_stop(), 0);
  // The wire carries 32 bits of seconds; today's times fit them.
  auto wire = [](NtpTime t) { return ntp_fixed({t.sec & 0xFFFFFFFF, t.frac}); };
  int out_of_order = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Exchange& e = got[i];
    SCOPED_TRACE(i);
    if (e.t4.sec == 0) continue;  // no reply: already counted above
    const bool ordered = wire(e.t1) <= wire(e.t2) && wire(e.t2) <= wire(e.t3) &&
                         wire(e.t3) <= wire(e.t4) &&
                         (i + 1 == got.size() || wire(e.t2) <= wire(got[i + 1].t1));
    if (!ordered) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0) << "of " << kBurst << " replies";
}

// The responder's clock is ours, so a true measurement gives 0; a look-up
// of 200 ms counted into the exchange would give +100 ms and a delay of
// 200 ms.
TEST_F(Timing, ASlowLookUpDoesNotEnterTheMeasurement) {
  // One sync, its look-up made `lookup_delay_ms` slower: its report.
  auto sync_report = [this](int lookup_delay_ms) {
    g_lookup_delay_ms = lookup_delay_ms;
    EXPECT_TRUE(sync_to(ntptest::UpstreamBehaviour{}));
    g_lookup_delay_ms = 0;
    return report;
  };
  const std::string fast = sync_report(0);
  const std::string slow = sync_report(200);
  // Both true within half their own round trips, and the slow one's round
  // trip holds nothing of its look-up.
  EXPECT_TRUE(ntptest::measured(fast, 0.0));
  EXPECT_TRUE(ntptest::measured(slow, 0.0));
  EXPECT_LT(ntptest::json_number(slow, "delay_ms"), 20.0) << slow;
}

}  // namespace
