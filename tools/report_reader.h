// SPDX-License-Identifier: MIT
// ntpserve's reader of the library's two JSON reports, ntp_stats and
// ntp_sync_status. Strict: a text that is not one flat JSON object, or that
// lacks a key of the report or holds it with another type, is refused with
// the reason, never read as 0. Keys it does not know are passed over. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ntpserve {

struct StatsReport {
  int running = 0;
  int port = 0;
  std::uint32_t requests = 0;
  std::uint32_t replies = 0;
  int synced = 0;
  int stratum = 0;
  double offset_ms = 0.0;
  std::string upstream;
};

struct SyncReport {
  int synced = 0;
  std::string upstream;
  int upstream_port = 0;
  int upstream_stratum = 0;
  int served_stratum = 0;
  double offset_ms = 0.0;
  double delay_ms = 0.0;
  std::uint64_t last_sync = 0;
  int interval = 0;
  std::string refid;
};

// Each returns the report, or nothing with `error` saying what was wrong
// ("no key \"synced\"", "\"port\" is not an integer", ...).
std::optional<StatsReport> read_stats(std::string_view json, std::string* error);
std::optional<SyncReport> read_sync_status(std::string_view json, std::string* error);

}  // namespace ntpserve
