// SPDX-License-Identifier: MIT
#include "service.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ntpserve {

namespace {

// The kernel's description of descriptor `fd`, if it is a socket.
std::optional<SocketFacts> socket_facts(int fd) {
  SocketFacts f;
  socklen_t len = sizeof f.domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &f.domain, &len) != 0) return std::nullopt;
  len = sizeof f.type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &f.type, &len);
  len = sizeof f.protocol;
  getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &f.protocol, &len);
  if (f.domain == AF_INET || f.domain == AF_INET6) {
    sockaddr_storage self{};
    len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
      // Both families keep the port at the same place.
      f.port = ntohs(reinterpret_cast<const sockaddr_in*>(&self)->sin_port);
    }
  }
  return f;
}

std::vector<int> own_descriptors() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return fds;
  }
  // No /proc: every number a descriptor can have now.
  rlimit limit{};
  const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 1024;
  for (rlim_t fd = 0; fd < most && fd < (rlim_t{1} << 20); ++fd) fds.push_back(static_cast<int>(fd));
  return fds;
}

}  // namespace

std::vector<SocketFacts> own_sockets() {
  std::vector<SocketFacts> sockets;
  for (const int fd : own_descriptors()) {
    if (const auto f = socket_facts(fd)) sockets.push_back(*f);
  }
  return sockets;
}

std::string errno_text(int error) {
  const char* name = strerrorname_np(error);
  return std::string(name != nullptr ? name : "error") + " (" + std::to_string(error) + ") - " +
         std::strerror(error);
}

int netlink_socket_error() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

Notifier::Notifier() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  named_ = value;
  address_ = notify_address(value);
  if (!address_) return;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) open_error_ = errno;
}

Notifier::~Notifier() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> Notifier::send(const std::string& message) {
  if (named_.empty()) return std::nullopt;
  std::string why;
  if (!address_) {
    why = "it names no socket (an absolute path, or @ and an abstract name)";
  } else if (fd_ < 0) {
    why = "socket() failed: " + errno_text(open_error_);
  } else if (sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_->address),
                    address_->length) == static_cast<ssize_t>(message.size())) {
    return std::nullopt;
  } else {
    why = errno_text(errno);
  }
  if (complained_.exchange(true)) return std::nullopt;
  return "cannot notify systemd at NOTIFY_SOCKET=" + named_ + ": " + why;
}

}  // namespace ntpserve
