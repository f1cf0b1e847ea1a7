// SPDX-License-Identifier: MIT
#include "control_data.h"

#include <cstring>

namespace ntpserver {

namespace {

constexpr std::size_t size_of(sa_family_t family) { return family == AF_INET6 ? 16 : 4; }

bool link_local(const IpAddress& a) {
  return a.family == AF_INET6 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

IpAddress make_address(sa_family_t family, const void* bytes) {
  IpAddress a;
  a.family = family;
  std::memcpy(a.bytes, bytes, size_of(family));
  return a;
}

// The data of control message `c` (`size` bytes of it) into *out, if it
// holds one whole.
template <typename T>
bool read_data(const cmsghdr* c, std::size_t size, T* out) {
  if (size < sizeof(T)) return false;
  std::memcpy(out, CMSG_DATA(c), sizeof(T));
  return true;
}

// `value` as the one control message of `m`, in `buffer`.
template <typename T>
void write_data(msghdr& m, unsigned char* buffer, int level, int type, const T& value) {
  static_assert(CMSG_SPACE(sizeof(T)) <= kReplyControlRoom);
  std::memset(buffer, 0, CMSG_SPACE(sizeof(T)));
  cmsghdr header{};
  header.cmsg_level = level;
  header.cmsg_type = type;
  header.cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(buffer, &header, sizeof header);
  std::memcpy(buffer + CMSG_LEN(0), &value, sizeof(T));
  m.msg_control = buffer;
  m.msg_controllen = CMSG_SPACE(sizeof(T));
}

}  // namespace

bool same_address(const IpAddress& a, const IpAddress& b) {
  return a.family == b.family && a.family != AF_UNSPEC &&
         std::memcmp(a.bytes, b.bytes, size_of(a.family)) == 0 && a.scope == b.scope;
}

IpAddress address_of(const void* socket_address, socklen_t length, std::uint16_t* port) {
  IpAddress a;
  if (socket_address == nullptr || length < sizeof(sa_family_t)) return a;
  sa_family_t family = AF_UNSPEC;
  std::memcpy(&family, socket_address, sizeof family);
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, socket_address, sizeof in);
    a = make_address(AF_INET, &in.sin_addr);
    if (port != nullptr) *port = in.sin_port;
  } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in{};
    std::memcpy(&in, socket_address, sizeof in);
    a = make_address(AF_INET6, &in.sin6_addr);
    if (link_local(a)) a.scope = in.sin6_scope_id;
    if (port != nullptr) *port = in.sin6_port;
  }
  return a;
}

ControlData parse_control(const msghdr& received) {
  ControlData d;
  // CMSG_NXTHDR takes a non-const header; the walk reads only.
  msghdr m = received;
  if (m.msg_control == nullptr) return d;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_len < CMSG_LEN(0)) break;
    const std::size_t size = c->cmsg_len - CMSG_LEN(0);
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      d.stamped = read_data(c, size, &d.stamp) || d.stamped;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      if (!read_data(c, size, &info)) continue;
      d.local = make_address(AF_INET, &info.ipi_spec_dst);
      d.ifindex = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      if (!read_data(c, size, &info)) continue;
      d.local = make_address(AF_INET6, &info.ipi6_addr);
      d.ifindex = static_cast<int>(info.ipi6_ifindex);
      if (link_local(d.local)) d.local.scope = info.ipi6_ifindex;
    }
  }
  return d;
}

void set_reply_source(msghdr& reply, unsigned char* buffer, const ControlData& received) {
  reply.msg_control = nullptr;
  reply.msg_controllen = 0;
  if (received.local.family == AF_INET) {
    in_pktinfo source{};
    std::memcpy(&source.ipi_spec_dst, received.local.bytes, 4);
    write_data(reply, buffer, IPPROTO_IP, IP_PKTINFO, source);
  } else if (received.local.family == AF_INET6) {
    in6_pktinfo source{};
    std::memcpy(&source.ipi6_addr, received.local.bytes, 16);
    source.ipi6_ifindex = received.local.scope;
    write_data(reply, buffer, IPPROTO_IPV6, IPV6_PKTINFO, source);
  }
}

}  // namespace ntpserver
