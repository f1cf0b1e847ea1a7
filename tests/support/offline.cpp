// SPDX-License-Identifier: MIT
#include "offline.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ntptest {

bool enter_private_network() { return unshare(CLONE_NEWNET) == 0; }

bool enter_private_loopback() {
  if (!enter_private_network()) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  close(fd);
  return up;
}

}  // namespace ntptest
