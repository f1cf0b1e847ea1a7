// SPDX-License-Identifier: MIT
// How ntpserve's server-mode lines are dated and shaped: the time stamp of
// every line, the head of every JSON event, the journal test and the length
// of an outage in words. Pure: the caller reads the clock and the
// environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ntpserve {

// ISO 8601 in UTC with milliseconds, "2025-01-01T12:00:00.123Z", for a
// real-time clock reading (seconds since 1970 and nanoseconds, the
// milliseconds cut, never rounded up into the next second).
std::string iso_time(std::int64_t unix_sec, long nanoseconds);

// {"event":"EVENT","time":"TIME" - the start of every JSON event, which the
// caller continues with its own keys and closes. The event stays the first
// key, so that a search for {"event":"NAME" still finds its lines.
std::string json_head(std::string_view event, std::string_view time);

// Every line of `lines` (each ending in a newline) with "TIME " in front.
std::string stamped(std::string_view lines, std::string_view time);

// True when JOURNAL_STREAM (`value`, "DEVICE:INODE" in decimal, as systemd
// sets it) names the stream with this device and inode: that stream is the
// journal, which dates each line itself. A child that inherited the variable
// but writes elsewhere (a pipe, a file) does not match.
bool journal_stream_is(const char* value, std::uint64_t device, std::uint64_t inode);

// A length of time as a person reads it: "42 s", "3 min 12 s", "2 h 05 min"
// (whole seconds, rounded).
std::string duration_text(double seconds);

}  // namespace ntpserve
