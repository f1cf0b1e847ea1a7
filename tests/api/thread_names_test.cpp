// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <gtest/gtest.h>
#include <ntpserver.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "net.h"
#include "responder.h"

namespace {

// The name of each thread of this process, by thread id, as ps -L and
// top -H read it.
std::map<std::string, std::string> thread_names() {
  std::map<std::string, std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names[e->d_name] = name;
  }
  closedir(dir);
  return names;
}

// The names of the threads that are not in `before`, once they are
// `expected` (a thread names itself as it begins, and its entry goes a
// moment after its join), or as they are after 1 s.
std::multiset<std::string> new_names(const std::map<std::string, std::string>& before,
                                     const std::multiset<std::string>& expected);

// The names of the threads that are not in `before`.
std::multiset<std::string> new_names(const std::map<std::string, std::string>& before) {
  std::multiset<std::string> added;
  for (const auto& [id, name] : thread_names()) {
    if (before.count(id) == 0) added.insert(name);
  }
  return added;
}

std::multiset<std::string> new_names(const std::map<std::string, std::string>& before,
                                     const std::multiset<std::string>& expected) {
  std::multiset<std::string> added = new_names(before);
  for (int i = 0; i < 200 && added != expected; ++i) {
    usleep(5000);
    added = new_names(before);
  }
  return added;
}

// The library's threads name themselves: the server thread always, the
// sync thread when an upstream is set at the start; both go at the stop.
TEST(ThreadNames, ServerAndSyncThreadsAreNamed) {
  ntptest::Responder upstream;
  for (const bool with_upstream : {false, true}) {
    SCOPED_TRACE(with_upstream ? "with an upstream" : "without one");
    ASSERT_EQ(ntp_set_upstream(with_upstream ? "127.0.0.1" : nullptr, upstream.port(), 16), 0);
    const auto before = thread_names();
    ASSERT_EQ(ntp_start(ntptest::free_udp_port()), 0) << ntp_last_error();
    const std::multiset<std::string> expected =
        with_upstream ? std::multiset<std::string>{"ntp-server", "ntp-sync"}
                      : std::multiset<std::string>{"ntp-server"};
    EXPECT_EQ(new_names(before, expected), expected);
    ASSERT_EQ(ntp_stop(), 0);
    EXPECT_EQ(new_names(before, {}), std::multiset<std::string>{});
  }
}

}  // namespace
