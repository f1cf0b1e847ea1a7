// SPDX-License-Identifier: MIT
// ntpserve's command line read into its values: --opt=value as --opt value,
// a port of 0 as 123, a query's HOST written as --upstream is. Every bad
// line is tried by running ntpserve (packaging/test_ntpserve.py); here only
// that an error comes back alone, and that each parse starts afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace ntpserve {
namespace {

using Mode = CommandLine::Mode;

ParsedCommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "ntpserve");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

TEST(CommandLine, GoodLinesAndTheirValues) {
  struct Case {
    std::vector<std::string> words;
    Mode mode;
    int port;
    std::string host;  // the upstream's, or the query's
    int host_port;
    int interval = kDefaultIntervalSec;
    std::string metrics_file = "";
    int metrics_every = kDefaultMetricsEverySec;
    bool json = false;
  };
  const std::vector<Case> cases = {
      {{}, Mode::serve, 12300, "", 123},
      {{"--port=0"}, Mode::serve, 123, "", 123},
      {{"--port", "0"}, Mode::serve, 123, "", 123},
      {{"--port", "1", "--port", "00002"}, Mode::serve, 2, "", 123},  // the last one counts
      {{"--upstream=h:0", "--interval=16"}, Mode::serve, 12300, "h", 123, 16},
      {{"--upstream", "[::1]:4123", "--interval", "3600"}, Mode::serve, 12300, "::1", 4123, 3600},
      {{"--metrics-file=/x/n.prom"}, Mode::serve, 12300, "", 123, 64, "/x/n.prom"},
      {{"--metrics-every=60", "--metrics-file", "m.prom", "--json"}, Mode::serve, 12300, "", 123,
       64, "m.prom", 60, true},
      {{"query", "h"}, Mode::query, 123, "h", 0},
      {{"query", "--json", "h:0"}, Mode::query, 123, "h", 0, 64, "", 15, true},
      {{"query", "[::1]:12300"}, Mode::query, 12300, "::1", 0},
      {{"query", "h", "--port=12300"}, Mode::query, 12300, "h", 0},
      {{"query", "--port", "0", "h"}, Mode::query, 123, "h", 0},
      {{"query", "--", "h"}, Mode::query, 123, "h", 0},
      {{"--help"}, Mode::help, 12300, "", 123},
      {{"-h"}, Mode::help, 12300, "", 123},
      {{"--version"}, Mode::version, 12300, "", 123},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += w + " ";
    SCOPED_TRACE(words);
    const ParsedCommandLine got = parse(c.words);
    ASSERT_TRUE(got.line) << got.error;
    EXPECT_EQ(got.error, "");
    const CommandLine& line = *got.line;
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.port, c.port);
    if (c.mode == Mode::query) {
      EXPECT_EQ(line.host, c.host);
    } else {
      EXPECT_EQ(line.upstream_host, c.host);
      EXPECT_EQ(line.upstream_port, c.host_port);
    }
    EXPECT_EQ(line.interval_sec, c.interval);
    EXPECT_EQ(line.metrics_file, c.metrics_file);
    EXPECT_EQ(line.metrics_every_sec, c.metrics_every);
    EXPECT_EQ(line.json, c.json);
  }
}

TEST(CommandLine, AnErrorComesAloneAndTheNextParseStartsAfresh) {
  for (int round = 0; round < 2; ++round) {
    const ParsedCommandLine bad = parse({"--json", "--port", "65536"});
    EXPECT_FALSE(bad.line);
    EXPECT_EQ(bad.error, "--port 65536 is out of range - give 0 (for 123) or 1 to 65535");
    const ParsedCommandLine short_bad = parse({"-hx"});
    EXPECT_EQ(short_bad.error, "unknown option -hx - see ntpserve --help for the options");
    const ParsedCommandLine good = parse({"--port=12301"});
    ASSERT_TRUE(good.line) << good.error;
    EXPECT_EQ(good.line->port, 12301);
  }
}

}  // namespace
}  // namespace ntpserve
