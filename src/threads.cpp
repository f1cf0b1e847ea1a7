// SPDX-License-Identifier: MIT
#include "threads.h"

#include <signal.h>

#include <new>

namespace ntpserver {

bool start_thread(ThreadHandle& thread, void* (*entry)(void*)) {
  // The new thread inherits the mask in force at its creation.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread.started = pthread_create(&thread.id, nullptr, entry, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread.started;
}

void join_thread(ThreadHandle& thread) {
  if (!thread.started) return;
  pthread_join(thread.id, nullptr);
  thread.started = false;
}

std::mutex g_stop_mutex;
std::condition_variable& stop_cv() {
  alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
  static auto* const cv = new (storage) std::condition_variable;
  return *cv;
}

}  // namespace ntpserver
