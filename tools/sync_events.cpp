#include "sync_events.h"

#include <cstdio>
#include <vector>

#include "status.h"

namespace ntpserve {

std::vector<Event> SyncEvents::after(const Attempt& attempt, const SyncState& state) {
  std::vector<Event> events;
  if (!attempt.good && !(failing_ && attempt.reason == reason_)) {
    events.push_back({EventKind::sync_failed, attempt.reason, state});
  }
  const bool changed = state.synced != shown_.synced ||
                       (state.synced != 0 && state.served_stratum != shown_.served_stratum);
  const bool recovered = attempt.good && failing_;
  if (changed || recovered) {
    events.push_back({state.synced != 0 ? EventKind::synchronised : EventKind::unsynchronised, "",
                      state});
    shown_ = state;
  }
  failing_ = !attempt.good;
  reason_ = attempt.good ? std::string() : attempt.reason;
  return events;
}

std::string failure_reason(const std::string& message) {
  // ntp_sync_now's one message of its own; every other one is the query's
  // ("cannot resolve host ...", "no reply from ...", a socket error).
  if (message.rfind("sync with ", 0) == 0) return "the upstream's reply was not usable";
  return message.empty() ? "the sync failed without a message" : message;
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

std::string event_line(const Event& e, const std::string& host, int port, bool json) {
  char line[1024];
  const std::string where = host_port(host, port);
  if (json) {
    const std::string head = "{\"event\":\"";
    const std::string upstream =
        ",\"upstream\":" + json_quoted(host) + ",\"upstream_port\":" + std::to_string(port);
    if (e.kind == EventKind::sync_failed) {
      return head + "sync_failed\"" + upstream + ",\"error\":" + json_quoted(e.reason) + "}\n";
    }
    std::snprintf(line, sizeof line, ",\"stratum\":%d,\"offset_ms\":%.3f}\n",
                  e.state.served_stratum, e.state.offset_ms);
    return head + (e.kind == EventKind::synchronised ? "synchronised\"" : "unsynchronised\"") +
           upstream + line;
  }
  switch (e.kind) {
    case EventKind::sync_failed:
      return "sync with " + where + " failed: " + e.reason + "\n";
    case EventKind::synchronised:
      std::snprintf(line, sizeof line, ": serving stratum %d, offset %+.3f ms\n",
                    e.state.served_stratum, e.state.offset_ms);
      return "synchronised to " + where + line;
    case EventKind::unsynchronised:
      break;
  }
  std::snprintf(line, sizeof line, " lost: serving as unsynchronised (stratum %d)\n",
                e.state.served_stratum);
  return "sync with " + where + line;
}

}  // namespace ntpserve
