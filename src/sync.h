// SPDX-License-Identifier: MIT
// Measurement against the upstream, its configuration and the sync thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "sync_rules.h"
#include "sync_state.h"

namespace ntpserver {

struct Upstream;  // the configured host and port (ntp.h)

// stepped: the host clock was stepped between the send and the store, so
// the measurement mixes two clocks and was not used. superseded: the
// measurement was good, but the upstream was set or cleared while it ran,
// so nothing was stored. stopped: a stop ended the wait for the reply, and
// the attempt changed nothing, the last-error text included. unmeasured:
// the measurement joined the model of the oscillator, which cannot yet tell
// its rate well enough to serve.
enum class SyncResult { good, query_failed, rejected, stepped, superseded, stopped, unmeasured };

// One measurement against the configured upstream (on the sync thread,
// whose wait a stop ends), or against `up`, a copy of it taken by the
// caller, whose wait `stop` ends when given. A failed query leaves its
// message in the last-error text, and a reply clears it.
SyncResult sync_once();
SyncResult sync_with(const Upstream& up, const std::atomic<int>* stop = nullptr);
void* sync_thread(void*);

// Withdraws the synchronised state `seen` (read before `now`) when the host
// clock was stepped or drifted too far since its sync, as the stale rule
// does, and asks the sync thread for an attempt at once. Returns what the
// check found.
ClockVerdict withdraw_if_clock_moved(const SyncSnapshot& seen, const ClockReading& now);
// The same for a caller that has read neither the picture nor the clocks.
void check_host_clock();

// Hooks of the server's start and stop.
void start_sync_thread();
void join_sync_thread();

}  // namespace ntpserver
