// Loopback helpers for the tests: UDP sockets with time-outs and free ports.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ntptest {

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port();

// A UDP port that was free a moment ago on every IPv4 and every IPv6
// address, for a server that serves both; where the host has no IPv6, one
// free on IPv4.
int free_udp_port_both();

// An IPv4 or IPv6 UDP socket, closed on destruction.
class UdpSocket {
 public:
  explicit UdpSocket(int family = AF_INET);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  void bind_to(const std::string& address, int port);  // port 0: any
  void connect_to(const std::string& address, int port);
  int local_port() const;
  // Sends to address:port (or to the connected peer when address is empty).
  bool send_to(const std::string& address, int port, const void* data, std::size_t length);
  bool send(const void* data, std::size_t length);
  // Waits up to timeout_ms for one datagram; returns its length or -1.
  int receive(void* buffer, std::size_t capacity, int timeout_ms,
              sockaddr_storage* from = nullptr);

 private:
  int fd_ = -1;
  int family_ = AF_INET;
};

// A UDP port on 127.0.0.1 where every datagram is refused (ICMP port
// unreachable) for as long as this object lives. A merely free port will
// do only by luck: the kernel may give it to any socket that connects
// meanwhile, the library's own query socket included, which then talks
// to itself and waits for an answer that never comes. Here a socket holds
// the port, connected to a peer that never sends, so it takes nothing.
class RefusedPort {
 public:
  RefusedPort();
  int port() const { return port_; }

 private:
  UdpSocket holder_;
  int port_ = 0;
};

// A 48-byte client request (mode 3, given version) carrying `transmit`.
std::array<std::uint8_t, 48> client_request(std::uint64_t transmit, int version = 4);

// Sends one request to 127.0.0.1:port and waits for the reply.
// Returns the reply's length (-1 on time-out) and fills `reply`.
int exchange(int port, const std::uint8_t* request, std::size_t length,
             std::array<std::uint8_t, 48>* reply, int timeout_ms = 1000);

}  // namespace ntptest
