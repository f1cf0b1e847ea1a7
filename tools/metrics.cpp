// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <cstdio>
#include <string>
#include <utility>

namespace ntpserve {

namespace {

class Exposition {
 public:
  // A family's HELP and TYPE lines, before its samples.
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const char* name, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.9g", value);
    text_ += std::string(name) + " " + number + "\n";
  }
  void count(const char* name, std::uint64_t value, const std::string& labels = "") {
    text_ += std::string(name) + labels + " " + std::to_string(value) + "\n";
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

double served_root_dispersion_ms(const SyncReport& sync, double age_sec) {
  if (sync.synced == 0 || age_sec < 0) return -1.0;
  return sync.root_dispersion_ms + sync.dispersion_ppm * 1e-3 * age_sec;
}

std::string metrics_text(const MetricsInput& in) {
  Exposition out;
  out.family("ntpserve_requests_total", "counter",
             "NTP requests the server received since it started (a 32-bit count, so it "
             "wraps).");
  out.count("ntpserve_requests_total", in.stats.requests);
  out.family("ntpserve_replies_total", "counter", "Replies the server sent since it started.");
  out.count("ntpserve_replies_total", in.stats.replies);
  out.family("ntpserve_synchronised", "gauge",
             "1 while replies carry the upstream's time, 0 while they say \"not synchronised\" "
             "(leap 3).");
  out.sample("ntpserve_synchronised", in.stats.synced != 0 ? 1 : 0);
  out.family("ntpserve_stratum", "gauge", "The stratum replies carry now (16: not synchronised).");
  out.sample("ntpserve_stratum", in.stats.stratum);
  if (in.sync.last_sync != 0) {
    out.family("ntpserve_sync_offset_seconds", "gauge",
               "The upstream's clock minus the host's, as the last good sync measured it.");
    out.sample("ntpserve_sync_offset_seconds", in.sync.offset_ms / 1000.0);
    out.family("ntpserve_sync_delay_seconds", "gauge",
               "The round trip to the upstream, as the last good sync measured it.");
    out.sample("ntpserve_sync_delay_seconds", in.sync.delay_ms / 1000.0);
  }
  const double dispersion_ms = served_root_dispersion_ms(in.sync, in.last_good_age_sec);
  if (dispersion_ms >= 0) {
    out.family("ntpserve_root_dispersion_seconds", "gauge",
               "The root dispersion a reply carries now: the error it admits beside half its "
               "root delay.");
    out.sample("ntpserve_root_dispersion_seconds", dispersion_ms / 1000.0);
  }
  if (in.last_good_age_sec >= 0) {
    out.family("ntpserve_last_sync_age_seconds", "gauge",
               "Seconds since the last good sync, when the file was written.");
    out.sample("ntpserve_last_sync_age_seconds", in.last_good_age_sec);
  }
  out.family("ntpserve_sync_failures_total", "counter",
             "Syncs with the upstream that failed since the start, by cause.");
  for (std::size_t i = 0; i < kFailureCauseCount; ++i) {
    out.count("ntpserve_sync_failures_total", in.failures[i],
              std::string("{reason=\"") + cause_label(kFailureCauses[i]) + "\"}");
  }
  out.family("ntpserve_neighbour_gate_enabled", "gauge",
             "1 while replies to neighbours that do not resolve are held back under "
             "send-buffer pressure, 0 while the gate is off.");
  out.sample("ntpserve_neighbour_gate_enabled", in.neighbour_gate ? 1 : 0);
  return out.take();
}

}  // namespace ntpserve
