// SPDX-License-Identifier: MIT
// What this process holds right now, for tests that check that nothing is
// left behind: descriptors, threads and resident memory.
#pragma once

namespace ntptest {

// Number of open descriptors of this process (entries of /proc/self/fd).
int open_fd_count();

// Number of threads of this process (entries of /proc/self/task), once a
// thread just joined has left the listing.
int thread_count();

// Resident memory of this process in KiB (VmRSS of /proc/self/status), or -1.
long resident_kib();

// False under a sanitizer or valgrind, whose own bookkeeping (quarantined
// blocks, shadow memory, thread histories) grows resident memory with every
// allocation and thread, so that only their leak checkers can judge.
bool resident_memory_is_meaningful();

}  // namespace ntptest
