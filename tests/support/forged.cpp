// SPDX-License-Identifier: MIT
#include "forged.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ntptest {

ForgedRequest forged_request(std::uint32_t from, std::uint32_t to, int port) {
  ForgedRequest p{};
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(static_cast<std::uint16_t>(p.size()));
  ip.saddr = htonl(from);
  ip.daddr = htonl(to);
  udphdr udp{};
  udp.source = htons(static_cast<std::uint16_t>(40000 + (from & 0xFF)));
  udp.dest = htons(static_cast<std::uint16_t>(port));
  udp.len = htons(8 + 48);
  std::memcpy(p.data(), &ip, sizeof ip);
  std::memcpy(p.data() + 20, &udp, sizeof udp);
  p[28] = 0x23;
  return p;
}

bool send_forged(int raw, const ForgedRequest& p) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr.s_addr, p.data() + 16, 4);
  return sendto(raw, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(p.size());
}

namespace {

// The ones' complement sum of `n` bytes, added to `sum`.
std::uint32_t add_sum(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

Forger::Forger()
    : raw4_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)),
      // IPPROTO_RAW: the IPv6 header comes with the packet.
      raw6_(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}

Forger::~Forger() {
  if (raw4_ >= 0) close(raw4_);
  if (raw6_ >= 0) close(raw6_);
}

bool Forger::send(const std::string& from, const std::string& to, int port) {
  in_addr from4{}, to4{};
  if (inet_pton(AF_INET, from.c_str(), &from4) == 1 && inet_pton(AF_INET, to.c_str(), &to4) == 1) {
    return send_forged(raw4_, forged_request(ntohl(from4.s_addr), ntohl(to4.s_addr), port));
  }
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  std::array<std::uint8_t, 40 + 8 + 48> p{};
  if (inet_pton(AF_INET6, from.c_str(), p.data() + 8) != 1 ||
      inet_pton(AF_INET6, to.c_str(), &dst.sin6_addr) != 1) {
    return false;
  }
  std::memcpy(p.data() + 24, &dst.sin6_addr, 16);
  p[0] = 0x60;
  p[5] = 8 + 48;  // payload length
  p[6] = IPPROTO_UDP;
  p[7] = 64;  // hop limit
  std::uint8_t* udp = p.data() + 40;
  const auto source = static_cast<std::uint16_t>(40000 + p[8 + 15]);
  udp[0] = static_cast<std::uint8_t>(source >> 8);
  udp[1] = static_cast<std::uint8_t>(source);
  udp[2] = static_cast<std::uint8_t>(port >> 8);
  udp[3] = static_cast<std::uint8_t>(port);
  udp[5] = 8 + 48;
  udp[8] = 0x23;
  const std::uint8_t pseudo[8] = {0, 0, 0, 8 + 48, 0, 0, 0, IPPROTO_UDP};
  std::uint32_t sum = add_sum(add_sum(add_sum(0, p.data() + 8, 32), pseudo, 8), udp, 8 + 48);
  auto check = static_cast<std::uint16_t>(~sum);
  if (check == 0) check = 0xFFFF;
  udp[6] = static_cast<std::uint8_t>(check >> 8);
  udp[7] = static_cast<std::uint8_t>(check);
  return sendto(raw6_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(p.size());
}

bool make_unanswering_link(bool slow_resolution) {
  if (std::system("ip link set lo up && ip link add ntpt0 type veth peer name ntpt1 && "
                  "ip addr add 10.77.0.1/24 dev ntpt0 && ip link set ntpt0 up && "
                  "ip link set ntpt1 up") != 0) {
    return false;
  }
  return !slow_resolution ||
         std::system("echo 10000 > /proc/sys/net/ipv4/neigh/ntpt0/retrans_time_ms") == 0;
}

}  // namespace ntptest
