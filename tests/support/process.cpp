#include "process.h"

#include <dirent.h>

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

int thread_count() { return entries_of("/proc/self/task"); }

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
