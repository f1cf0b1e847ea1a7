// SPDX-License-Identifier: MIT
// ntpserve's command line: its options, read by getopt_long (so --opt=value
// works wherever --opt value does), the one rule for a bad one, and the
// help. Pure but for getopt's own globals, which each parse resets.
#pragma once

#include <optional>
#include <string>

namespace ntpserve {

inline constexpr int kNtpPort = 123;             // what a port of 0 means
inline constexpr int kDefaultServePort = 12300;  // no root needed
inline constexpr int kDefaultIntervalSec = 64;
inline constexpr int kMinIntervalSec = 16;
inline constexpr int kMaxIntervalSec = 3600;
inline constexpr int kDefaultMetricsEverySec = 15;  // Prometheus's own scrape interval

struct CommandLine {
  enum class Mode { serve, query, help, version };
  Mode mode = Mode::serve;
  bool json = false;
  // Server mode: the port to serve. Query mode: the server's port. A 0
  // given is already 123 here.
  int port = kDefaultServePort;

  // Server mode.
  std::string upstream_host;  // empty: none
  int upstream_port = kNtpPort;
  int interval_sec = kDefaultIntervalSec;
  int stats_every_sec = 0;  // 0: never
  std::string metrics_file;  // empty: none
  int metrics_every_sec = kDefaultMetricsEverySec;

  // Query mode.
  std::string host;
};

// The command line, or `error`: the one line that says what is wrong and
// how to mend it ("--port 65536 is out of range - give 0 (for 123) or 1 to
// 65535"), which ntpserve prints behind "ntpserve: " before it exits 2.
struct ParsedCommandLine {
  std::optional<CommandLine> line;
  std::string error;
};
ParsedCommandLine parse_command_line(int argc, char* const argv[]);

// What --help prints.
std::string help_text();

// What an --upstream "" says: a systemd unit passes it when its UPSTREAM is
// unset.
inline constexpr const char* kEmptyUpstream =
    "--upstream is empty - name the upstream NTP server (under systemd: "
    "systemctl edit ntpserve, then [Service] Environment=UPSTREAM=HOST)";

}  // namespace ntpserve
