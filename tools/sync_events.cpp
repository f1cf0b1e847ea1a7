// SPDX-License-Identifier: MIT
#include "sync_events.h"

#include <cstdio>
#include <vector>

#include "line_format.h"
#include "status_render.h"

namespace ntpserve {

std::vector<Event> SyncEvents::after(const Attempt& attempt, const SyncState& state) {
  std::vector<Event> events;
  if (!attempt.good) {
    if (!failing_) {
      failures_ = 0;
      first_failure_at_ = attempt.at_sec;
    }
    ++failures_;
    if (!(failing_ && attempt.reason == reason_)) {
      events.push_back({EventKind::sync_failed, attempt.reason, state});
    }
  }
  const bool changed = state.synced != shown_.synced ||
                       (state.synced != 0 && state.served_stratum != shown_.served_stratum);
  const bool recovered = attempt.good && failing_;
  if (changed || recovered) {
    Event e{state.synced != 0 ? EventKind::synchronised : EventKind::unsynchronised, "", state};
    if (recovered) {
      e.failed_attempts = failures_;
      e.outage_sec = attempt.at_sec - first_failure_at_;
    }
    events.push_back(e);
    shown_ = state;
  }
  failing_ = !attempt.good;
  reason_ = attempt.good ? std::string() : attempt.reason;
  return events;
}

std::vector<Event> SyncEvents::between(const SyncState& state) {
  if (state.synced != 0 || shown_.synced == 0) return {};
  shown_ = state;
  return {Event{EventKind::withdrawn, "", state}};
}

std::string host_port(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string json_quoted(const std::string& text) {
  std::vector<char> out(text.size() * 6 + 1);
  ntpserver::json_escape(out.data(), out.size(), text.c_str());
  std::string quoted = "\"";
  quoted += out.data();
  quoted += '"';
  return quoted;
}

std::string event_line(const Event& e, const std::string& host, int port, bool json,
                       const std::string& time) {
  char line[1024];
  const std::string where = host_port(host, port);
  const bool recovery = e.kind == EventKind::synchronised && e.failed_attempts > 0;
  if (json) {
    const std::string upstream =
        ",\"upstream\":" + json_quoted(host) + ",\"upstream_port\":" + std::to_string(port);
    if (e.kind == EventKind::sync_failed) {
      return json_head("sync_failed", time) + upstream + ",\"error\":" + json_quoted(e.reason) +
             "}\n";
    }
    std::snprintf(line, sizeof line, ",\"stratum\":%d,\"offset_ms\":%.3f", e.state.served_stratum,
                  e.state.offset_ms);
    const char* name = e.kind == EventKind::synchronised ? "synchronised"
                       : e.kind == EventKind::withdrawn  ? "withdrawn"
                                                         : "unsynchronised";
    std::string out = json_head(name, time) + upstream + line;
    if (e.kind == EventKind::withdrawn) out += ",\"reason\":\"host clock stepped or slewed\"";
    if (recovery) {
      std::snprintf(line, sizeof line, ",\"outage_s\":%.1f,\"failed_attempts\":%d", e.outage_sec,
                    e.failed_attempts);
      out += line;
    }
    return out + "}\n";
  }
  switch (e.kind) {
    case EventKind::sync_failed:
      return "sync with " + where + " failed: " + e.reason + "\n";
    case EventKind::synchronised: {
      std::snprintf(line, sizeof line, ": serving stratum %d, offset %+.3f ms",
                    e.state.served_stratum, e.state.offset_ms);
      std::string out = "synchronised to " + where + line;
      if (recovery) {
        std::snprintf(line, sizeof line, "; the outage lasted %s (%d failed attempt%s)",
                      duration_text(e.outage_sec).c_str(), e.failed_attempts,
                      e.failed_attempts == 1 ? "" : "s");
        out += line;
      }
      return out + "\n";
    }
    case EventKind::withdrawn:
      std::snprintf(line, sizeof line,
                    " withdrawn: the host clock was stepped (or slewed 128 ms) since the last sync;"
                    " serving as unsynchronised (stratum %d) and measuring again\n",
                    e.state.served_stratum);
      return "sync with " + where + line;
    case EventKind::unsynchronised:
      break;
  }
  std::snprintf(line, sizeof line, " lost: serving as unsynchronised (stratum %d)\n",
                e.state.served_stratum);
  return "sync with " + where + line;
}

}  // namespace ntpserve
