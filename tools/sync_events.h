// SPDX-License-Identifier: MIT
// What ntpserve prints about the syncs it drives: a failure once per reason
// in a row, a change of the sync state, and the good sync that ends a run of
// failures. Pure: the caller runs the attempts, reads the reports and
// prints the lines.
#pragma once

#include <string>
#include <vector>

namespace ntpserve {

// One attempt: good, or failed with the reason a person reads; `at_sec` is
// when it began, on a clock that only runs forward (seconds, any origin).
struct Attempt {
  bool good = false;
  std::string reason;
  double at_sec = 0.0;
};

// The library's sync state right after the attempt.
struct SyncState {
  int synced = 0;
  int served_stratum = 16;
  double offset_ms = 0.0;
};

// withdrawn: the library ended the synchronised state between two attempts,
// which only the host clock makes it do (a step, or a slew past its limit).
enum class EventKind { sync_failed, synchronised, unsynchronised, withdrawn };

struct Event {
  EventKind kind = EventKind::sync_failed;
  std::string reason;  // sync_failed only
  SyncState state;
  // A synchronised event that ends a run of failures: how many attempts
  // failed, and the time from the start of the first of them to the start
  // of the good one. 0 for every other event.
  int failed_attempts = 0;
  double outage_sec = 0.0;
};

class SyncEvents {
 public:
  // The events to print after `attempt`, given the state it left.
  std::vector<Event> after(const Attempt& attempt, const SyncState& state);
  // The events to print when the state, read between attempts, is `state`:
  // a withdrawal when it is unsynchronised while the last line said
  // synchronised.
  std::vector<Event> between(const SyncState& state);

 private:
  bool failing_ = false;  // the last attempt failed, for reason_
  std::string reason_;
  int failures_ = 0;            // in the current run of failures
  double first_failure_at_ = 0;  // its first attempt's start
  SyncState shown_;  // what the last state line said (none yet: unsynchronised)
};

// HOST:PORT, with an IPv6 address in brackets ([::1]:123).
std::string host_port(const std::string& host, int port);

// `text` as a JSON string literal, quotes included, escaped as the
// library's reports escape (valid UTF-8 kept, other bytes as \u00XX).
std::string json_quoted(const std::string& text);

// The line (with its newline) that shows `event` about upstream HOST:PORT;
// `time` (line_format.h) goes into the JSON form, the caller puts it in
// front of the text form.
std::string event_line(const Event& event, const std::string& host, int port, bool json,
                       const std::string& time);

}  // namespace ntpserve
