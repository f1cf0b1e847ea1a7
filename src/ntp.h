// SPDX-License-Identifier: MIT
// The library's single instance of state, the last-error text and the
// socket-error messages. Each item says who writes it and who reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "frequency.h"
#include "messages.h"
#include "query.h"
#include "seqlock.h"
#include "threads.h"
#include "sync_state.h"

namespace ntpserver {

inline constexpr int kOk = 0;
inline constexpr int kFail = -1;
inline constexpr int kWrongState = -7;

// A port as ntp_start and ntp_set_upstream take it: 0 is NTP's own, 123;
// any other value outside 1..65535 is refused, and gives 0 here.
constexpr int effective_port(int requested) {
  if (requested == 0) return 123;
  return port_in_range(requested) ? requested : 0;
}

// ---- Server state: written by start/stop on the caller's thread. ----
extern std::atomic<int> g_running;  // read by status reports
extern std::atomic<int> g_stop;     // polled by the server and sync threads
extern std::atomic<int> g_sock;     // read by the server thread
extern std::atomic<int> g_port;     // kept after stop; read by status reports
// The process that started the server. A child forked from it inherits
// copies of the state but none of the threads, so a stop there must not
// join or wake anything.
extern std::atomic<pid_t> g_owner_pid;
extern ThreadHandle g_thread;
// Counters: incremented by the server thread, reset by start.
extern std::atomic<std::uint32_t> g_requests;
extern std::atomic<std::uint32_t> g_replies;
// Start time: written before the server thread starts, read by it.
extern std::atomic<std::uint64_t> g_start_sec;
extern std::atomic<std::uint64_t> g_start_frac;

// ---- Upstream configuration: written by ntp_set_upstream, read by the
// sync thread, ntp_sync_now and the reports. Host and port are kept and
// copied together, so a sync never pairs a new host with the port of the
// old one. Every setting (and clearing) gets a new generation: a
// measurement that began under an older one is not stored. ----
struct Upstream {
  char host[kTextSize];  // always terminated; empty: no upstream
  int port;
  std::uint64_t generation;
};
Upstream up_copy();
std::uint64_t up_generation();
bool up_host_empty();
int sync_interval();
// Both end the synchronised state in the same write as the new setting.
// A host keeps at most 255 characters.
void up_store(const char* host, int port, int interval);
void up_clear();  // also forgets the offset, stratum and time of the last sync

// ---- Sync state: written by a good measurement, the stale rule and the
// two calls above, read by the server thread for every reply and by the
// reports. ----
// The picture as one whole: a reader never mixes two writes, so a reply can
// never pair "synchronised" with the stratum 0 of an upstream cleared a
// moment later. Readers never wait on a network exchange: a write holds no
// I/O.
SyncSnapshot read_sync_state();
// The ways to change it, each with the whole new picture. publish_sync
// hands a good sync's point to the model of the oscillator, unless the
// upstream has been set or cleared since `generation`, and stores its
// picture serving the model's course (with `prior`), or, when the model
// cannot yet tell the rate, ends the synchronised state. withdraw_sync ends
// the synchronised state of `seen` (after a step, a slew too large, or gone
// stale), only if the picture is still `seen`, and says whether it did; the
// model stays, since the oscillator did not change: the next point keeps it
// or breaks it. Setting or clearing the upstream drops the model.
struct Published {
  enum class Result {
    stored,      // synchronised to the new picture
    unmeasured,  // the point is the model's, but the rate it serves is not known
    superseded,  // nothing changed: the upstream changed meanwhile
  };
  Result result = Result::superseded;
  ModelChange change = ModelChange::kept;
};
Published publish_sync(const SyncSnapshot& next, const SyncPoint& point, const RatePrior& prior,
                       std::uint64_t generation);
bool withdraw_sync(const SyncSnapshot& seen);
// Stores `next` as it stands, rate and all, and leaves the model alone: for
// tests that set up a picture through the state.
bool publish_sync(const SyncSnapshot& next, std::uint64_t generation);
// Holds every reader of the picture off while it lives, and changes
// nothing: for tests that need the server thread to wait at a known point.
class SyncReadersHeld {
 public:
  SyncReadersHeld();

 private:
  SeqLock<SyncSnapshot>::Writer write_;
};

extern ThreadHandle g_sync_thread;

// ---- The host clock's usual rate against its raw oscillator: fed with
// readings by every thread that reads the clocks anyway (cheap unless a
// segment of 4 s has passed), read when a sync records it. ----
void note_clock_rate(const ClockReading& now);
double clock_rate();

// ---- Last-error text: written by the caller's thread and, through the
// query, by the sync thread; every write and read is whole. ----
void set_error_fixed(const char* message);
[[gnu::format(printf, 1, 2)]] void set_error_format(const char* format, ...);
void clear_error();
void copy_last_error(char out[kTextSize]);

// msg::kSockError with the error's name and hint.
void format_sock_error(char out[kTextSize], const char* label, int port, int err);
void set_sock_error(const char* label, int port, int err);

}  // namespace ntpserver
