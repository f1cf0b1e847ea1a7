// SPDX-License-Identifier: MIT
#include "threads.h"

#include <signal.h>

#include <new>

namespace ntpserver {

namespace {

// The handle lives in static storage until the thread is joined; its entry
// and name were written before pthread_create, which orders them before
// this read.
void* named_entry(void* handle) {
  const ThreadHandle& thread = *static_cast<const ThreadHandle*>(handle);
  // On itself, the name goes through prctl, with no /proc to open.
  pthread_setname_np(pthread_self(), thread.name);
  return thread.entry(nullptr);
}

}  // namespace

bool start_thread(ThreadHandle& thread, void* (*entry)(void*), const char* name) {
  thread.entry = entry;
  thread.name = name;
  // The new thread inherits the mask in force at its creation.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread.started = pthread_create(&thread.id, nullptr, named_entry, &thread) == 0;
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
