// SPDX-License-Identifier: MIT
#include "forged.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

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
