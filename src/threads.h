// SPDX-License-Identifier: MIT
// The library's background threads: how they start and are joined, and
// how a stop wakes them.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace ntpserver {

// A joinable thread with no destructor of its own: a host that exits with the
// server still running simply ends, instead of aborting in a std::thread
// destructor. Started and joined on the caller's thread only. Library
// threads start with every signal blocked, so a host's handlers never run on
// them and never interrupt their waits.
// Each thread names itself (`name`, at most 15 characters, a literal) as it
// begins, so that ps -L and top -H tell the library's threads apart.
struct ThreadHandle {
  pthread_t id{};
  bool started = false;
  void* (*entry)(void*) = nullptr;  // for the new thread: set before it starts
  const char* name = nullptr;
};
bool start_thread(ThreadHandle& thread, void* (*entry)(void*), const char* name);
void join_thread(ThreadHandle& thread);

// Wakes the background threads as soon as the stop flag is set, so a stop
// does not wait for a whole 250 ms tick. Only ever a shortcut: both threads
// also re-test the flag at least every 250 ms.
// Never destroyed (it lives in static storage), so a host that exits with
// the threads still running does not pull it from under them.
extern std::mutex g_stop_mutex;
std::condition_variable& stop_cv();

}  // namespace ntpserver
