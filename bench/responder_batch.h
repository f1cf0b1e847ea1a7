// SPDX-License-Identifier: MIT
// What both bench responders take requests with: a socket on 127.0.0.1, and
// a batch of slots filled by one recvmmsg. Header only, with nothing of the
// library's server: the responders are what the server is measured against.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "cli.h"
#include "packet.h"  // wire layout, header only

namespace bench {

inline constexpr unsigned kBatch = 64;
inline constexpr std::size_t kPacket = ntpserver::kPacketSize;
inline constexpr int kSocketBuffer = 4 << 20;  // the room the library's server asks for

struct Slot {
  std::uint8_t request[kPacket];
  std::uint8_t reply[kPacket];
  sockaddr_in peer;
  iovec request_iov;
  iovec reply_iov;
};

// Slots with `Control` bytes of room each for a datagram's control data
// (none when 0), and the receive headers that point into them.
template <std::size_t Control = 0>
struct Batch {
  static_assert(Control % alignof(cmsghdr) == 0, "each slot's control data starts aligned");
  Slot slots[kBatch];
  mmsghdr in[kBatch];
  alignas(cmsghdr) unsigned char control[kBatch][Control == 0 ? 1 : Control];

  Batch() {
    for (Slot& s : slots) {
      s.request_iov = {s.request, kPacket};
      s.reply_iov = {s.reply, kPacket};
    }
  }

  // Waits for at least one datagram and takes what is queued, up to a
  // batch: how many (or -1).
  int receive(int fd) {
    for (unsigned i = 0; i < kBatch; ++i) {
      std::memset(&in[i], 0, sizeof in[i]);
      in[i].msg_hdr.msg_name = &slots[i].peer;
      in[i].msg_hdr.msg_namelen = sizeof slots[i].peer;
      in[i].msg_hdr.msg_iov = &slots[i].request_iov;
      in[i].msg_hdr.msg_iovlen = 1;
      if (Control != 0) {
        in[i].msg_hdr.msg_control = control[i];
        in[i].msg_hdr.msg_controllen = Control;
      }
    }
    return recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
  }

  // Whether datagram i of the last receive is a client's whole request.
  bool is_request(int i) const {
    return in[i].msg_len >= kPacket &&
           ntpserver::packet_mode(slots[i].request[0]) == ntpserver::kModeClient;
  }
};

// The port a responder's first argument names, or 0.
inline int port_arg(const char* arg) {
  double port = 0;
  return parse_double(arg, 1, 65535, &port) ? static_cast<int>(port) : 0;
}

struct SocketOption {
  int level;
  int name;
  int value = 1;
};

// A UDP socket bound to 127.0.0.1:port, with kSocketBuffer of receive room
// and `options`, all set before any datagram can arrive; -1 when it cannot
// be had (errno says why).
inline int bind_loopback(int port, std::initializer_list<SocketOption> options = {}) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  for (const SocketOption& o : options) setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A CLOCK_REALTIME reading as a wire timestamp.
inline void put_time(std::uint8_t* p, const timespec& ts) {
  ntpserver::write_timestamp(p, ntpserver::ntp_from_timespec(ts));
}

}  // namespace bench
