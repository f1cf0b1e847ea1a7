// Measurement against the upstream, its configuration and the sync thread.
#pragma once

#include <cstdint>

#include "timestamp.h"

namespace ntpserver {

struct Upstream;  // the configured host and port (ntp.h)

// What one measurement found, from the reply and the local times of its own
// packets. Offset and delay in units of 2^-32 s.
struct Measurement {
  bool accepted = false;
  std::int64_t offset_frac = 0;
  std::int64_t delay_frac = 0;  // never negative
  int stratum = 0;
  std::uint8_t refid[4] = {0, 0, 0, 0};
  int leap = 0;                  // 0, 1 or 2
  std::uint32_t root_delay = 0;  // the upstream's, NTP short format
  std::uint32_t root_disp = 0;
  int precision = 0;
};

// Judges an upstream reply (48 bytes) to a request sent at t1, the transmit
// timestamp it carried, and received at t4. Rejects LI 3, strata outside
// 1..15, modes other than 4 and 5, an origin other than t1 on the wire, and
// offsets beyond 1000 s either way.
Measurement judge_reply(const std::uint8_t* reply, NtpTime t1, NtpTime t4);

// True when a failed attempt at `now` comes more than ten intervals after
// the last good sync. Unsigned whole seconds: a clock stepped back past the
// last sync wraps to a huge difference.
constexpr bool sync_is_stale(std::uint64_t now, std::uint64_t last_sync, int interval) {
  return last_sync != 0 &&
         now - last_sync > 10u * static_cast<std::uint64_t>(static_cast<std::uint32_t>(interval));
}

// The stored interval for a requested one.
constexpr int clamp_interval(int requested) {
  if (requested <= 0) return 64;
  if (requested < 16) return 16;
  if (requested > 3600) return 3600;
  return requested;
}

// superseded: the measurement was good, but the upstream was set or cleared
// while it ran, so nothing was stored.
enum class SyncResult { good, query_failed, rejected, superseded };

// One measurement against the configured upstream, or against `up`, a copy
// of it taken by the caller.
SyncResult sync_once();
SyncResult sync_with(const Upstream& up);
void* sync_thread(void*);

// Hooks of the server's start and stop.
void start_sync_thread();
void join_sync_thread();

}  // namespace ntpserver
