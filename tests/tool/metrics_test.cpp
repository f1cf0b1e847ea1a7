// SPDX-License-Identifier: MIT
// ntpserve's metrics text: each family with its HELP and TYPE lines before
// its samples, the values of the reports in seconds, and no family for a
// value there is none of yet. The file as Prometheus's own parser reads it
// is packaging/test_metrics.py's.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "metrics.h"

namespace ntpserve {
namespace {

// {sample with its labels: value}, checking on the way that every sample's
// family was named by HELP and then TYPE before it, once.
std::map<std::string, std::string> samples_of(const std::string& text) {
  EXPECT_TRUE(text.ends_with("\n"));
  std::map<std::string, std::string> samples;
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, name;
    words >> first;
    if (first == "#") {
      std::string kind;
      words >> kind >> name;
      if (kind == "HELP") {
        EXPECT_TRUE(helped.insert(name).second) << name;
      } else if (kind == "TYPE") {
        EXPECT_TRUE(helped.count(name)) << name;
        EXPECT_TRUE(typed.insert(name).second) << name;
      }
      continue;
    }
    const std::string family = first.substr(0, first.find('{'));
    EXPECT_TRUE(typed.count(family)) << line;
    std::string value;
    words >> value;
    samples[first] = value;
  }
  return samples;
}

MetricsInput synchronised() {
  MetricsInput in;
  in.stats.requests = 7;
  in.stats.replies = 6;
  in.stats.synced = 1;
  in.stats.stratum = 3;
  in.sync.synced = 1;
  in.sync.offset_ms = -12.5;
  in.sync.delay_ms = 1.25;
  in.sync.last_sync = 3944678400;
  in.sync.root_dispersion_ms = 2.0;
  in.sync.dispersion_ppm = 15.0;
  in.last_good_age_sec = 100.0;
  in.neighbour_gate = true;
  in.failures = {0, 1, 2, 3, 4, 5};
  return in;
}

TEST(Metrics, ASynchronisedServer) {
  const std::map<std::string, std::string> expected = {
      {"ntpserve_requests_total", "7"},
      {"ntpserve_replies_total", "6"},
      {"ntpserve_synchronised", "1"},
      {"ntpserve_stratum", "3"},
      {"ntpserve_sync_offset_seconds", "-0.0125"},
      {"ntpserve_sync_delay_seconds", "0.00125"},
      // 2 ms and 15 ppm of 100 s.
      {"ntpserve_root_dispersion_seconds", "0.0035"},
      {"ntpserve_last_sync_age_seconds", "100"},
      {"ntpserve_sync_failures_total{reason=\"unresolved\"}", "0"},
      {"ntpserve_sync_failures_total{reason=\"refused\"}", "1"},
      {"ntpserve_sync_failures_total{reason=\"no_reply\"}", "2"},
      {"ntpserve_sync_failures_total{reason=\"rejected\"}", "3"},
      {"ntpserve_sync_failures_total{reason=\"clock_stepped\"}", "4"},
      {"ntpserve_sync_failures_total{reason=\"other\"}", "5"},
      {"ntpserve_neighbour_gate_enabled", "1"},
  };
  EXPECT_EQ(samples_of(metrics_text(synchronised())), expected);
}

TEST(Metrics, WhatIsNotThereYetIsLeftOut) {
  // Never synchronised: no measurement, no age, nothing served.
  MetricsInput fresh;
  fresh.stats.stratum = 16;
  const std::string text = metrics_text(fresh);
  const std::map<std::string, std::string> got = samples_of(text);
  EXPECT_EQ(got.size(), 11u);  // the counters, the state, six causes and the gate
  EXPECT_EQ(got.at("ntpserve_stratum"), "16");
  EXPECT_EQ(got.at("ntpserve_neighbour_gate_enabled"), "0");
  for (const char* absent : {"ntpserve_sync_offset_seconds", "ntpserve_sync_delay_seconds",
                             "ntpserve_root_dispersion_seconds",
                             "ntpserve_last_sync_age_seconds"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // Gone stale: the last measurement and its age stay, nothing is served.
  MetricsInput stale = synchronised();
  stale.stats.synced = stale.sync.synced = 0;
  stale.stats.stratum = 16;
  const std::map<std::string, std::string> after = samples_of(metrics_text(stale));
  EXPECT_EQ(after.at("ntpserve_sync_offset_seconds"), "-0.0125");
  EXPECT_EQ(after.at("ntpserve_last_sync_age_seconds"), "100");
  EXPECT_EQ(after.count("ntpserve_root_dispersion_seconds"), 0u);
}

TEST(Metrics, TheRootDispersionServedNow) {
  SyncReport sync;
  sync.synced = 1;
  sync.root_dispersion_ms = 0.5;
  sync.dispersion_ppm = 1000.0;  // until a second sync has measured the rate
  EXPECT_DOUBLE_EQ(served_root_dispersion_ms(sync, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(served_root_dispersion_ms(sync, 2.0), 2.5);
  EXPECT_LT(served_root_dispersion_ms(sync, -1.0), 0.0);  // no good sync of ours yet
  sync.synced = 0;
  EXPECT_LT(served_root_dispersion_ms(sync, 2.0), 0.0);
}

}  // namespace
}  // namespace ntpserve
