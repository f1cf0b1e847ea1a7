// SPDX-License-Identifier: MIT
// Pushes this process's next free descriptor number above a threshold, for
// code that must work with any descriptor the system hands out.
#pragma once

#include <vector>

namespace ntptest {

class FdFiller {
 public:
  // Raises the soft RLIMIT_NOFILE (and, as root, the hard one) if needed,
  // then occupies every free descriptor below `above` with /dev/null.
  // ok() is false when the limit could not be raised far enough.
  explicit FdFiller(int above);
  ~FdFiller();
  FdFiller(const FdFiller&) = delete;
  FdFiller& operator=(const FdFiller&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
};

// Descriptor numbers of this process that refer to sockets.
std::vector<int> socket_fds();

}  // namespace ntptest
