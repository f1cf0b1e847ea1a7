// SPDX-License-Identifier: MIT
// ntpserve's look at itself and its word to systemd: the sockets this
// process holds, whether it could open a netlink socket, and the
// notifications of the sd_notify protocol.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "service_status.h"

namespace ntpserve {

// Every socket descriptor of this process, each described by the kernel
// itself (SO_DOMAIN, SO_TYPE, SO_PROTOCOL and its bound port). The
// descriptors come from /proc/self/fd, or where that cannot be read from
// every number below the descriptor limit.
std::vector<SocketFacts> own_sockets();

// An error number as "NAME (NUMBER) - text": "EPIPE (32) - Broken pipe".
std::string errno_text(int error);

// 0 when this process can open a netlink route socket now, else the error.
int netlink_socket_error();

// The datagrams of the sd_notify protocol to the socket that NOTIFY_SOCKET
// names ("READY=1", "STATUS=...", "STOPPING=1"), as systemd reads them from
// a service of Type=notify. Without NOTIFY_SOCKET it sends nothing.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // From any thread. The first notification that cannot go returns why,
  // for the caller to say; the later ones fail without a word.
  std::optional<std::string> send(const std::string& message);

 private:
  std::optional<NotifyAddress> address_;
  std::string named_;  // the variable's value, for the message
  int fd_ = -1;
  int open_error_ = 0;
  std::atomic<bool> complained_{false};
};

}  // namespace ntpserve
