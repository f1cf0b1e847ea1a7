// SPDX-License-Identifier: MIT
// What the bench probes share: 64-bit NTP timestamps held as plain fixed
// point, and the receive of one kernel-stamped reply.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "control_data.h"
#include "packet.h"  // wire layout and big-endian helpers, header-only

namespace bench {

inline constexpr std::size_t kReceiveRoom = 64;  // room to notice a reply longer than 48 bytes
inline constexpr double kUnitsPerSec = 4294967296.0;  // one unit of a 64-bit NTP timestamp is 2^-32 s

// A 64-bit NTP timestamp (32 bits of seconds, 32 of fraction) taken modulo
// 2^64, that is with the era dropped. The difference of two of them, read as
// a signed number, is exact for any two times less than 68 years apart: this
// is how the era of T2 and T3 is resolved near T1 without a single double.
using Fixed = std::uint64_t;

inline Fixed fixed_from_timespec(const timespec& ts) {
  const ntpserver::NtpTime t =
      ntpserver::ntp_from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
  return (t.sec << 32) | t.frac;
}

inline Fixed fixed_from_wire(const std::uint8_t* p) {
  return (Fixed{ntpserver::load_be32(p)} << 32) | ntpserver::load_be32(p + 4);
}

inline void fixed_to_wire(std::uint8_t* p, Fixed t) {
  ntpserver::store_be32(p, static_cast<std::uint32_t>(t >> 32));
  ntpserver::store_be32(p + 4, static_cast<std::uint32_t>(t));
}

inline timespec now_real() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// What one receive brought: the bytes, their length and T4.
struct Received {
  std::uint8_t data[kReceiveRoom];
  ssize_t length = -1;
  bool truncated = false;
  bool kernel_stamp = false;
  Fixed t4 = 0;
};

// One datagram from `fd` without waiting, with the kernel's receive stamp
// (SO_TIMESTAMPNS) as T4, else a reading taken as the receive returned.
inline Received receive_one(int fd) {
  Received r;
  iovec iov{r.data, sizeof r.data};
  alignas(cmsghdr) unsigned char control[ntpserver::kReceiveControlRoom];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  r.length = recvmsg(fd, &msg, MSG_DONTWAIT);
  const timespec after = now_real();  // the fallback T4, read before anything else
  if (r.length < 0) return r;
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  const ntpserver::ControlData data = ntpserver::parse_control(msg);
  r.kernel_stamp = data.stamped;
  r.t4 = fixed_from_timespec(data.stamped ? data.stamp : after);
  return r;
}

}  // namespace bench
