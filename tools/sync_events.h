// What ntpserve prints about the syncs it drives: a failure once per reason
// in a row, a change of the sync state, and the good sync that ends a run of
// failures. Pure: the caller runs the attempts, reads the reports and
// prints the lines.
#pragma once

#include <string>
#include <vector>

namespace ntpserve {

// One attempt: good, or failed with the reason a person reads.
struct Attempt {
  bool good = false;
  std::string reason;
};

// The library's sync state right after the attempt.
struct SyncState {
  int synced = 0;
  int served_stratum = 16;
  double offset_ms = 0.0;
};

enum class EventKind { sync_failed, synchronised, unsynchronised };

struct Event {
  EventKind kind = EventKind::sync_failed;
  std::string reason;  // sync_failed only
  SyncState state;
};

class SyncEvents {
 public:
  // The events to print after `attempt`, given the state it left.
  std::vector<Event> after(const Attempt& attempt, const SyncState& state);

 private:
  bool failing_ = false;  // the last attempt failed, for reason_
  std::string reason_;
  SyncState shown_;  // what the last state line said (none yet: unsynchronised)
};

// The reason for a failed ntp_sync_now, from the message it left: the
// query's own message as it is, or, for a reply that came but was rejected,
// "the upstream's reply was not usable".
std::string failure_reason(const std::string& message);

// HOST:PORT, with an IPv6 address in brackets ([::1]:123).
std::string host_port(const std::string& host, int port);

// `text` as a JSON string literal, quotes included, escaped as the
// library's reports escape (valid UTF-8 kept, other bytes as \u00XX).
std::string json_quoted(const std::string& text);

// The line (with its newline) that shows `event` about upstream HOST:PORT.
std::string event_line(const Event& event, const std::string& host, int port, bool json);

}  // namespace ntpserve
