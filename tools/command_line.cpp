// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <getopt.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "sync_events.h"  // json_quoted
#include "upstream_arg.h"

namespace ntpserve {

namespace {

enum OptionId {
  kPort = 256,
  kUpstream,
  kInterval,
  kStatsEvery,
  kMetricsFile,
  kMetricsEvery,
  kJson,
  kHelp,
  kVersion,
};

constexpr option kOptions[] = {
    {"port", required_argument, nullptr, kPort},
    {"upstream", required_argument, nullptr, kUpstream},
    {"interval", required_argument, nullptr, kInterval},
    {"stats-every", required_argument, nullptr, kStatsEvery},
    {"metrics-file", required_argument, nullptr, kMetricsFile},
    {"metrics-every", required_argument, nullptr, kMetricsEvery},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// "-": every argument in its order, words as option 1 (so that no
// POSIXLY_CORRECT stops at the first word); ":": a missing value is told
// apart from an unknown option.
constexpr const char* kShortOptions = "-:h";

constexpr const char* kPortRange = "give 0 (for 123) or 1 to 65535";
constexpr const char* kHostForms =
    "write NAME, ADDRESS, NAME:PORT or [IPv6]:PORT, with PORT 0 (for 123) or 1 to 65535";
constexpr const char* kQueryForm = "write ntpserve query HOST[:PORT] [--port PORT] [--json]";

const option* option_with(int id) {
  for (const option* o = kOptions; o->name != nullptr; ++o) {
    if (o->val == id) return o;
  }
  return nullptr;
}

std::string dashed(int id) {
  if (id == 'h') return "-h";
  const option* o = option_with(id);
  return o != nullptr ? std::string("--") + o->name : "?";
}

// What a numeric option takes, for its messages.
struct Range {
  int low;
  int high;
  const char* give;
};

Range range_of(int id) {
  switch (id) {
    case kPort:
      return {0, 65535, kPortRange};
    case kInterval:
      return {kMinIntervalSec, kMaxIntervalSec, "give 16 to 3600 seconds"};
    default:  // kStatsEvery, kMetricsEvery
      return {1, 86400, "give 1 to 86400 seconds"};
  }
}

// What a value-taking option's missing value should have been.
std::string wanted(int id) {
  switch (id) {
    case kUpstream:
      return kHostForms;
    case kMetricsFile:
      return "name the file to write, e.g. /var/lib/prometheus/node-exporter/ntpserve.prom";
    default:
      return range_of(id).give;
  }
}

// An option word that is not one of ours, as typed ("--bogus=1" is
// "--bogus"): the options it could abbreviate are named in full, since
// only whole names are taken.
std::string unknown_option(std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  if (name.starts_with("--") && name.size() > 2) {
    std::string full;
    for (const option* o = kOptions; o->name != nullptr; ++o) {
      if (std::string_view(o->name).starts_with(name.substr(2))) {
        full += (full.empty() ? "--" : " or --") + std::string(o->name);
      }
    }
    if (!full.empty()) {
      return std::string(name) + " is not an option - write it in full: " + full;
    }
  }
  return "unknown option " + std::string(name) + " - see ntpserve --help for the options";
}

class Parser {
 public:
  Parser(int argc, char* const argv[]) : argc_(argc), argv_(argv) {}

  ParsedCommandLine run() {
    int first = 1;
    if (argc_ > 1 && std::strcmp(argv_[1], "query") == 0) {
      line_.mode = CommandLine::Mode::query;
      line_.port = kNtpPort;
      first = 2;
    }
    opterr = 0;
    optind = 0;  // glibc: start afresh, whatever an earlier parse left
    // optind 0 starts at argv[1]; a query's arguments start after "query".
    std::vector<char*> args(argv_, argv_ + argc_);
    if (first == 2) args.erase(args.begin() + 1);
    const int count = static_cast<int>(args.size());
    for (;;) {
      const int at = optind == 0 ? 1 : optind;
      int index = -1;
      const int id = getopt_long(count, args.data(), kShortOptions, kOptions, &index);
      if (id == -1) break;
      const std::string_view word = at < count ? args[at] : "";
      if (!take(id, word, count)) return {std::nullopt, error_};
    }
    // Words after "--" are words, whatever they look like.
    for (int i = optind; i < count; ++i) {
      if (!operand(args[i])) return {std::nullopt, error_};
    }
    if (!finish()) return {std::nullopt, error_};
    return {line_, ""};
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool query() const { return line_.mode == CommandLine::Mode::query; }

  // Whether `word` names option `id` in full: getopt_long also takes any
  // unambiguous abbreviation, which a later option could make ambiguous.
  static bool in_full(std::string_view word, int id) {
    if (!word.starts_with("--")) return true;
    const option* o = option_with(id);
    return o != nullptr && word.substr(2, word.find('=') - 2) == o->name;
  }

  bool take(int id, std::string_view word, int count) {
    if (id == 1) return operand(optarg);
    if (id == '?') {
      // Not ours, or one of ours that takes no value given one (--json=1).
      const bool valueless = optopt == kJson || optopt == kHelp || optopt == kVersion;
      if (!valueless || !in_full(word, optopt)) return fail(unknown_option(word));
      return fail(dashed(optopt) + " takes no value - write " + dashed(optopt) + " alone");
    }
    const int named = id == ':' ? optopt : id;
    if (!in_full(word, named)) return fail(unknown_option(word));
    if (id == ':') return fail(dashed(named) + " needs a value - " + wanted(named));
    if (id == 'h' || id == kHelp || id == kVersion) {
      if (count != 2 || query()) {
        return fail(std::string(word) + " takes no other arguments - write ntpserve " +
                    std::string(word) + " alone");
      }
      line_.mode = id == kVersion ? CommandLine::Mode::version : CommandLine::Mode::help;
      return true;
    }
    if (id == kJson) {
      line_.json = true;
      return true;
    }
    const std::string value = optarg;
    // A value never begins with "--": `--upstream --json` is a host left
    // out, not a host called "--json".
    if (value.starts_with("--")) {
      return fail(dashed(id) + " needs a value, not the option " + value + " - " + wanted(id));
    }
    if (query() && id != kPort) {
      return fail(dashed(id) + " belongs to server mode - leave it out of a query");
    }
    switch (id) {
      case kUpstream:
        return upstream(value);
      case kMetricsFile:
        if (value.empty()) return fail("--metrics-file is empty - " + wanted(id));
        line_.metrics_file = value;
        return true;
      case kMetricsEvery:
        metrics_every_given_ = true;
        break;
      case kPort:
        port_given_ = true;
        break;
      default:
        break;
    }
    const std::optional<int> n = number(id, value);
    if (!n) return false;
    switch (id) {
      case kPort:
        line_.port = *n == 0 ? kNtpPort : *n;
        break;
      case kInterval:
        line_.interval_sec = *n;
        break;
      case kStatsEvery:
        line_.stats_every_sec = *n;
        break;
      default:  // kMetricsEvery
        line_.metrics_every_sec = *n;
        break;
    }
    return true;
  }

  // The value of a numeric option: digits alone, within its range.
  std::optional<int> number(int id, const std::string& value) {
    const Range range = range_of(id);
    if (value.empty()) {
      fail(dashed(id) + " needs a value - " + range.give);
      return std::nullopt;
    }
    const std::optional<long long> n = digits_value(value);
    if (!n) {
      fail(dashed(id) + " " + json_quoted(value) + " is not a number - " + range.give +
           ", in digits alone");
      return std::nullopt;
    }
    if (*n < range.low || *n > range.high) {
      fail(dashed(id) + " " + value + " is out of range - " + range.give);
      return std::nullopt;
    }
    return static_cast<int>(*n);
  }

  // Why `parsed`, which parse_upstream made of `value` (--upstream's, or a
  // query's HOST: `what`), is refused; an empty one is the caller's.
  bool refuse_host(const UpstreamArg& parsed, const std::string& what,
                   const std::string& value) {
    switch (parsed.status) {
      case UpstreamArg::Status::bad_port:
        return fail("bad port in " + what + " " + json_quoted(value) + " - " + kPortRange);
      case UpstreamArg::Status::ambiguous:
        return fail("ambiguous " + what + " " + value + " - write " + bracketed_forms(value));
      default:
        return fail("bad " + what + " " + json_quoted(value) + " - " + kHostForms);
    }
  }

  bool upstream(const std::string& value) {
    const UpstreamArg parsed = parse_upstream(value);
    if (parsed.status == UpstreamArg::Status::empty) return fail(kEmptyUpstream);
    if (parsed.status != UpstreamArg::Status::ok) return refuse_host(parsed, "--upstream", value);
    line_.upstream_host = parsed.host;
    line_.upstream_port = parsed.port == 0 ? kNtpPort : parsed.port;
    return true;
  }

  bool operand(const std::string& word) {
    if (word == "query") {
      return fail("\"query\" must come first - " + std::string(kQueryForm));
    }
    if (!query()) {
      return fail("unexpected argument " + json_quoted(word) +
                  " - server mode takes options alone (see ntpserve --help)");
    }
    if (host_given_) {
      return fail("unexpected argument " + json_quoted(word) + " - a query asks one HOST");
    }
    host_given_ = true;
    host_spec_ = word;
    return true;
  }

  bool finish() {
    if (line_.mode == CommandLine::Mode::help || line_.mode == CommandLine::Mode::version) {
      return true;
    }
    if (metrics_every_given_ && line_.metrics_file.empty()) {
      return fail("--metrics-every needs --metrics-file - name the file to write");
    }
    if (!query()) return true;
    const UpstreamArg parsed = parse_upstream(host_spec_);
    if (parsed.status == UpstreamArg::Status::empty) {
      return fail("query needs a HOST - " + std::string(kQueryForm));
    }
    if (parsed.status != UpstreamArg::Status::ok) return refuse_host(parsed, "HOST", host_spec_);
    if (parsed.port_given && port_given_) {
      return fail("the port is given twice, in HOST:PORT and by --port - give it once");
    }
    line_.host = parsed.host;
    if (parsed.port_given) line_.port = parsed.port == 0 ? kNtpPort : parsed.port;
    return true;
  }

  const int argc_;
  char* const* argv_;
  CommandLine line_;
  std::string error_;
  bool port_given_ = false;
  bool metrics_every_given_ = false;
  bool host_given_ = false;
  std::string host_spec_;
};

constexpr const char* kHelpText =
    "NAME\n"
    "    ntpserve - run an SNTP time server, or query an NTP server once\n"
    "\n"
    "SYNOPSIS\n"
    "    ntpserve [--port PORT] [--upstream HOST[:PORT]] [--interval SECONDS]\n"
    "             [--stats-every SECONDS] [--json]\n"
    "             [--metrics-file PATH [--metrics-every SECONDS]]\n"
    "    ntpserve query HOST[:PORT] [--port PORT] [--json]\n"
    "    ntpserve --help | -h | --version\n"
    "\n"
    "DESCRIPTION\n"
    "    Server mode (the default) answers SNTP requests on UDP PORT of every\n"
    "    IPv4 and IPv6 address until SIGINT, SIGTERM or SIGHUP. Until a sync with\n"
    "    the upstream succeeds, replies say \"not synchronised\" (leap 3, stratum\n"
    "    16). With --upstream it measures HOST at once and then every SECONDS,\n"
    "    and serves the host clock plus the measured offset at the upstream's\n"
    "    stratum + 1; the host clock itself is never set. It prints a line at\n"
    "    start (whether IPv6 is served too, which it is not when the host has no\n"
    "    IPv6 or another program holds the port on it; whether the neighbour gate\n"
    "    is on, and why not; without --upstream, that clients refuse the\n"
    "    server); a line with the reason when a sync fails\n"
    "    (once while the reason stays the same); a line when it becomes\n"
    "    synchronised, recovers after failures (with how long and how many\n"
    "    attempts failed), goes stale, or is withdrawn because the host clock was\n"
    "    stepped (it then measures again at once); the counters and the sync\n"
    "    state every --stats-every SECONDS and on SIGUSR1; and a last line with\n"
    "    the counters when it stops. Every line begins with the time (UTC), and\n"
    "    every JSON line has a \"time\" key; text lines written to the systemd\n"
    "    journal leave the date to it.\n"
    "\n"
    "    Query mode (\"query\" must be the first argument) sends one request to\n"
    "    HOST, waits up to 5 s for the reply, and prints the decoded header with\n"
    "    the offset and round-trip delay computed from it. A name's addresses\n"
    "    are asked in the resolver's order, the next when one refuses the\n"
    "    request or has not answered within 0.5 s, each still heard until the\n"
    "    first reply; the output says what each address did. Its exit status\n"
    "    says whether the server is usable.\n"
    "\n"
    "OPTIONS\n"
    "    A value follows its option as the next word or after an equals sign\n"
    "    (--port 123, --port=123); numbers are digits alone, with no sign.\n"
    "    --port PORT\n"
    "        Server mode: the UDP port to serve, 1..65535, or 0 for 123\n"
    "        (default 12300). Query mode: the server's port, the same way\n"
    "        (default 123, the standard port; an ntpserve started without --port\n"
    "        serves 12300), or give it in HOST:PORT.\n"
    "    --upstream HOST[:PORT]\n"
    "        Server mode: the upstream NTP server (name or address; port 123\n"
    "        unless given, 0 meaning 123 too; an IPv6 address with a port as\n"
    "        [ADDR]:PORT, since ::1:123 could be either and is refused). The\n"
    "        HOST of a query is written the same way.\n"
    "    --interval SECONDS\n"
    "        Server mode: time between syncs, 16..3600 (default 64).\n"
    "    --stats-every SECONDS\n"
    "        Server mode: print the counters and the sync state every SECONDS,\n"
    "        1..86400 (default: never).\n"
    "    --metrics-file PATH\n"
    "        Server mode: write the server's metrics to PATH in the Prometheus\n"
    "        text format, at the start and then every --metrics-every SECONDS,\n"
    "        each time whole (written beside it, then renamed over it), for\n"
    "        node_exporter's textfile collector (a PATH ending in .prom in its\n"
    "        directory). The file is removed when the server stops.\n"
    "    --metrics-every SECONDS\n"
    "        Server mode: how often the metrics file is written, 1..86400\n"
    "        (default 15).\n"
    "    --json\n"
    "        Print one JSON object per line instead of text; in server mode\n"
    "        each has an \"event\" and a \"time\" key, a failed start included.\n"
    "    -h, --help\n"
    "        Print this help and exit.\n"
    "    --version\n"
    "        Print the version of ntpserve and of the library it loaded, and exit.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   server mode: stopped by SIGINT, SIGTERM or SIGHUP; query: the\n"
    "        server answered and is usable (synchronised: leap 0 to 2, stratum\n"
    "        1 to 15); --help, --version: done\n"
    "    1   server mode: it could not start (the port, the upstream, the\n"
    "        metrics file); the reason goes to standard error (with --json as a\n"
    "        start_failed event); any mode: the output could not be written\n"
    "    2   bad command line: one line, \"ntpserve: WHAT - HOW TO MEND IT\"\n"
    "    3   query: the server answered, but is not synchronised (leap 3, or\n"
    "        stratum 0 or 16), so clients refuse its time\n"
    "    4   query: nothing answered (no reply within 5 s, every address\n"
    "        refused, or the name did not resolve)\n"
    "    A query with --json says the same in \"verdict\": \"usable\",\n"
    "    \"not_synchronised\" or \"no_answer\".\n"
    "\n"
    "SIGNALS\n"
    "    SIGINT, SIGTERM   stop the server, print the last line and exit 0, at\n"
    "                      once (a sync in flight is abandoned)\n"
    "    SIGHUP            the same (its terminal went away); when started with\n"
    "                      SIGHUP ignored, as by nohup, it stays ignored\n"
    "    SIGUSR1           print the counters and the sync state once\n"
    "    SIGPIPE           ignored: when its output is closed, the server says so\n"
    "                      once on standard error and serves on\n"
    "\n"
    "NOTES\n"
    "    Ports below 1024 (123 among them) need root or CAP_NET_BIND_SERVICE.\n"
    "    An unsynchronised reply carries reference ID ZELM with leap 3 and\n"
    "    stratum 16; real NTP clients refuse it until the server is synchronised.\n"
    "\n"
    "EXAMPLES\n"
    "    ntpserve --port 12300 --upstream ntp.example.net --stats-every 60\n"
    "    ntpserve query 127.0.0.1:12300 --json\n"
    "\n"
    "SEE ALSO\n"
    "    ntpserve(1) for the output formats and the metrics.\n";

}  // namespace

ParsedCommandLine parse_command_line(int argc, char* const argv[]) {
  return Parser(argc, argv).run();
}

std::string help_text() { return kHelpText; }

}  // namespace ntpserve
