// SPDX-License-Identifier: MIT
// The two JSON status texts, rendered from plain values by the table of
// their fields (report_fields.h): the room each text takes and the
// rendering. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages.h"  // kTextSize, the room of a host name as the library keeps it
#include "report_fields.h"

namespace ntpserver {

// Room for the longest report: every one of the 255 host characters escaped
// as \u00XX, plus every field at its widest.
inline constexpr std::size_t kStatsSize = 2048;
inline constexpr std::size_t kSyncStatusSize = 2048;

// What each report shows, its texts as the caller keeps them.
using StatsView = StatsFields<const char*>;
using SyncStatusView = SyncStatusFields<const char*>;

// The reference ID as the report shows it: empty unless synchronised, else
// the upstream's by the rule of every header (header_refid_text): the clock
// code of a stratum-1 upstream when all four bytes are printable or 0, and
// dotted at strata 2 to 15.
void refid_text(char out[16], int synced, int up_stratum, const std::uint8_t refid[4]);

// Writes `text` as the inside of a JSON string: quote, backslash and control
// characters escaped, and any byte that is not part of valid UTF-8 written as
// \u00XX, so the report is valid JSON whatever the host name holds.
// Returns the length written; `out` must have room for 6 bytes per input
// byte plus the terminator.
std::size_t json_escape(char* out, std::size_t cap, const char* text);

// Both return the length of the text in `out` (cut to cap - 1 if need be).
std::size_t render_stats(char* out, std::size_t cap, const StatsView& v);
std::size_t render_sync_status(char* out, std::size_t cap, const SyncStatusView& v);

}  // namespace ntpserver
