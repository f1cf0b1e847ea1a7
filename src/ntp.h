// The library's single instance of state, the last-error text and the
// socket-error messages. Each item says who writes it and who reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>

#include "timestamp.h"

namespace ntpserver {

inline constexpr std::size_t kTextSize = 256;  // 255 characters + terminator
inline constexpr int kOk = 0;
inline constexpr int kFail = -1;
inline constexpr int kWrongState = -7;

// ---- Server state: written by start/stop on the caller's thread. ----
extern std::atomic<int> g_running;  // read by status reports
extern std::atomic<int> g_stop;     // polled by the server and sync threads
extern std::atomic<int> g_sock;     // read by the server thread
extern std::atomic<int> g_port;     // kept after stop; read by status reports
// The process that started the server. A child forked from it inherits
// copies of the state but none of the threads, so a stop there must not
// join or wake anything.
extern std::atomic<pid_t> g_owner_pid;
// A joinable thread with no destructor of its own: a host that exits with the
// server still running simply ends, instead of aborting in a std::thread
// destructor. Started and joined on the caller's thread only. Library
// threads start with every signal blocked, so a host's handlers never run on
// them and never interrupt their waits.
struct ThreadHandle {
  pthread_t id{};
  bool started = false;
};
bool start_thread(ThreadHandle& thread, void* (*entry)(void*));
void join_thread(ThreadHandle& thread);

extern ThreadHandle g_thread;
// Counters: incremented by the server thread, reset by start.
extern std::atomic<std::uint32_t> g_requests;
extern std::atomic<std::uint32_t> g_replies;
// Start time: written before the server thread starts, read by it.
extern std::atomic<std::uint64_t> g_start_sec;
extern std::atomic<std::uint64_t> g_start_frac;

// ---- Upstream configuration: written by ntp_set_upstream. ----
// g_up_host is read by the sync thread, ntp_sync_now and the reports; it is
// only ever touched under g_up_mutex, through the helpers below.
extern std::mutex g_up_mutex;
extern char g_up_host[kTextSize];
extern std::atomic<int> g_up_port;
extern std::atomic<int> g_sync_interval;

// ---- Sync state: written by a good measurement and by ntp_set_upstream,
// read by the server thread for every reply and by the reports. Times and
// offsets are held exactly, in units of 2^-32 s (see timestamp.h). ----
extern std::atomic<int> g_synced;
extern std::atomic<std::int64_t> g_offset_frac;    // upstream clock minus local clock
extern std::atomic<std::int64_t> g_up_delay_frac;  // round trip of the last good sync
extern std::atomic<int> g_up_stratum;
extern std::atomic<std::uint32_t> g_up_refid;  // the four wire bytes, memcpy'd
// What the upstream said of its own time at the last good sync: its leap
// warning (0, 1 or 2), root delay and root dispersion (NTP short format,
// 16.16 seconds) and precision (a signed power of two), passed on to clients.
extern std::atomic<int> g_up_leap;
extern std::atomic<std::uint32_t> g_up_root_delay;
extern std::atomic<std::uint32_t> g_up_root_disp;
extern std::atomic<int> g_up_precision;
// Local time of the last good sync; 0 seconds means never.
extern std::atomic<std::uint64_t> g_last_sync_sec;
extern std::atomic<std::uint64_t> g_last_sync_frac;
extern ThreadHandle g_sync_thread;

// The sync state as one consistent picture. Writers (a good measurement,
// the upstream being set or cleared, the stale rule) change it inside a
// SyncWrite; readers take read_sync_state(), which never mixes two writes,
// so a reply can never pair "synchronised" with the stratum 0 of an upstream
// cleared a moment later. Readers never wait on a network exchange: a write
// section holds no I/O.
struct SyncSnapshot {
  bool synced = false;
  std::int64_t offset_frac = 0;
  std::int64_t up_delay_frac = 0;
  int up_stratum = 0;
  std::uint8_t up_refid[4] = {0, 0, 0, 0};
  int up_leap = 0;
  std::uint32_t up_root_delay = 0;
  std::uint32_t up_root_disp = 0;
  int up_precision = 0;
  NtpTime last_sync{};
};
SyncSnapshot read_sync_state();

class SyncWrite {
 public:
  SyncWrite();
  ~SyncWrite();
  SyncWrite(const SyncWrite&) = delete;
  SyncWrite& operator=(const SyncWrite&) = delete;
};

// Wakes the background threads as soon as g_stop is set, so a stop does not
// wait for a whole 250 ms tick. Only ever a shortcut: both threads also
// re-test g_stop at least every 250 ms.
// Never destroyed (it lives in static storage), so a host that exits with
// the threads still running does not pull it from under them.
extern std::mutex g_stop_mutex;
std::condition_variable& stop_cv();

// Host and port are written together under g_up_mutex and copied together,
// so a sync never pairs a new host with the port of the old one. Every
// setting (and clearing) gets a new generation: a measurement that began
// under an older one is not stored.
struct Upstream {
  char host[kTextSize];  // always terminated; empty: no upstream
  int port;
  std::uint64_t generation;
};
std::uint64_t up_generation();
Upstream up_copy();
bool up_host_empty();
void up_store(const char* host, int port);  // at most 255 characters are kept
void up_clear();                             // the port is kept

// The four reference-ID bytes in wire order.
void refid_store(const std::uint8_t bytes[4]);
void refid_load(std::uint8_t out[4]);

// ---- Last-error text: written by the caller's thread and, through the
// query, by the sync thread; every write and read is whole. ----
void set_error_fixed(const char* message);
[[gnu::format(printf, 1, 2)]] void set_error_format(const char* format, ...);
void clear_error();
void copy_last_error(char out[kTextSize]);

// "%s failed on port %d: %s (%d) - %s" with the error's name and hint.
void format_sock_error(char out[kTextSize], const char* label, int port, int err);
void set_sock_error(const char* label, int port, int err);

}  // namespace ntpserver
