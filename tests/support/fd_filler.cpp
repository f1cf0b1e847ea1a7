// SPDX-License-Identifier: MIT
#include "fd_filler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ntptest {

FdFiller::FdFiller(int above) {
  const rlim_t wanted = static_cast<rlim_t>(above) + 256;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < wanted) {
    if (lim.rlim_max < wanted) lim.rlim_max = wanted;  // needs root
    lim.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  }
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (fd > above) {
      close(fd);  // the lowest free descriptor is now this one
      break;
    }
    fds_.push_back(fd);
  }
  ok_ = true;
}

FdFiller::~FdFiller() {
  for (const int fd : fds_) close(fd);
}

std::vector<int> socket_fds() {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    char target[64] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) out.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  return out;
}

}  // namespace ntptest
