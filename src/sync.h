// Measurement against the upstream, its configuration and the sync thread.
#pragma once

#include <cstdint>

#include "sync_state.h"

namespace ntpserver {

struct Upstream;  // the configured host and port (ntp.h)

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

// stepped: the host clock was stepped between the send and the store, so
// the measurement mixes two clocks and was not used. superseded: the
// measurement was good, but the upstream was set or cleared while it ran,
// so nothing was stored.
enum class SyncResult { good, query_failed, rejected, stepped, superseded };

// One measurement against the configured upstream, or against `up`, a copy
// of it taken by the caller.
SyncResult sync_once();
SyncResult sync_with(const Upstream& up);
void* sync_thread(void*);

// Withdraws the synchronised state `seen` (read before `now`) when the host
// clock was stepped or drifted too far since its sync, as the stale rule
// does, and asks the sync thread for an attempt at once. Returns what the
// check found; its `since` is what replies built from `seen` carry.
ClockCheck withdraw_if_clock_moved(const SyncSnapshot& seen, const ClockReading& now);
// The same for a caller that has read neither the picture nor the clocks.
void check_host_clock();

// Hooks of the server's start and stop.
void start_sync_thread();
void join_sync_thread();

}  // namespace ntpserver
