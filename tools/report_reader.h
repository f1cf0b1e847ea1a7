// SPDX-License-Identifier: MIT
// ntpserve's reader of the library's two JSON reports, ntp_stats and
// ntp_sync_status, by the table of their fields (report_fields.h). Strict: a
// text that is not one flat JSON object, or that lacks a key of the report
// or holds it with another type, is refused with the reason, never read as
// 0. Keys it does not know are passed over. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report_fields.h"

namespace ntpserve {

// Texts come back as the bytes the library holds, whatever they are.
using StatsReport = ntpserver::StatsFields<std::string>;
using SyncReport = ntpserver::SyncStatusFields<std::string>;

// Each returns the report, or nothing with `error` saying what was wrong
// ("no key \"synced\"", "\"port\" is not an integer", ...).
std::optional<StatsReport> read_stats(std::string_view json, std::string* error);
std::optional<SyncReport> read_sync_status(std::string_view json, std::string* error);

}  // namespace ntpserve
