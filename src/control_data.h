// SPDX-License-Identifier: MIT
// The control data that travels with a datagram, read and written in one
// place: what the kernel says of a received one (its arrival stamp, the
// address and interface it came to) and the address a reply leaves from,
// for IPv4 and IPv6 alike. Functions of the message alone: no socket is
// touched here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace ntpserver {

// An IPv4 or IPv6 address, in network order (IPv4 in the first four
// bytes, the rest zero); AF_UNSPEC when there is none.
struct IpAddress {
  sa_family_t family = AF_UNSPEC;
  std::uint8_t bytes[16] = {};
  // IPv6: the interface of a link-local address; 0 otherwise.
  std::uint32_t scope = 0;
};

bool same_address(const IpAddress& a, const IpAddress& b);

// The address of a sockaddr_in or sockaddr_in6 of `length` bytes, and its
// port (network order) into *port when asked; AF_UNSPEC for anything else.
IpAddress address_of(const void* socket_address, socklen_t length,
                     std::uint16_t* port = nullptr);

// What the control data of one received datagram says.
struct ControlData {
  bool stamped = false;
  timespec stamp{};  // the kernel's arrival stamp (SO_TIMESTAMPNS)
  // The local address the datagram came to (IP_PKTINFO's ipi_spec_dst, so a
  // broadcast request names the interface's address; IPV6_PKTINFO's
  // address), which its reply leaves from; AF_UNSPEC when not given.
  IpAddress local;
  int ifindex = 0;  // the interface it came in on; 0 when not given
};

// Room for what parse_control reads: a stamp and either packet-information
// message.
inline constexpr std::size_t kReceiveControlRoom =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(timespec));
// Room for what set_reply_source writes.
inline constexpr std::size_t kReplyControlRoom = CMSG_SPACE(sizeof(in6_pktinfo));

// The control data of `received` (as recvmsg or recvmmsg left it).
ControlData parse_control(const msghdr& received);

// Makes `reply` leave from `received.local` through a packet-information
// message written into `buffer` (aligned for cmsghdr, at least
// kReplyControlRoom bytes); leaves `reply` without control data when there
// is no local address. The interface is left to the route, except for an
// IPv6 link-local address, which only has meaning on the one it came in on.
void set_reply_source(msghdr& reply, unsigned char* buffer, const ControlData& received);

}  // namespace ntpserver
