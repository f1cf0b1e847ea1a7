// SPDX-License-Identifier: MIT
#include "hosts_file.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

namespace ntptest {

bool use_hosts_file(const std::string& lines) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char path[] = "/tmp/ntptest-hosts-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  close(fd);
  // The mount holds the file; its name is not needed once it is bound.
  const bool bound = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  return bound;
}

}  // namespace ntptest
