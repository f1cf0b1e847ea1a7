// SPDX-License-Identifier: MIT
// The one reader of a datagram's control data and the one writer of a
// reply's source address, on control data built by hand.
#include "control_data.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ntpserver::ControlData;
using ntpserver::IpAddress;

// Control messages laid out as the kernel lays them out.
class Control {
 public:
  template <typename T>
  Control& add(int level, int type, const T& value, std::size_t length = sizeof(T)) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + CMSG_SPACE(length), 0);
    cmsghdr c{};
    c.cmsg_level = level;
    c.cmsg_type = type;
    c.cmsg_len = CMSG_LEN(length);
    std::memcpy(bytes_.data() + at, &c, sizeof c);
    std::memcpy(bytes_.data() + at + CMSG_LEN(0), &value, std::min(length, sizeof(T)));
    return *this;
  }
  msghdr message() {
    msghdr m{};
    m.msg_control = bytes_.empty() ? nullptr : bytes_.data();
    m.msg_controllen = bytes_.size();
    return m;
  }

 private:
  std::vector<unsigned char> bytes_;  // new[] aligns it for cmsghdr
};

IpAddress v4(const char* text) {
  IpAddress a;
  a.family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, text, a.bytes), 1) << text;
  return a;
}

IpAddress v6(const char* text, std::uint32_t scope = 0) {
  IpAddress a;
  a.family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes), 1) << text;
  a.scope = scope;
  return a;
}

in_pktinfo pktinfo4(const char* spec_dst, const char* addr, int ifindex) {
  in_pktinfo p{};
  inet_pton(AF_INET, spec_dst, &p.ipi_spec_dst);
  inet_pton(AF_INET, addr, &p.ipi_addr);
  p.ipi_ifindex = ifindex;
  return p;
}

in6_pktinfo pktinfo6(const char* addr, unsigned ifindex) {
  in6_pktinfo p{};
  inet_pton(AF_INET6, addr, &p.ipi6_addr);
  p.ipi6_ifindex = ifindex;
  return p;
}

TEST(ControlData, ReadsTheStampAndTheAddressAsked) {
  const timespec stamp{1700000000, 123456789};
  struct Case {
    std::string name;
    Control control;
    bool stamped;
    IpAddress local;
    int ifindex;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing", Control(), false, {}, 0});
  cases.push_back({"stamp alone", Control().add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp), true, {}, 0});
  // A broadcast request: the reply leaves from the interface's address
  // (ipi_spec_dst), never from the broadcast address it came to.
  cases.push_back({"IPv4, stamp after",
                   Control()
                       .add(IPPROTO_IP, IP_PKTINFO, pktinfo4("10.0.0.1", "10.0.0.255", 3))
                       .add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp),
                   true, v4("10.0.0.1"), 3});
  cases.push_back({"IPv6 global",
                   Control()
                       .add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp)
                       .add(IPPROTO_IPV6, IPV6_PKTINFO, pktinfo6("fd00::1", 4)),
                   true, v6("fd00::1"), 4});
  cases.push_back({"IPv6 link-local keeps its interface",
                   Control().add(IPPROTO_IPV6, IPV6_PKTINFO, pktinfo6("fe80::1", 7)), false,
                   v6("fe80::1", 7), 7});
  cases.push_back({"short messages are ignored",
                   Control()
                       .add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp, sizeof(timespec) - 1)
                       .add(IPPROTO_IP, IP_PKTINFO, pktinfo4("10.0.0.1", "10.0.0.1", 3), 8),
                   false, {}, 0});
  cases.push_back({"unknown messages are skipped",
                   Control()
                       .add(SOL_SOCKET, SCM_CREDENTIALS, 42)
                       .add(IPPROTO_IP, IP_TTL, 64)
                       .add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp),
                   true, {}, 0});
  for (Case& c : cases) {
    const msghdr m = c.control.message();
    const ControlData d = ntpserver::parse_control(m);
    EXPECT_EQ(d.stamped, c.stamped) << c.name;
    if (c.stamped) {
      EXPECT_EQ(d.stamp.tv_sec, stamp.tv_sec) << c.name;
      EXPECT_EQ(d.stamp.tv_nsec, stamp.tv_nsec) << c.name;
    }
    EXPECT_EQ(d.local.family, c.local.family) << c.name;
    if (c.local.family != AF_UNSPEC) {
      EXPECT_TRUE(ntpserver::same_address(d.local, c.local)) << c.name;
    }
    EXPECT_EQ(d.ifindex, c.ifindex) << c.name;
  }
}

// What set_reply_source writes is what the kernel reads as the source: the
// address asked, the interface only for a link-local address.
TEST(ControlData, ReplyLeavesFromTheAddressAsked) {
  struct Case {
    const char* name;
    ControlData received;
  };
  ControlData none;
  ControlData ipv4;
  ipv4.local = v4("192.0.2.7");
  ipv4.ifindex = 3;
  ControlData global;
  global.local = v6("2001:db8::7");
  global.ifindex = 4;
  ControlData link;
  link.local = v6("fe80::7", 5);
  link.ifindex = 5;
  for (const Case& c : {Case{"no address", none}, Case{"IPv4", ipv4}, Case{"IPv6", global},
                        Case{"IPv6 link-local", link}}) {
    alignas(cmsghdr) unsigned char buffer[ntpserver::kReplyControlRoom];
    std::memset(buffer, 0xAA, sizeof buffer);
    msghdr m{};
    ntpserver::set_reply_source(m, buffer, c.received);
    if (c.received.local.family == AF_UNSPEC) {
      EXPECT_EQ(m.msg_control, nullptr) << c.name;
      EXPECT_EQ(m.msg_controllen, 0u) << c.name;
      continue;
    }
    ASSERT_EQ(m.msg_control, buffer) << c.name;
    ASSERT_LE(m.msg_controllen, sizeof buffer) << c.name;
    const cmsghdr* h = CMSG_FIRSTHDR(&m);
    ASSERT_NE(h, nullptr) << c.name;
    if (c.received.local.family == AF_INET) {
      ASSERT_EQ(h->cmsg_level, IPPROTO_IP);
      ASSERT_EQ(h->cmsg_type, IP_PKTINFO);
      in_pktinfo p{};
      std::memcpy(&p, CMSG_DATA(h), sizeof p);
      EXPECT_EQ(0, std::memcmp(&p.ipi_spec_dst, c.received.local.bytes, 4)) << c.name;
      EXPECT_EQ(p.ipi_ifindex, 0) << c.name << ": the route picks the interface";
      EXPECT_EQ(p.ipi_addr.s_addr, 0u) << c.name;
    } else {
      ASSERT_EQ(h->cmsg_level, IPPROTO_IPV6);
      ASSERT_EQ(h->cmsg_type, IPV6_PKTINFO);
      in6_pktinfo p{};
      std::memcpy(&p, CMSG_DATA(h), sizeof p);
      EXPECT_EQ(0, std::memcmp(&p.ipi6_addr, c.received.local.bytes, 16)) << c.name;
      EXPECT_EQ(p.ipi6_ifindex, c.received.local.scope) << c.name;
    }
    // Read back, it names the same address.
    const ControlData back = ntpserver::parse_control(m);
    EXPECT_TRUE(ntpserver::same_address(back.local, c.received.local)) << c.name;
  }
}

TEST(ControlData, AddressOfASocketAddress) {
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.9", &in4.sin_addr);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::9", &in6.sin6_addr);
  in6.sin6_scope_id = 2;
  sockaddr_in6 global = in6;
  inet_pton(AF_INET6, "2001:db8::9", &global.sin6_addr);
  EXPECT_TRUE(ntpserver::same_address(ntpserver::address_of(&in4, sizeof in4), v4("198.51.100.9")));
  EXPECT_TRUE(ntpserver::same_address(ntpserver::address_of(&in6, sizeof in6), v6("fe80::9", 2)));
  // A global address has no scope, whatever the socket address carries.
  global.sin6_scope_id = 2;
  EXPECT_TRUE(
      ntpserver::same_address(ntpserver::address_of(&global, sizeof global), v6("2001:db8::9")));
  EXPECT_EQ(ntpserver::address_of(&in4, sizeof in4 - 1).family, AF_UNSPEC);
  EXPECT_EQ(ntpserver::address_of(&in6, sizeof(sockaddr_in)).family, AF_UNSPEC);
  EXPECT_EQ(ntpserver::address_of(nullptr, 0).family, AF_UNSPEC);
  {
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(ntpserver::address_of(&other, sizeof other).family, AF_UNSPEC);
  }
  EXPECT_FALSE(ntpserver::same_address(IpAddress{}, IpAddress{})) << "no address is no match";
  EXPECT_FALSE(ntpserver::same_address(v6("fe80::9", 2), v6("fe80::9", 3)));
}

}  // namespace
