// SPDX-License-Identifier: MIT
#include "net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ntptest {

namespace {

sockaddr_storage make_address(int family, const std::string& address, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
      throw std::runtime_error("bad IPv6 address " + address);
    }
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
      throw std::runtime_error("bad IPv4 address " + address);
    }
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

}  // namespace

int free_udp_port() {
  UdpSocket s;
  s.bind_to("127.0.0.1", 0);
  return s.local_port();
}

int free_udp_port_both() {
  for (int tries = 0;; ++tries) {
    UdpSocket v4;
    v4.bind_to("0.0.0.0", 0);
    const int port = v4.local_port();
    const int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) return port;  // no IPv6 here
    const int on = 1;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const bool free = bind(v6, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    close(v6);
    if (free || tries == 100) return port;
  }
}

RefusedPort::RefusedPort(int family, int port) : holder_(family) {
  // ::1 rather than the IPv6 wildcard, which would hold the IPv4 port too.
  holder_.bind_to(family == AF_INET6 ? "::1" : "0.0.0.0", port);
  // discard: nothing there ever sends to us
  holder_.connect_to(family == AF_INET6 ? "::1" : "127.0.0.1", 9);
  port_ = holder_.local_port();
}

RefusedPort::RefusedPort(const std::string& address, int port)
    : holder_(address.find(':') != std::string::npos ? AF_INET6 : AF_INET) {
  const bool v6 = address.find(':') != std::string::npos;
  holder_.bind_to(address, port);
  holder_.connect_to(v6 ? "::1" : "127.0.0.1", 9);
  port_ = holder_.local_port();
}

long long refused_datagrams(int family) {
  // Lines "Udp: InDatagrams NoPorts ..." then "Udp: 12 3 ..." for IPv4, and
  // "Udp6NoPorts 3" for IPv6.
  std::ifstream in(family == AF_INET6 ? "/proc/net/snmp6" : "/proc/net/snmp");
  std::string line, names;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, word;
    words >> first;
    if (family == AF_INET6) {
      if (first == "Udp6NoPorts" && words >> word) return std::stoll(word);
      continue;
    }
    if (first != "Udp:") continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream keys(names);
    keys >> word;  // "Udp:"
    while (keys >> word) {
      std::string value;
      if (!(words >> value)) break;
      if (word == "NoPorts") return std::stoll(value);
    }
  }
  throw std::runtime_error("no UDP NoPorts counter in /proc/net");
}

UdpSocket::UdpSocket(int family) : family_(family) {
  fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

void UdpSocket::bind_to(const std::string& address, int port) {
  socklen_t len = 0;
  const sockaddr_storage ss = make_address(family_, address, port, &len);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("bind failed: " + std::string(std::strerror(errno)));
  }
}

void UdpSocket::connect_to(const std::string& address, int port) {
  socklen_t len = 0;
  const sockaddr_storage ss = make_address(family_, address, port, &len);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
}

int UdpSocket::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool UdpSocket::send_to(const std::string& address, int port, const void* data,
                        std::size_t length) {
  if (address.empty()) return send(data, length);
  socklen_t len = 0;
  const sockaddr_storage ss = make_address(family_, address, port, &len);
  return sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(length);
}

bool UdpSocket::send(const void* data, std::size_t length) {
  return ::send(fd_, data, length, 0) == static_cast<ssize_t>(length);
}

int UdpSocket::receive(void* buffer, std::size_t capacity, int timeout_ms,
                       sockaddr_storage* from) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t got = recvfrom(fd_, buffer, capacity, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  if (from != nullptr) *from = ss;
  return static_cast<int>(got);
}

void UdpSocket::stamp_arrivals() {
  const int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw std::runtime_error("SO_TIMESTAMPNS failed: " + std::string(std::strerror(errno)));
  }
}

int UdpSocket::receive_stamped(void* buffer, std::size_t capacity, int timeout_ms,
                               timespec* arrived) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  iovec iov{buffer, capacity};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd_, &m, MSG_DONTWAIT);
  if (got < 0) return -1;
  const cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
    throw std::runtime_error("a datagram without the kernel's arrival stamp");
  }
  std::memcpy(arrived, CMSG_DATA(c), sizeof *arrived);
  return static_cast<int>(got);
}

std::uint64_t ntp_stamp(const timespec& ts) {
  const auto sec = static_cast<std::uint64_t>(ts.tv_sec) + 2'208'988'800u;
  return sec << 32 | (static_cast<std::uint64_t>(ts.tv_nsec) << 32) / 1'000'000'000;
}

std::array<std::uint8_t, 48> client_request(std::uint64_t transmit, int version) {
  std::array<std::uint8_t, 48> r{};
  r[0] = static_cast<std::uint8_t>((version & 7) << 3 | 3);
  for (int i = 0; i < 8; ++i) r[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
  return r;
}

int exchange(int port, const std::uint8_t* request, std::size_t length,
             std::array<std::uint8_t, 48>* reply, int timeout_ms) {
  UdpSocket s;
  s.connect_to("127.0.0.1", port);
  if (!s.send(request, length)) return -1;
  return s.receive(reply->data(), reply->size(), timeout_ms);
}

TimedExchange timed_exchange(int port, int timeout_ms) {
  TimedExchange x;
  UdpSocket s;
  s.stamp_arrivals();
  s.connect_to("127.0.0.1", port);
  clock_gettime(CLOCK_REALTIME, &x.sent);
  const auto request = client_request(ntp_stamp(x.sent));
  if (!s.send(request.data(), request.size())) return x;
  x.length = s.receive_stamped(x.reply.data(), x.reply.size(), timeout_ms, &x.arrived);
  return x;
}

}  // namespace ntptest
