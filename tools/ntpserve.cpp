// ntpserve: runs the library's time server in the foreground, or queries an
// NTP server once and prints its reply for a person (or as JSON).
#include <ntpserver.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// The library's own rules, linked from its pure part: the header and its
// timestamps, the reference-ID text, the escaping and the stale rule.
#include "reply_view.h"
#include "sync.h"
#include "sync_events.h"
#include "timestamp.h"

namespace {

using ntpserve::json_quoted;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the library refused or the exchange failed
constexpr int kExitUsage = 2;    // bad command line

// The synopsis alone goes with every command-line error; --help prints it
// inside the whole manual-style text.
constexpr const char* kSynopsis =
    "    ntpserve [--port PORT] [--upstream HOST[:PORT]] [--interval SECONDS]\n"
    "             [--stats-every SECONDS] [--json]\n"
    "    ntpserve query HOST [--port PORT] [--json]\n"
    "    ntpserve --help | -h | --version\n";

constexpr const char* kHelpHead =
    "NAME\n"
    "    ntpserve - run an SNTP time server, or query an NTP server once\n"
    "\n"
    "SYNOPSIS\n";

constexpr const char* kHelpBody =
    "\n"
    "DESCRIPTION\n"
    "    Server mode (the default) answers SNTP requests on UDP PORT of every\n"
    "    IPv4 address until SIGINT or SIGTERM. Until a sync with the upstream\n"
    "    succeeds, replies say \"not synchronised\" (leap 3, stratum 16). With\n"
    "    --upstream it measures HOST at once and then every SECONDS, and serves\n"
    "    the host clock plus the measured offset at the upstream's stratum + 1;\n"
    "    the host clock itself is never set. It prints a line at start; a line\n"
    "    with the reason when a sync fails (once while the reason stays the\n"
    "    same); a line when it becomes synchronised, recovers after failures or\n"
    "    goes stale; the counters and the sync state every --stats-every SECONDS\n"
    "    and on SIGUSR1; and a last line with the counters when it stops.\n"
    "\n"
    "    Query mode (\"query\" must be the first argument) sends one request to\n"
    "    HOST, waits up to 5 s for the reply, and prints the decoded header with\n"
    "    the offset and round-trip delay computed from it.\n"
    "\n"
    "OPTIONS\n"
    "    --port PORT\n"
    "        Server mode: the UDP port to serve, 1..65535, or 0 for 123\n"
    "        (default 12300). Query mode: the server's port (default 123, the\n"
    "        standard port; an ntpserve started without --port serves 12300).\n"
    "    --upstream HOST[:PORT]\n"
    "        Server mode: the upstream NTP server (name or address; port 123\n"
    "        unless given; an IPv6 address with a port as [ADDR]:PORT).\n"
    "    --interval SECONDS\n"
    "        Time between syncs, kept within 16..3600; 0 or less means 64\n"
    "        (default 64).\n"
    "    --stats-every SECONDS\n"
    "        Print the counters and the sync state every SECONDS, 1..86400\n"
    "        (default: never).\n"
    "    --json\n"
    "        Print one JSON object per line instead of text; in server mode\n"
    "        each has an \"event\" key, a failed start included.\n"
    "    -h, --help\n"
    "        Print this help and exit.\n"
    "    --version\n"
    "        Print the library's version and exit.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   success (server mode: stopped by SIGINT or SIGTERM)\n"
    "    1   the server could not start, the upstream was refused, or the\n"
    "        query failed; the library's message goes to standard error (a\n"
    "        query with --json prints it as {\"ok\":false,...} on standard output)\n"
    "    2   bad command line\n"
    "\n"
    "SIGNALS\n"
    "    SIGINT, SIGTERM   stop the server and exit 0\n"
    "    SIGUSR1           print the counters and the sync state once\n"
    "\n"
    "NOTES\n"
    "    Ports below 1024 (123 among them) need root or CAP_NET_BIND_SERVICE.\n"
    "    An unsynchronised reply carries reference ID ZELM with leap 3 and\n"
    "    stratum 16; real NTP clients refuse it until the server is synchronised.\n"
    "\n"
    "EXAMPLES\n"
    "    ntpserve --port 12300 --upstream ntp.example.net --stats-every 60\n"
    "    ntpserve query 127.0.0.1 --port 12300 --json\n"
    "\n"
    "SEE ALSO\n"
    "    ntpserve(1) for the output formats.\n";

// This program's own readings of the real-time clock; the library's go
// through its own clock module.
ntpserver::NtpTime clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ntpserver::ntp_from_timespec(ts);
}

bool parse_int(const char* text, int lo, int hi, int* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

int usage_error(const char* what, const char* value) {
  std::fprintf(stderr,
               "ntpserve: %s%s%s\n\nUsage:\n%s\n"
               "An ntpserve started without --port serves 12300; ask it with\n"
               "    ntpserve query 127.0.0.1 --port 12300\n"
               "Run 'ntpserve --help' for the options.\n",
               what, value ? ": " : "", value ? value : "", kSynopsis);
  return kExitUsage;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; a bare address with several colons is
// an IPv6 address without a port.
bool split_host_port(const std::string& spec, std::string* host, int* port) {
  *port = 0;
  std::string port_text;
  if (!spec.empty() && spec[0] == '[') {
    const auto close = spec.find(']');
    if (close == std::string::npos) return false;
    *host = spec.substr(1, close - 1);
    if (close + 1 < spec.size()) {
      if (spec[close + 1] != ':') return false;
      port_text = spec.substr(close + 2);
    }
  } else {
    const auto colon = spec.find(':');
    if (colon != std::string::npos && spec.find(':', colon + 1) == std::string::npos) {
      *host = spec.substr(0, colon);
      port_text = spec.substr(colon + 1);
    } else {
      *host = spec;
    }
  }
  if (host->empty()) return false;
  return port_text.empty() || parse_int(port_text.c_str(), 1, 65535, port);
}

// Value of a key in one of the library's flat JSON reports (numbers only).
double json_number(const std::string& json, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const auto at = json.find(needle);
  return at == std::string::npos ? 0.0 : std::strtod(json.c_str() + at + needle.size(), nullptr);
}

std::uint64_t json_unsigned(const std::string& json, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const auto at = json.find(needle);
  return at == std::string::npos ? 0
                                 : std::strtoull(json.c_str() + at + needle.size(), nullptr, 10);
}

// ---- output ----

// Lines come from the main thread and the sync thread; each goes out whole.
// The same lock serialises the calls of the two reports, whose texts live in
// one static buffer each inside the library.
std::mutex g_output;

void emit(const std::string& line) {
  std::lock_guard lock(g_output);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string stats_report() {
  std::lock_guard lock(g_output);
  return ntp_stats();
}

std::string sync_report() {
  std::lock_guard lock(g_output);
  return ntp_sync_status();
}

// ---- query mode ----

std::string utc_text(const ntpserver::WireTime& w) {
  if (!w.set) return "0 (not set)";
  const auto unix_sec = static_cast<time_t>(static_cast<std::int64_t>(w.time.sec) -
                                            static_cast<std::int64_t>(ntpserver::kUnixToNtpSec));
  tm parts{};
  gmtime_r(&unix_sec, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09u UTC", date,
                static_cast<unsigned>(((w.time.frac & 0xFFFFFFFFu) * 1000000000ULL) >> 32));
  return out;
}

// A power of two in seconds, for poll and precision; 0 when it is absurd.
double log2_seconds(int exponent) {
  return exponent >= -60 && exponent <= 60 ? std::ldexp(1.0, exponent) : 0.0;
}

int run_query(const std::string& host, int port, bool json) {
  std::uint8_t packet[ntpserver::kPacketSize] = {};
  // The request is stamped inside ntp_query, after the name look-up; the
  // reply's origin carries that stamp back, and it is T1. These two readings
  // only bound it, to tell our own request's answer from any other datagram.
  const ntpserver::NtpTime sent_after = clock_now();
  const int got = ntp_query(host.c_str(), port, packet, sizeof packet);
  const ntpserver::NtpTime arrival = clock_now();
  if (got != static_cast<int>(ntpserver::kPacketSize)) {
    if (json) {
      std::printf("{\"ok\":false,\"error\":%s}\n", json_quoted(ntp_last_error()).c_str());
    } else {
      std::fprintf(stderr, "ntpserve: %s\n", ntp_last_error());
    }
    return kExitFailure;
  }
  const ntpserver::ReplyView v = ntpserver::view_reply(packet, sent_after, arrival);
  static const char* const kModes[8] = {"reserved",  "symmetric active", "symmetric passive",
                                        "client",    "server",           "broadcast",
                                        "control",   "private"};
  static const char* const kLeaps[4] = {"no warning", "last minute has 61 seconds",
                                        "last minute has 59 seconds", "alarm (not synchronised)"};
  const double root_delay_ms = v.root_delay_sec * 1000.0;
  const double root_disp_ms = v.root_dispersion_sec * 1000.0;
  if (json) {
    char measured[96] = "\"offset_ms\":null,\"delay_ms\":null";
    if (v.measured) {
      std::snprintf(measured, sizeof measured, "\"offset_ms\":%.3f,\"delay_ms\":%.3f",
                    v.offset_sec * 1000.0, v.delay_sec * 1000.0);
    }
    std::printf(
        "{\"ok\":true,\"server\":%s,\"port\":%d,\"leap\":%d,\"version\":%d,\"mode\":%d,"
        "\"stratum\":%d,\"poll\":%d,\"precision\":%d,\"root_delay_ms\":%.3f,"
        "\"root_dispersion_ms\":%.3f,\"refid\":%s,\"reference\":%s,\"origin\":%s,"
        "\"receive\":%s,\"transmit\":%s,%s}\n",
        json_quoted(host).c_str(), port, v.leap, v.version, v.mode, v.stratum, v.poll,
        v.precision, root_delay_ms, root_disp_ms, json_quoted(v.refid).c_str(),
        json_quoted(utc_text(v.reference)).c_str(), json_quoted(utc_text(v.origin)).c_str(),
        json_quoted(utc_text(v.receive)).c_str(), json_quoted(utc_text(v.transmit)).c_str(),
        measured);
    return kExitOk;
  }
  std::printf("server     %s port %d\n", host.c_str(), port);
  std::printf("leap       %d (%s)\n", v.leap, kLeaps[v.leap]);
  std::printf("version    %d\n", v.version);
  std::printf("mode       %d (%s)\n", v.mode, kModes[v.mode]);
  std::printf("stratum    %d%s\n", v.stratum, v.stratum >= 16 ? " (unsynchronised)" : "");
  std::printf("poll       %d (%g s)\n", v.poll, log2_seconds(v.poll));
  std::printf("precision  %d (%g s)\n", v.precision, log2_seconds(v.precision));
  std::printf("root delay %.3f ms\n", root_delay_ms);
  std::printf("root disp  %.3f ms\n", root_disp_ms);
  std::printf("refid      %s\n", v.refid);
  std::printf("reference  %s\n", utc_text(v.reference).c_str());
  std::printf("origin     %s\n", utc_text(v.origin).c_str());
  std::printf("receive    %s\n", utc_text(v.receive).c_str());
  std::printf("transmit   %s\n", utc_text(v.transmit).c_str());
  if (v.measured) {
    std::printf("offset     %+.3f ms\n", v.offset_sec * 1000.0);
    std::printf("delay      %.3f ms\n", v.delay_sec * 1000.0);
  } else {
    std::printf("offset     unknown: the reply's origin is not our request's transmit time\n");
    std::printf("delay      unknown\n");
  }
  return kExitOk;
}

// ---- server mode ----

struct UpstreamOption {
  std::string host;  // empty: none
  int port = 0;      // 0: 123
  int interval = 64;
};

// Drives the syncs itself, on a thread of its own, instead of leaving them
// to the library's sync thread: ntp_sync_now's result and message belong to
// the attempt that made them, while a periodic sync in the library leaves no
// trace of a rejected reply (its last-error text is then empty) and no sign
// of when it ran. The schedule and the stale rule are the library's: the
// first sync at once, the next one interval after each attempt ends, and a
// failed attempt more than ten intervals after the last good sync makes the
// server unsynchronised.
class SyncDriver {
 public:
  SyncDriver(UpstreamOption up, bool json) : up_(std::move(up)), json_(json) {
    thread_ = std::thread([this] { run(); });
  }
  ~SyncDriver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();  // a sync in flight ends first: name look-up plus 5 s at most
  }
  SyncDriver(const SyncDriver&) = delete;
  SyncDriver& operator=(const SyncDriver&) = delete;

 private:
  void run() {
    ntpserve::SyncEvents events;
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
      }
      const std::uint64_t now = clock_now().sec;
      ntpserve::Attempt attempt;
      attempt.good = ntp_sync_now() == 0;
      // Nothing else in this program writes the last-error text now.
      if (!attempt.good) attempt.reason = ntpserve::failure_reason(ntp_last_error());
      std::string status = sync_report();
      const int interval = static_cast<int>(json_number(status, "interval"));
      if (!attempt.good && json_number(status, "synced") != 0 &&
          ntpserver::sync_is_stale(now, json_unsigned(status, "last_sync"), interval)) {
        // Setting the upstream anew marks the server unsynchronised and keeps
        // the last measurement, which is what going stale means.
        ntp_set_upstream(up_.host.c_str(), up_.port, interval);
        status = sync_report();
      }
      ntpserve::SyncState state;
      state.synced = static_cast<int>(json_number(status, "synced"));
      state.served_stratum = static_cast<int>(json_number(status, "served_stratum"));
      state.offset_ms = json_number(status, "offset_ms");
      const int port = static_cast<int>(json_number(status, "upstream_port"));
      for (const ntpserve::Event& e : events.after(attempt, state)) {
        emit(ntpserve::event_line(e, up_.host, port, json_));
      }
      due = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
    }
  }

  const UpstreamOption up_;
  const bool json_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

int start_failed(const char* message, bool json) {
  if (json) {
    emit("{\"event\":\"start_failed\",\"error\":" + json_quoted(message) + "}\n");
  } else {
    std::fprintf(stderr, "ntpserve: %s\n", message);
  }
  return kExitFailure;
}

void print_reports(bool json) {
  const std::string stats = stats_report();
  const std::string sync = sync_report();
  if (json) {
    emit("{\"event\":\"stats\",\"stats\":" + stats + ",\"sync\":" + sync + "}\n");
  } else {
    emit(stats + "\n" + sync + "\n");
  }
}

int run_server(int port, const UpstreamOption& up, int stats_every, bool json) {
  if (!up.host.empty()) {
    // The library judges the upstream; it is set again once the server
    // runs, so that ntp_start starts no sync thread of its own.
    if (ntp_set_upstream(up.host.c_str(), up.port, up.interval) != 0) {
      return start_failed(ntp_last_error(), json);
    }
    ntp_set_upstream(nullptr, 0, 0);
  }
  // Signals are taken synchronously below; the library's threads and the
  // sync thread inherit the mask, so none of them is ever interrupted by one.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  if (ntp_start(port) != 0) return start_failed(ntp_last_error(), json);
  if (!up.host.empty() && ntp_set_upstream(up.host.c_str(), up.port, up.interval) != 0) {
    const std::string message = ntp_last_error();
    ntp_stop();
    return start_failed(message.c_str(), json);
  }
  // Report the port actually bound (--port 0 means the standard port) and
  // the upstream as the library stored it.
  const int served = static_cast<int>(json_number(stats_report(), "port"));
  const std::string status = sync_report();
  const int up_port = static_cast<int>(json_number(status, "upstream_port"));
  const int interval = static_cast<int>(json_number(status, "interval"));
  std::string line;
  if (json) {
    line = "{\"event\":\"started\",\"version\":\"" + std::string(ntp_version()) +
           "\",\"port\":" + std::to_string(served);
    if (!up.host.empty()) {
      line += ",\"upstream\":" + json_quoted(up.host) +
              ",\"upstream_port\":" + std::to_string(up_port) +
              ",\"interval\":" + std::to_string(interval);
    }
    line += "}\n";
  } else {
    line = "libntpserver " + std::string(ntp_version()) + "\nserving SNTP on UDP port " +
           std::to_string(served) + " (Ctrl-C to stop)\n";
    if (!up.host.empty()) {
      line += "syncing with " + ntpserve::host_port(up.host, up_port) + " every " +
              std::to_string(interval) + " s\n";
    }
  }
  emit(line);

  {
    std::unique_ptr<SyncDriver> syncs;
    if (!up.host.empty()) syncs = std::make_unique<SyncDriver>(up, json);
    auto last_stats = std::chrono::steady_clock::now();
    for (;;) {
      const timespec tick{0, 250 * 1000 * 1000};
      const int sig = sigtimedwait(&wanted, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (sig == SIGUSR1) print_reports(json);
      if (stats_every > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_stats >= std::chrono::seconds(stats_every)) {
          last_stats = now;
          print_reports(json);
        }
      }
    }
  }  // the sync thread ends here, before the server stops
  ntp_stop();
  const std::string stats = stats_report();
  if (json) {
    emit("{\"event\":\"stopped\",\"stats\":" + stats + ",\"sync\":" + sync_report() + "}\n");
  } else {
    emit("stopped: " + stats + "\n");
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  bool query = false, json = false, port_given = false;
  std::string host;
  UpstreamOption upstream;
  int port = 12300, stats_every = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s%s", kHelpHead, kSynopsis, kHelpBody);
      return kExitOk;
    } else if (arg == "--version") {
      std::printf("%s\n", ntp_version());
      return kExitOk;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--port") {
      if (!parse_int(value, INT_MIN, INT_MAX, &port)) return usage_error("bad --port", value);
      port_given = true;
      ++i;
    } else if (arg == "--upstream") {
      if (value == nullptr || !split_host_port(value, &upstream.host, &upstream.port)) {
        return usage_error("bad --upstream", value);
      }
      ++i;
    } else if (arg == "--interval") {
      if (!parse_int(value, INT_MIN, INT_MAX, &upstream.interval)) {
        return usage_error("bad --interval", value);
      }
      ++i;
    } else if (arg == "--stats-every") {
      if (!parse_int(value, 1, 86400, &stats_every)) return usage_error("bad --stats-every", value);
      ++i;
    } else if (arg == "query" && i == 1) {
      query = true;
    } else if (query && host.empty() && arg[0] != '-') {
      host = arg;
    } else {
      return usage_error("unknown argument", arg.c_str());
    }
  }
  if (query) {
    if (host.empty()) return usage_error("query needs a HOST", nullptr);
    if (!upstream.host.empty() || stats_every != 0) {
      return usage_error("--upstream and --stats-every belong to server mode", nullptr);
    }
    return run_query(host, port_given ? port : 123, json);
  }
  return run_server(port, upstream, stats_every, json);
}
