// SPDX-License-Identifier: MIT
#include "ntp.h"


#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "ntpserver.h"
#include "slew_rate.h"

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
// The model of the oscillator, under its own lock, which a writer of the
// picture that needs it takes before the picture's write section: the
// model always belongs to the picture stored, and readers of the picture
// never wait while a sync's point is tested.
std::mutex g_model_mutex;
ClockModel g_model;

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
  std::lock_guard model(g_model_mutex);
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  {
    std::lock_guard lock(g_up_mutex);
    std::snprintf(g_up_host, kTextSize, "%s", host);
    g_up_port = port;
    ++g_up_generation;
  }
  g_model.clear();
  g_sync_interval.store(interval);
  SyncSnapshot s = write.current();
  s.synced = false;
  write.store(s);
}

void up_clear() {
  std::lock_guard model(g_model_mutex);
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  {
    std::lock_guard lock(g_up_mutex);
    g_up_host[0] = '\0';
    ++g_up_generation;
  }
  g_model.clear();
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

Published publish_sync(const SyncSnapshot& next, const SyncPoint& point, const RatePrior& prior,
                       std::uint64_t generation) {
  std::lock_guard model(g_model_mutex);
  Published p;
  if (up_generation() != generation) return p;
  p.change = g_model.add(point, prior);
  const ServedCourse course = g_model.course(prior);
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  if (course.usable) {
    SyncSnapshot s = next;
    follow_course(s, course);
    write.store(s);
    p.result = Published::Result::stored;
  } else {
    SyncSnapshot s = write.current();
    s.synced = false;
    write.store(s);
    p.result = Published::Result::unmeasured;
  }
  return p;
}

bool withdraw_sync(const SyncSnapshot& seen) {
  SeqLock<SyncSnapshot>::Writer write(g_picture);
  if (!(write.current() == seen)) return false;
  SyncSnapshot withdrawn = seen;
  withdrawn.synced = false;
  write.store(withdrawn);
  return true;
}

namespace {

// The one estimate of the clock's usual rate. Readers before its due time
// return without the lock.
std::mutex g_rate_mutex;
SlewRate g_slew_rate;
std::atomic<std::int64_t> g_rate_due_raw{INT64_MIN};
std::atomic<double> g_clock_rate{0.0};

}  // namespace

void note_clock_rate(const ClockReading& now) {
  if (now.raw_ns < g_rate_due_raw.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_rate_mutex);
  g_slew_rate.note(now);
  g_clock_rate.store(g_slew_rate.rate());
  g_rate_due_raw.store(g_slew_rate.due_raw_ns(), std::memory_order_relaxed);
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
  const char* name = "ERRNO";
  const char* hint = msg::kHintSeeCode;
  switch (err) {
    case EADDRINUSE:
      name = "EADDRINUSE";
      hint = msg::kHintInUse;
      break;
    case EACCES:
    case EPERM:
      name = err == EACCES ? "EACCES" : "EPERM";
      hint = port < 1024 ? msg::kHintLowPort : msg::kHintDenied;
      break;
    case EADDRNOTAVAIL:
      name = "EADDRNOTAVAIL";
      hint = msg::kHintNotAvailable;
      break;
    case EINVAL: name = "EINVAL"; break;
    case EMFILE: name = "EMFILE"; break;
    case ENOBUFS: name = "ENOBUFS"; break;
    default: break;
  }
  std::snprintf(out, kTextSize, msg::kSockError, label, port, name, err, hint);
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
