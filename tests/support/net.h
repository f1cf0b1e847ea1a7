// SPDX-License-Identifier: MIT
// Loopback helpers for the tests: UDP sockets with time-outs and free ports.
#pragma once

#include <netinet/in.h>
#include <time.h>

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
  // From now on the kernel stamps each datagram's arrival (SO_TIMESTAMPNS).
  void stamp_arrivals();
  // As receive, and `arrived` is the kernel's stamp of the datagram's
  // arrival, on the system's real-time clock: a client descheduled between
  // the arrival and its read adds nothing to the round trip it measures.
  // Throws when a datagram comes without the stamp (stamp_arrivals first).
  int receive_stamped(void* buffer, std::size_t capacity, int timeout_ms, timespec* arrived);

 private:
  int fd_ = -1;
  int family_ = AF_INET;
};

// A UDP port on 127.0.0.1 (or ::1) where every datagram is refused (ICMP
// port unreachable) for as long as this object lives: any free port, or
// `port`. A merely free port will
// do only by luck: the kernel may give it to any socket that connects
// meanwhile, the library's own query socket included, which then talks
// to itself and waits for an answer that never comes. Here a socket holds
// the port, connected to a peer that never sends, so it takes nothing.
class RefusedPort {
 public:
  explicit RefusedPort(int family = AF_INET, int port = 0);
  // On `address` alone (numeric, of either family).
  RefusedPort(const std::string& address, int port);
  int port() const { return port_; }

 private:
  UdpSocket holder_;
  int port_ = 0;
};

// How many UDP datagrams of `family` this network namespace has refused
// so far for want of a socket to take them (its NoPorts counter): the
// requests that reached a RefusedPort, each answered with an ICMP error.
long long refused_datagrams(int family);

// The real-time clock reading `ts` as a 64-bit NTP timestamp (seconds of
// the era in the upper half).
std::uint64_t ntp_stamp(const timespec& ts);

// A 48-byte client request (mode 3, given version) carrying `transmit`.
std::array<std::uint8_t, 48> client_request(std::uint64_t transmit, int version = 4);

// Sends one request to 127.0.0.1:port and waits for the reply.
// Returns the reply's length (-1 on time-out) and fills `reply`.
int exchange(int port, const std::uint8_t* request, std::size_t length,
             std::array<std::uint8_t, 48>* reply, int timeout_ms = 1000);
// One request to 127.0.0.1:port as an NTP client makes it, and its reply,
// both stamped on the system's real-time clock: `sent` read right before
// the send (the request carries it as its transmit time), `arrived` the
// kernel's stamp of the reply's arrival. What is left of the client's own
// uncertainty is in the round trip between them.
struct TimedExchange {
  int length = -1;  // the reply's; -1 when none came in time
  std::array<std::uint8_t, 48> reply{};
  timespec sent{};
  timespec arrived{};
};
TimedExchange timed_exchange(int port, int timeout_ms = 1000);

}  // namespace ntptest
