// SPDX-License-Identifier: MIT
#include "process.h"

#include <dirent.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ntptest {

namespace {

// Entries of a /proc directory other than "." and "..", or -1.
int entries_of(const char* path) {
  int count = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int open_fd_count() {
  const int count = entries_of("/proc/self/fd");
  return count < 0 ? -1 : count - 1;  // less the directory's own descriptor
}

// A joined thread has left pthread_join's view before the kernel has reaped
// it, so for a moment it is still listed: count until the listing has not
// shrunk for 20 ms (at most 2 s).
int thread_count() {
  int count = entries_of("/proc/self/task");
  int steady_ms = 0;
  for (int waited_ms = 0; steady_ms < 20 && waited_ms < 2000; waited_ms += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int now = entries_of("/proc/self/task");
    steady_ms = now < count ? 0 : steady_ms + 2;
    if (now < count) count = now;
  }
  return count;
}

long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      std::sscanf(line + 6, "%ld", &kib);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

bool resident_memory_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  const char* preload = std::getenv("LD_PRELOAD");
  return preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
#endif
}

}  // namespace ntptest
