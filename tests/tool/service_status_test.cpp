// SPDX-License-Identifier: MIT
// What ntpserve tells about itself as a service: the families and the
// neighbour gate from its sockets, systemd's notification address, and the
// status line.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "service_status.h"

namespace ntpserve {
namespace {

TEST(ServiceStatus, FamiliesAndGateComeFromTheSocketsOnThePort) {
  const SocketFacts v4{AF_INET, SOCK_DGRAM, IPPROTO_UDP, 123};
  const SocketFacts v6{AF_INET6, SOCK_DGRAM, IPPROTO_UDP, 123};
  const SocketFacts route{AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, -1};
  struct Case {
    const char* name;
    std::vector<SocketFacts> sockets;
    bool ipv6, gate;
  };
  const Case cases[] = {
      {"both families and the gate", {v4, v6, route}, true, true},
      {"no IPv6 socket", {v4, route}, false, true},
      {"no netlink socket", {v4, v6}, true, false},
      // Sockets of this process that are not the server's: a query's socket
      // on another port, a TCP socket and an IPv4 one on the port, another
      // netlink protocol, the notification socket.
      {"others only",
       {{AF_INET6, SOCK_DGRAM, IPPROTO_UDP, 40000}, {AF_INET6, SOCK_STREAM, IPPROTO_TCP, 123}, v4,
        {AF_NETLINK, SOCK_RAW, NETLINK_AUDIT, -1}, {AF_UNIX, SOCK_DGRAM, 0, -1}},
       false, false},
      {"none", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Serving s = serving_from(c.sockets, 123);
    EXPECT_EQ(s.ipv6, c.ipv6);
    EXPECT_EQ(s.neighbour_gate, c.gate);
  }
}

TEST(ServiceStatus, TheGateOffSaysWhy) {
  const std::string sandbox =
      " (a sandbox forbids it; under systemd, RestrictAddressFamilies= must allow AF_NETLINK)";
  EXPECT_EQ(gate_off_reason(EAFNOSUPPORT, "EAFNOSUPPORT (97) - x"),
            "no netlink socket: socket(AF_NETLINK) fails with EAFNOSUPPORT (97) - x" + sandbox);
  EXPECT_EQ(gate_off_reason(EPERM, "EPERM (1) - y"),
            "no netlink socket: socket(AF_NETLINK) fails with EPERM (1) - y" + sandbox);
  EXPECT_EQ(gate_off_reason(EMFILE, "EMFILE (24) - z"),
            "no netlink socket: socket(AF_NETLINK) fails with EMFILE (24) - z");
  EXPECT_EQ(gate_off_reason(0, ""), "the library holds no netlink socket");
  EXPECT_EQ(gate_off_line("why"),
            "protection off: the neighbour gate, which holds back replies to neighbours that "
            "never resolve (a flood of requests forged from unused addresses of a link can then "
            "starve the real clients): why");
}

TEST(ServiceStatus, NotifySocketIsAPathOrAnAbstractName) {
  const auto path = notify_address("/run/systemd/notify");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->address.sun_family, AF_UNIX);
  EXPECT_STREQ(path->address.sun_path, "/run/systemd/notify");
  EXPECT_EQ(path->length, offsetof(sockaddr_un, sun_path) + 20);  // with its NUL

  const auto abstract = notify_address("@ntp/notify");
  ASSERT_TRUE(abstract.has_value());
  EXPECT_EQ(abstract->address.sun_path[0], '\0');
  EXPECT_EQ(std::string(abstract->address.sun_path + 1, 10), "ntp/notify");
  EXPECT_EQ(abstract->length, offsetof(sockaddr_un, sun_path) + 11);  // no NUL after it

  const std::string longest = "/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'a');
  EXPECT_TRUE(notify_address(longest.c_str()).has_value());
  // Relative, empty, a bare prefix, too long, or of a kind not spoken here.
  for (const std::string& bad : {std::string(), std::string("run/notify"), std::string("@"),
                                 std::string("/"), longest + "a", std::string("vsock:2:1")}) {
    EXPECT_FALSE(notify_address(bad.c_str()).has_value()) << bad;
  }
  EXPECT_FALSE(notify_address(nullptr).has_value());
}

TEST(ServiceStatus, StatusFollowsTheSyncs) {
  ServiceStatus status("ntp.example", 123);
  EXPECT_EQ(status.started(), "not synchronised yet: measuring ntp.example:123");
  EXPECT_EQ(ServiceStatus("", 123).started(), kNoUpstream);

  const SyncState unsynced{0, 16, 0.0};
  const SyncState synced{1, 3, 0.0125};
  const std::string server = "synchronised to ntp.example:123, serving stratum 3, offset +0.013 ms";
  struct Step {
    Event event;
    std::string status;
  };
  const Step steps[] = {
      {{EventKind::sync_failed, "no reply from ntp.example:123 within 5s", unsynced},
       "not synchronised: no reply from ntp.example:123 within 5s"},
      {{EventKind::synchronised, "", synced}, server},
      // Serving on after a failure: synchronised still, and why the last
      // sync failed.
      {{EventKind::sync_failed, "the upstream sent the kiss code RATE", synced},
       server + "; the last sync failed: the upstream sent the kiss code RATE"},
      {{EventKind::unsynchronised, "", unsynced},
       "not synchronised: the sync with ntp.example:123 was lost; the last sync failed: the "
       "upstream sent the kiss code RATE"},
      {{EventKind::synchronised, "", synced}, server},
      {{EventKind::withdrawn, "", unsynced},
       "not synchronised: the host clock was stepped (or slewed 128 ms) since the last sync; "
       "measuring ntp.example:123 again"},
      // A loss with no failure since the last good sync names none.
      {{EventKind::unsynchronised, "", unsynced},
       "not synchronised: the sync with ntp.example:123 was lost"},
  };
  for (const Step& step : steps) EXPECT_EQ(status.after(step.event), step.status);

  ServiceStatus v6("::1", 12300);
  EXPECT_EQ(v6.after({EventKind::synchronised, "", {1, 2, -1.5}}),
            "synchronised to [::1]:12300, serving stratum 2, offset -1.500 ms");
}

TEST(ServiceStatus, AStatusIsOneLine) {
  EXPECT_EQ(status_assignment("one"), "STATUS=one");
  EXPECT_EQ(status_assignment("a\nREADY=1\r\nb"), "STATUS=a READY=1  b");
  EXPECT_EQ(status_assignment(""), "STATUS=");
}

}  // namespace
}  // namespace ntpserve
