// SPDX-License-Identifier: MIT
// ntpserve's metrics in the Prometheus text exposition format (0.0.4), as
// node_exporter's textfile collector reads them: every metric with its HELP
// and TYPE lines and its unit in its name. Pure: the caller reads the
// reports, counts the failures and writes the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "report_reader.h"
#include "sync_reasons.h"

namespace ntpserve {

// The root dispersion, in ms, that a synchronised reply carries `age_sec`
// after the last good sync, from what the sync report says of it (no
// request to the server, whose counters are the operator's). Negative
// while nothing synchronised is served or no sync has an age.
double served_root_dispersion_ms(const SyncReport& sync, double age_sec);

struct MetricsInput {
  StatsReport stats;
  SyncReport sync;
  double last_good_age_sec = -1.0;  // negative: no good sync yet
  bool neighbour_gate = false;
  std::array<std::uint64_t, kFailureCauseCount> failures{};  // by kFailureCauses
};

// The whole file. A metric that has no value yet (the offset before the
// first good sync, the root dispersion while not synchronised) is left out,
// its HELP and TYPE lines too.
std::string metrics_text(const MetricsInput& in);

}  // namespace ntpserve
