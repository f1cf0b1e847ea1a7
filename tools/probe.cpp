// SPDX-License-Identifier: MIT
#include "probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "socket_handles.h"

namespace ntpserve {

namespace {

using Clock = std::chrono::steady_clock;

std::string numeric_address(const addrinfo& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  const void* where = a.ai_family == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr);
  inet_ntop(a.ai_family, where, text, sizeof text);
  return text;
}

std::string call_failed(const char* call, int error) {
  const char* name = strerrorname_np(error);
  return std::string(call) + " failed: " + (name != nullptr ? name : "error") + " (" +
         std::to_string(error) + ") - " + std::strerror(error);
}

// One address asked until `deadline`: its result, and on an answer the
// reply with its times in `p`.
AddressResult ask(const addrinfo& a, Clock::time_point deadline, Accept accept, Probe* p) {
  AddressResult r;
  r.address = numeric_address(a);
  const ntpserver::Socket sock(socket(a.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.open()) {
    r.failure = call_failed("socket()", errno);
    return r;
  }
  if (connect(sock.fd(), a.ai_addr, a.ai_addrlen) != 0) {
    r.failure = call_failed("connect", errno);
    return r;
  }
  const ntpserver::NtpTime t1 = clock_now();
  const ntpserver::Packet request = ntpserver::build_request(t1);
  if (send(sock.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    if (errno == ECONNREFUSED) {
      r.kind = AddressResult::Kind::refused;
    } else {
      r.failure = call_failed("send", errno);
    }
    return r;
  }
  r.kind = AddressResult::Kind::silent;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return r;
    pollfd ready{sock.fd(), POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return r;
    std::uint8_t buf[512];
    const ssize_t got = recv(sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // A connected UDP socket hears the ICMP error of its own peer.
      if (errno == ECONNREFUSED) {
        r.kind = AddressResult::Kind::refused;
      } else {
        r.kind = AddressResult::Kind::failed;
        r.failure = call_failed("recv", errno);
      }
      return r;
    }
    if (static_cast<std::size_t>(got) < ntpserver::kPacketSize) {
      if (accept == Accept::own_reply) continue;
      r.kind = AddressResult::Kind::short_reply;
      r.length = static_cast<int>(got);
      return r;
    }
    // A longer reply is read as its first 48 bytes, as the library reads it.
    const std::span<const std::uint8_t> read(buf, ntpserver::kPacketSize);
    if (accept == Accept::own_reply && !ntpserver::answers_request(read, request)) continue;
    p->t1 = t1;
    p->t4 = clock_now();
    std::copy_n(buf, ntpserver::kPacketSize, p->reply.begin());
    r.kind = AddressResult::Kind::answered;
    return r;
  }
}

}  // namespace

ntpserver::NtpTime clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntpserver::ntp_from_timespec(ts);
}

Probe probe(const std::string& host, int port, std::chrono::milliseconds wait, Accept accept) {
  Probe p;
  const ntpserver::Addresses found = ntpserver::resolve_datagrams(host.c_str(), port);
  if (found == nullptr) return p;
  p.resolved = true;
  const auto deadline = Clock::now() + wait;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    p.tried.push_back(ask(*a, deadline, accept, &p));
    switch (p.tried.back().kind) {
      case AddressResult::Kind::answered:
        p.outcome = Probe::Outcome::answered;
        return p;
      case AddressResult::Kind::silent:
        p.outcome = Probe::Outcome::silent;
        return p;
      case AddressResult::Kind::short_reply:
        return p;
      case AddressResult::Kind::refused:
      case AddressResult::Kind::failed:
        break;  // the next address, if there is one
    }
  }
  const bool all_refused = std::all_of(p.tried.begin(), p.tried.end(), [](const AddressResult& r) {
    return r.kind == AddressResult::Kind::refused;
  });
  p.outcome = all_refused ? Probe::Outcome::refused : Probe::Outcome::failed;
  return p;
}

}  // namespace ntpserve
