// SPDX-License-Identifier: MIT
// ICMP errors that quote the sync socket's address pair: anyone on the path
// can forge them, and a connected socket turns each into an error of its
// next receive. A sync reads past them and still takes its upstream's
// reply; ntp_query, which judges nothing, still ends at the first.
//
// The ICMP messages are forged with raw sockets inside a private network
// namespace, which needs root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <ntpserver.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json_field.h"
#include "expected_messages.h"
#include "offline.h"
#include "responder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t checksum(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += bytes[i] << 8 | bytes[i + 1];
  if (length % 2 != 0) sum += bytes[length - 1] << 8;
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The UDP header of the sync's request as the ICMP message quotes it.
void put_udp(std::uint8_t* at, int from_port, int to_port) {
  udphdr udp{};
  udp.source = htons(static_cast<std::uint16_t>(from_port));
  udp.dest = htons(static_cast<std::uint16_t>(to_port));
  udp.len = htons(8 + 48);
  std::memcpy(at, &udp, sizeof udp);
}

template <std::size_t N, typename Address>
bool send_icmp(int family, int protocol, const std::array<std::uint8_t, N>& m, const Address& to) {
  const int raw = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (raw < 0) return false;
  const bool sent = sendto(raw, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(m.size());
  close(raw);
  return sent;
}

// An ICMP error about the datagram 127.0.0.1:from_port -> 127.0.0.1:to_port,
// sent to 127.0.0.1 as if the upstream's host had sent it.
bool forge_icmp4(int type, int code, int from_port, int to_port) {
  std::array<std::uint8_t, 8 + 20 + 8> m{};
  m[0] = static_cast<std::uint8_t>(type);
  m[1] = static_cast<std::uint8_t>(code);
  iphdr quoted{};
  quoted.version = 4;
  quoted.ihl = 5;
  quoted.ttl = 64;
  quoted.protocol = IPPROTO_UDP;
  quoted.tot_len = htons(20 + 8 + 48);
  quoted.saddr = htonl(INADDR_LOOPBACK);
  quoted.daddr = htonl(INADDR_LOOPBACK);
  std::memcpy(m.data() + 8, &quoted, sizeof quoted);
  put_udp(m.data() + 28, from_port, to_port);
  const std::uint16_t sum = checksum(m.data(), m.size());
  m[2] = static_cast<std::uint8_t>(sum >> 8);
  m[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return send_icmp(AF_INET, IPPROTO_ICMP, m, to);
}

// The same about [::1]:from_port -> [::1]:to_port; the kernel fills in the
// ICMPv6 checksum.
bool forge_icmp6(int type, int code, int from_port, int to_port) {
  std::array<std::uint8_t, 8 + 40 + 8> m{};
  m[0] = static_cast<std::uint8_t>(type);
  m[1] = static_cast<std::uint8_t>(code);
  const std::uint8_t quoted[8] = {0x60, 0, 0, 0, 0, 8 + 48, IPPROTO_UDP, 64};
  std::memcpy(m.data() + 8, quoted, sizeof quoted);
  std::memcpy(m.data() + 16, &in6addr_loopback, 16);
  std::memcpy(m.data() + 32, &in6addr_loopback, 16);
  put_udp(m.data() + 48, from_port, to_port);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  return send_icmp(AF_INET6, IPPROTO_ICMPV6, m, to);
}

int port_of(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
}

struct Forged {
  const char* name;
  int family;
  int type;
  int code;
};

// Every ICMP error that a connected UDP socket reports as an errno: port,
// protocol and host unreachable in their kinds, prohibited by a filter, and
// a parameter problem.
const Forged kForged[] = {
    {"port unreachable", AF_INET, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH},
    {"protocol unreachable", AF_INET, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH},
    {"host unknown", AF_INET, ICMP_DEST_UNREACH, ICMP_HOST_UNKNOWN},
    {"host isolated", AF_INET, ICMP_DEST_UNREACH, ICMP_HOST_ISOLATED},
    {"network prohibited", AF_INET, ICMP_DEST_UNREACH, ICMP_NET_ANO},
    {"packet filtered", AF_INET, ICMP_DEST_UNREACH, ICMP_PKT_FILTERED},
    {"parameter problem", AF_INET, ICMP_PARAMETERPROB, 0},
    {"IPv6 port unreachable", AF_INET6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT},
    {"IPv6 prohibited", AF_INET6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_ADMIN},
    {"IPv6 parameter problem", AF_INET6, ICMP6_PARAM_PROB, 0},
};

class ForgedIcmp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a raw socket";
    if (!ntptest::enter_private_network()) GTEST_SKIP() << "no network namespace allowed";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};

// The forged errors reach the sync's socket while it waits, three of each,
// before the real reply comes 100 ms later; the sync takes that reply.
TEST_F(ForgedIcmp, ASyncReadsPastThemAndTakesItsReply) {
  for (const Forged& f : kForged) {
    SCOPED_TRACE(f.name);
    ntptest::Responder up(f.family);
    ntptest::UpstreamBehaviour b;
    b.offset_sec = 0.5;
    b.delay_ms = 100;
    up.answer_as_upstream(b);
    int forged = 0;
    up.before_each_reply([&](const sockaddr_storage& from) {
      for (int i = 0; i < 3; ++i) {
        forged += (f.family == AF_INET6 ? forge_icmp6 : forge_icmp4)(f.type, f.code,
                                                                     port_of(from), up.port());
      }
    });
    ASSERT_EQ(ntp_set_upstream(up.address().c_str(), up.port(), 0), 0);
    EXPECT_EQ(ntp_sync_now(), 0) << ntp_last_error();
    EXPECT_EQ(forged, 3);
    EXPECT_EQ(up.request_count(), 1);
    EXPECT_EQ(ntptest::json_number(ntp_sync_status(), "synced"), 1) << ntp_sync_status();
  }
}

// The same error ends ntp_query at once: it waits for the first datagram or
// error, whatever it says.
TEST_F(ForgedIcmp, AQueryStillEndsAtTheFirst) {
  ntptest::Responder up;
  ntptest::UpstreamBehaviour b;
  b.delay_ms = 2000;
  up.answer_as_upstream(b);
  up.before_each_reply([&](const sockaddr_storage& from) {
    forge_icmp4(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, port_of(from), up.port());
  });
  unsigned char packet[48];
  const auto began = Clock::now();
  EXPECT_EQ(ntp_query("127.0.0.1", up.port(), packet, sizeof packet), -1);
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_EQ(ntp_last_error(), ntptest::no_reply("127.0.0.1", up.port()));
}

}  // namespace
