#include "ntp.h"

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

namespace {

// The upstream's setting. Only ever touched under g_up_mutex.
std::mutex g_up_mutex;
char g_up_host[kTextSize] = {};
int g_up_port = 123;
std::uint64_t g_up_generation = 0;
std::atomic<int> g_sync_interval{64};

// The sync picture as one whole. Writers take its write section first and
// g_up_mutex, when they need it, inside it: never the other way round.
SeqLock<SyncSnapshot> g_picture;

}  // namespace

Upstream up_copy() {
  Upstream up;
  std::lock_guard lock(g_up_mutex);
  std::memcpy(up.host, g_up_host, kTextSize);
  up.port = g_up_port;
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

int sync_interval() { return g_sync_interval.load(); }

void up_store(const char* host, int port, int interval) {
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  {
    std::lock_guard lock(g_up_mutex);
    std::snprintf(g_up_host, kTextSize, "%s", host);
    g_up_port = port;
    ++g_up_generation;
  }
  g_sync_interval.store(interval);
  SyncSnapshot s = write.current();
  s.synced = false;
  write.store(s);
}

void up_clear() {
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  {
    std::lock_guard lock(g_up_mutex);
    g_up_host[0] = '\0';
    ++g_up_generation;
  }
  SyncSnapshot s = write.current();
  s.synced = false;
  s.offset_frac = 0;
  s.up_stratum = 0;
  s.last_sync = {};
  write.store(s);
}

bool publish_sync(const SyncSnapshot& next, std::uint64_t generation) {
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  if (up_generation() != generation) return false;
  write.store(next);
  return true;
}

bool replace_sync(const SyncSnapshot& expected, const SyncSnapshot& next) {
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  if (!(write.current() == expected)) return false;
  write.store(next);
  return true;
}

namespace {

// The usual rate of the real-time clock against the raw oscillator, learnt
// over segments of at least 4 s, each of which moves the estimate by its
// share of an hour. A slew of a few minutes hardly moves it, so a sync in
// the middle of one does not take the slew for the clock's normal rate,
// while the slow changes of a host's frequency are followed. It starts at
// 0, the raw oscillator's own rate.
constexpr std::int64_t kRateSegmentNs = 4'000'000'000;
constexpr double kRateHorizonNs = 3600e9;
std::mutex g_rate_mutex;
ClockReading g_rate_mark;  // where the current segment began
bool g_rate_marked = false;
std::atomic<double> g_clock_rate{0.0};
// Raw time from which a reading may close a segment: readers before it
// return without the lock.
std::atomic<std::int64_t> g_rate_due_raw{INT64_MIN};

}  // namespace

void note_clock_rate(const ClockReading& now) {
  if (now.raw_ns < g_rate_due_raw.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_rate_mutex);
  if (g_rate_marked) {
    const std::int64_t span = now.raw_ns - g_rate_mark.raw_ns;
    if (span < kRateSegmentNs) return;  // another thread closed it first
    const double share = static_cast<double>(span) / kRateHorizonNs;
    const double rate = g_clock_rate.load();
    g_clock_rate.store(rate + (rate_between(g_rate_mark, now) - rate) * (share < 1.0 ? share : 1.0));
  }
  g_rate_mark = now;
  g_rate_marked = true;
  g_rate_due_raw.store(now.raw_ns + kRateSegmentNs, std::memory_order_relaxed);
}

double clock_rate() { return g_clock_rate.load(); }

SyncReadersHeld::SyncReadersHeld() : write_(g_picture) {}

SyncSnapshot read_sync_state() { return g_picture.load(); }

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
