// SPDX-License-Identifier: MIT
#include "ntp.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "messages.h"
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

// The sync picture, one atomic per field so that every load is whole; see
// read_sync_state for how a reader gets all of them from one write.
std::atomic<int> g_synced{0};
std::atomic<std::int64_t> g_offset_frac{0};
std::atomic<std::int64_t> g_up_delay_frac{0};
std::atomic<int> g_up_stratum{0};
std::atomic<std::uint32_t> g_up_refid{0};  // the four wire bytes, memcpy'd
std::atomic<int> g_up_leap{0};
std::atomic<std::uint32_t> g_up_root_delay{0};
std::atomic<std::uint32_t> g_up_root_disp{0};
std::atomic<int> g_up_precision{0};
std::atomic<std::uint64_t> g_leap_until{0};
std::atomic<std::uint64_t> g_last_sync_sec{0};
std::atomic<std::uint64_t> g_last_sync_frac{0};
std::atomic<std::int64_t> g_sync_steady_ns{0};
std::atomic<std::int64_t> g_sync_raw_ns{0};
std::atomic<std::int64_t> g_sync_width_ns{0};
std::atomic<double> g_sync_rate{0.0};

// Writers take the write mutex first and g_up_mutex, when they need it,
// inside it: never the other way round.
std::mutex g_sync_write_mutex;             // one writer at a time
std::atomic<std::uint32_t> g_sync_seq{0};  // odd while a write is under way

void begin_write() {
  g_sync_write_mutex.lock();
  g_sync_seq.fetch_add(1);
}

void end_write() {
  g_sync_seq.fetch_add(1);
  g_sync_write_mutex.unlock();
}

// One write section: readers that overlap it retry.
class SyncWrite {
 public:
  SyncWrite() { begin_write(); }
  ~SyncWrite() { end_write(); }
  SyncWrite(const SyncWrite&) = delete;
  SyncWrite& operator=(const SyncWrite&) = delete;
};

// Inside a SyncWrite only: the one place that writes the picture's fields.
void store_picture(const SyncSnapshot& s) {
  g_synced.store(s.synced ? 1 : 0);
  g_offset_frac.store(s.offset_frac);
  g_up_delay_frac.store(s.up_delay_frac);
  g_up_stratum.store(s.up_stratum);
  std::uint32_t refid = 0;
  std::memcpy(&refid, s.up_refid, 4);
  g_up_refid.store(refid);
  g_up_leap.store(s.up_leap);
  g_up_root_delay.store(s.up_root_delay);
  g_up_root_disp.store(s.up_root_disp);
  g_up_precision.store(s.up_precision);
  g_leap_until.store(s.leap_until);
  g_last_sync_sec.store(s.last_sync.sec);
  g_last_sync_frac.store(s.last_sync.frac);
  g_sync_steady_ns.store(s.sync_clocks.steady_ns);
  g_sync_raw_ns.store(s.sync_clocks.raw_ns);
  g_sync_width_ns.store(s.sync_clocks.width_ns);
  g_sync_rate.store(s.sync_rate);
}

SyncSnapshot load_picture() {
  SyncSnapshot s;
  s.synced = g_synced.load() != 0;
  s.offset_frac = g_offset_frac.load();
  s.up_delay_frac = g_up_delay_frac.load();
  s.up_stratum = g_up_stratum.load();
  const std::uint32_t refid = g_up_refid.load();
  std::memcpy(s.up_refid, &refid, 4);
  s.up_leap = g_up_leap.load();
  s.up_root_delay = g_up_root_delay.load();
  s.up_root_disp = g_up_root_disp.load();
  s.up_precision = g_up_precision.load();
  s.leap_until = g_leap_until.load();
  s.last_sync = NtpTime{g_last_sync_sec.load(), g_last_sync_frac.load()};
  // The reading's real time is last_sync itself: one value, kept once.
  s.sync_clocks = ClockReading{s.last_sync, g_sync_steady_ns.load(), g_sync_raw_ns.load(),
                               g_sync_width_ns.load()};
  s.sync_rate = g_sync_rate.load();
  return s;
}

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
  SyncWrite write;
  {
    std::lock_guard lock(g_up_mutex);
    std::snprintf(g_up_host, kTextSize, "%s", host);
    g_up_port = port;
    ++g_up_generation;
  }
  g_sync_interval.store(interval);
  SyncSnapshot s = load_picture();
  s.synced = false;
  store_picture(s);
}

void up_clear() {
  SyncWrite write;
  {
    std::lock_guard lock(g_up_mutex);
    g_up_host[0] = '\0';
    ++g_up_generation;
  }
  SyncSnapshot s = load_picture();
  s.synced = false;
  s.offset_frac = 0;
  s.up_stratum = 0;
  s.last_sync = {};
  store_picture(s);
}

bool publish_sync(const SyncSnapshot& next, std::uint64_t generation) {
  SyncWrite write;
  if (up_generation() != generation) return false;
  store_picture(next);
  return true;
}

bool replace_sync(const SyncSnapshot& expected, const SyncSnapshot& next) {
  SyncWrite write;
  if (!(load_picture() == expected)) return false;
  store_picture(next);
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

SyncReadersHeld::SyncReadersHeld() { begin_write(); }
SyncReadersHeld::~SyncReadersHeld() { end_write(); }

// Sequentially consistent loads and stores throughout (plain loads on
// x86-64): a reader that saw the same even count before and after its loads
// saw no write in between.
SyncSnapshot read_sync_state() {
  for (unsigned spins = 0;; ++spins) {
    const std::uint32_t before = g_sync_seq.load();
    if ((before & 1u) == 0) {
      const SyncSnapshot s = load_picture();
      if (g_sync_seq.load() == before) return s;
    }
    // A writer holds the section only for a few stores; if it was
    // preempted there, let it run.
    if (spins >= 64) sched_yield();
  }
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
