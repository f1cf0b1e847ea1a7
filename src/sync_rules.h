// SPDX-License-Identifier: MIT
// The rules of the sync schedule, as functions of values. Pure.
#pragma once

#include <cstdint>

namespace ntpserver {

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

}  // namespace ntpserver
