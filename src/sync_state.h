// The sync state as a value: the picture that every reply and report is
// built from, and the stratum read off it. Pure, header-only: where the
// picture is kept and how it changes is the state module's (ntp.h).
#pragma once

#include <cstdint>

#include "timestamp.h"

namespace ntpserver {

// One consistent picture of the sync state. Times and offsets are held
// exactly, in units of 2^-32 s (see timestamp.h).
struct SyncSnapshot {
  bool synced = false;
  std::int64_t offset_frac = 0;    // upstream clock minus local clock
  std::int64_t up_delay_frac = 0;  // round trip of the last good sync
  int up_stratum = 0;
  std::uint8_t up_refid[4] = {0, 0, 0, 0};  // the upstream's, in wire order
  // What the upstream said of its own time at the last good sync: its leap
  // warning (0, 1 or 2), root delay and root dispersion (NTP short format,
  // 16.16 seconds) and precision (a signed power of two), passed on to
  // clients.
  int up_leap = 0;
  std::uint32_t up_root_delay = 0;
  std::uint32_t up_root_disp = 0;
  int up_precision = 0;
  NtpTime last_sync{};  // local time of the last good sync; 0 seconds: never
  friend bool operator==(const SyncSnapshot&, const SyncSnapshot&) = default;
};

// Stratum put in replies and reports: upstream + 1 (at most 15) while
// synchronised, otherwise 16.
constexpr int served_stratum(bool synced, int up_stratum) {
  if (!synced) return 16;
  return up_stratum + 1 > 15 ? 15 : up_stratum + 1;
}

}  // namespace ntpserver
