#include "ntp.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ntpserver.h"

namespace ntpserver {

std::atomic<int> g_running{0};
std::atomic<int> g_stop{0};
std::atomic<int> g_sock{-1};
std::atomic<int> g_port{0};
ThreadHandle g_thread;
std::atomic<std::uint32_t> g_requests{0};
std::atomic<std::uint32_t> g_replies{0};
std::atomic<std::uint64_t> g_start_sec{0};
std::atomic<std::uint64_t> g_start_frac{0};

std::mutex g_up_mutex;
char g_up_host[kTextSize] = {};
namespace {
std::uint64_t g_up_generation = 0;  // under g_up_mutex
}  // namespace
std::atomic<int> g_up_port{123};
std::atomic<int> g_sync_interval{64};

std::atomic<int> g_synced{0};
std::atomic<std::int64_t> g_offset_frac{0};
std::atomic<std::int64_t> g_up_delay_frac{0};
std::atomic<int> g_up_stratum{0};
std::atomic<std::uint32_t> g_up_refid{0};
std::atomic<int> g_up_leap{0};
std::atomic<std::uint32_t> g_up_root_delay{0};
std::atomic<std::uint32_t> g_up_root_disp{0};
std::atomic<int> g_up_precision{0};
std::atomic<std::uint64_t> g_last_sync_sec{0};
std::atomic<std::uint64_t> g_last_sync_frac{0};
ThreadHandle g_sync_thread;
std::atomic<pid_t> g_owner_pid{0};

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

namespace {
std::mutex g_error_mutex;
char g_last_error[kTextSize] = {};
}  // namespace

Upstream up_copy() {
  Upstream up;
  std::lock_guard lock(g_up_mutex);
  std::memcpy(up.host, g_up_host, kTextSize);
  up.port = g_up_port.load();
  up.generation = g_up_generation;
  return up;
}

std::uint64_t up_generation() {
  std::lock_guard lock(g_up_mutex);
  return g_up_generation;
}

bool up_host_empty() {
  std::lock_guard lock(g_up_mutex);
  return g_up_host[0] == '\0';
}

void up_store(const char* host, int port) {
  std::lock_guard lock(g_up_mutex);
  std::snprintf(g_up_host, kTextSize, "%s", host);
  g_up_port.store(port);
  ++g_up_generation;
}

void up_clear() {
  std::lock_guard lock(g_up_mutex);
  g_up_host[0] = '\0';
  ++g_up_generation;
}

namespace {
std::mutex g_sync_write_mutex;            // one writer at a time
std::atomic<std::uint32_t> g_sync_seq{0};  // odd while a write is under way
}  // namespace

SyncWrite::SyncWrite() {
  g_sync_write_mutex.lock();
  g_sync_seq.fetch_add(1);
}

SyncWrite::~SyncWrite() {
  g_sync_seq.fetch_add(1);
  g_sync_write_mutex.unlock();
}

// Sequentially consistent loads and stores throughout (plain loads on
// x86-64): a reader that saw the same even count before and after its loads
// saw no write in between.
SyncSnapshot read_sync_state() {
  SyncSnapshot s;
  for (unsigned spins = 0;; ++spins) {
    const std::uint32_t before = g_sync_seq.load();
    if ((before & 1u) == 0) {
      s.synced = g_synced.load() != 0;
      s.offset_frac = g_offset_frac.load();
      s.up_delay_frac = g_up_delay_frac.load();
      s.up_stratum = g_up_stratum.load();
      refid_load(s.up_refid);
      s.up_leap = g_up_leap.load();
      s.up_root_delay = g_up_root_delay.load();
      s.up_root_disp = g_up_root_disp.load();
      s.up_precision = g_up_precision.load();
      s.last_sync = NtpTime{g_last_sync_sec.load(), g_last_sync_frac.load()};
      if (g_sync_seq.load() == before) return s;
    }
    // A writer holds the section only for a few stores and one clock
    // reading; if it was preempted there, let it run.
    if (spins >= 64) sched_yield();
  }
}

void refid_store(const std::uint8_t bytes[4]) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, 4);
  g_up_refid.store(v);
}

void refid_load(std::uint8_t out[4]) {
  const std::uint32_t v = g_up_refid.load();
  std::memcpy(out, &v, 4);
}

// Messages are built outside the lock and copied in whole.
static void publish_error(const char (&text)[kTextSize]) {
  std::lock_guard lock(g_error_mutex);
  std::memcpy(g_last_error, text, kTextSize);
}

void set_error_fixed(const char* message) {
  char text[kTextSize] = {};
  std::strncpy(text, message, kTextSize - 1);
  text[kTextSize - 1] = '\0';
  publish_error(text);
}

void set_error_format(const char* format, ...) {
  char text[kTextSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, kTextSize, format, args);
  va_end(args);
  publish_error(text);
}

void clear_error() {
  std::lock_guard lock(g_error_mutex);
  g_last_error[0] = '\0';
}

void copy_last_error(char out[kTextSize]) {
  std::lock_guard lock(g_error_mutex);
  std::memcpy(out, g_last_error, kTextSize);
}

void format_sock_error(char out[kTextSize], const char* label, int port, int err) {
  constexpr const char* kSeeCode = "see the OS error code for details";
  const char* name = "ERRNO";
  const char* hint = kSeeCode;
  switch (err) {
    case EADDRINUSE:
      name = "EADDRINUSE";
      hint = "another program is already listening on this UDP port";
      break;
    case EACCES:
    case EPERM:
      name = err == EACCES ? "EACCES" : "EPERM";
      hint = port < 1024
                 ? "permission denied - ports below 1024 need root, or pick a port >= 1024"
                 : "permission denied";
      break;
    case EADDRNOTAVAIL:
      name = "EADDRNOTAVAIL";
      hint = "the address is not available on this machine";
      break;
    case EINVAL: name = "EINVAL"; break;
    case EMFILE: name = "EMFILE"; break;
    case ENOBUFS: name = "ENOBUFS"; break;
    default: break;
  }
  std::snprintf(out, kTextSize, "%s failed on port %d: %s (%d) - %s", label, port, name,
                err, hint);
}

void set_sock_error(const char* label, int port, int err) {
  char text[kTextSize] = {};
  format_sock_error(text, label, port, err);
  publish_error(text);
}

}  // namespace ntpserver

using namespace ntpserver;

extern "C" {

NTPSERVER_API const char* ntp_version(void) { return "1.1.0"; }

// The sync thread may write the text at any moment, so each host thread gets
// its own whole copy rather than a view of a buffer that can change under it.
NTPSERVER_API const char* ntp_last_error(void) {
  thread_local char copy[kTextSize];
  copy_last_error(copy);
  return copy;
}

}  // extern "C"
