// ntpserve: runs the library's time server in the foreground, or queries an
// NTP server once and prints its reply for a person (or as JSON).
#include <ntpserver.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    "    --upstream it measures HOST every SECONDS and then serves the host clock\n"
    "    plus the measured offset at the upstream's stratum + 1; the host clock\n"
    "    itself is never set. It prints one line at start, one whenever the sync\n"
    "    state changes, the counters every --stats-every SECONDS and on SIGUSR1,\n"
    "    and a last line with the counters when it stops.\n"
    "\n"
    "    Query mode (\"query\" must be the first argument) sends one request to\n"
    "    HOST, waits up to 5 s for the reply, and prints the decoded header with\n"
    "    the offset and round-trip delay computed from it.\n"
    "\n"
    "OPTIONS\n"
    "    --port PORT\n"
    "        Server mode: the UDP port to serve, 1..65535, or 0 for 123\n"
    "        (default 12300). Query mode: the server's port (default 123).\n"
    "    --upstream HOST[:PORT]\n"
    "        Server mode: the upstream NTP server (name or address; port 123\n"
    "        unless given; an IPv6 address with a port as [ADDR]:PORT).\n"
    "    --interval SECONDS\n"
    "        Time between syncs, kept within 16..3600; 0 or less means 64\n"
    "        (default 64).\n"
    "    --stats-every SECONDS\n"
    "        Print the counters every SECONDS, 1..86400 (default: never).\n"
    "    --json\n"
    "        Print one JSON object per line instead of text.\n"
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
    "    SIGUSR1           print the counters once\n"
    "\n"
    "NOTES\n"
    "    Ports below 1024 (123 among them) need root or CAP_NET_BIND_SERVICE.\n"
    "\n"
    "EXAMPLES\n"
    "    ntpserve --port 12300 --upstream ntp.example.net --stats-every 60\n"
    "    ntpserve query 127.0.0.1 --port 12300 --json\n"
    "\n"
    "SEE ALSO\n"
    "    ntpserve(1) for the output formats.\n";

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
  std::fprintf(stderr, "ntpserve: %s%s%s\n\nUsage:\n%s\nRun 'ntpserve --help' for the options.\n",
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
double json_number(const char* json, const char* key) {
  const std::string needle = std::string("\"") + key + "\":";
  const char* at = std::strstr(json, needle.c_str());
  return at ? std::strtod(at + needle.size(), nullptr) : 0.0;
}

// ---- query mode ----

constexpr std::uint64_t kUnixToNtp = 2208988800ULL;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

double ntp_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(kUnixToNtp) +
         static_cast<double>(ts.tv_nsec) / 1e9;
}

// A wire timestamp as NTP seconds, in the era nearest to `near`.
double timestamp(const unsigned char* p, double near) {
  double t = static_cast<double>(be32(p)) + static_cast<double>(be32(p + 4)) / 4294967296.0;
  while (near - t > 2147483648.0) t += 4294967296.0;
  return t;
}

std::string utc_text(const unsigned char* p, double near) {
  if (be32(p) == 0 && be32(p + 4) == 0) return "0 (not set)";
  const double t = timestamp(p, near);
  const auto whole = static_cast<std::uint64_t>(t);
  const auto unix_sec = static_cast<time_t>(static_cast<std::int64_t>(whole - kUnixToNtp));
  tm parts{};
  gmtime_r(&unix_sec, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%09u UTC", date,
                static_cast<unsigned>((t - static_cast<double>(whole)) * 1e9));
  return out;
}

std::string refid_of(const unsigned char* p, int stratum) {
  char text[32];
  // Stratum 0/1 and 16 carry ASCII codes (a clock code, a kiss code, "ZELM").
  bool printable = stratum <= 1 || stratum >= 16;
  for (int i = 0; i < 4 && printable; ++i) printable = p[i] == 0 || (p[i] >= 0x20 && p[i] < 0x7F);
  if (printable) {
    std::snprintf(text, sizeof text, "%.4s", reinterpret_cast<const char*>(p));
  } else {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  }
  return text;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int run_query(const std::string& host, int port, bool json) {
  unsigned char packet[48] = {};
  const double before = ntp_now();
  const int got = ntp_query(host.c_str(), port, packet, sizeof packet);
  const double t4 = ntp_now();
  if (got != 48) {
    if (json) {
      std::printf("{\"ok\":false,\"error\":%s}\n", json_string(ntp_last_error()).c_str());
    } else {
      std::fprintf(stderr, "ntpserve: %s\n", ntp_last_error());
    }
    return kExitFailure;
  }
  const int li = packet[0] >> 6, vn = (packet[0] >> 3) & 7, mode = packet[0] & 7;
  const int stratum = packet[1];
  const int poll = static_cast<signed char>(packet[2]);
  const int precision = static_cast<signed char>(packet[3]);
  // The origin is the transmit time the library stamped on our request.
  const double t1 = (be32(packet + 24) | be32(packet + 28)) ? timestamp(packet + 24, t4) : before;
  const double t2 = timestamp(packet + 32, t4);
  const double t3 = timestamp(packet + 40, t4);
  const double offset = ((t2 - t1) + (t3 - t4)) / 2.0;
  const double delay = (t4 - t1) - (t3 - t2);
  const std::string refid = refid_of(packet + 12, stratum);
  static const char* const kModes[8] = {"reserved",  "symmetric active", "symmetric passive",
                                        "client",    "server",           "broadcast",
                                        "control",   "private"};
  static const char* const kLeaps[4] = {"no warning", "last minute has 61 seconds",
                                        "last minute has 59 seconds", "alarm (not synchronised)"};
  if (json) {
    std::printf(
        "{\"ok\":true,\"server\":%s,\"port\":%d,\"leap\":%d,\"version\":%d,\"mode\":%d,"
        "\"stratum\":%d,\"poll\":%d,\"precision\":%d,\"refid\":%s,\"reference\":%s,"
        "\"origin\":%s,\"receive\":%s,\"transmit\":%s,\"offset_ms\":%.3f,\"delay_ms\":%.3f}\n",
        json_string(host).c_str(), port, li, vn, mode, stratum, poll, precision,
        json_string(refid).c_str(), json_string(utc_text(packet + 16, t4)).c_str(),
        json_string(utc_text(packet + 24, t4)).c_str(),
        json_string(utc_text(packet + 32, t4)).c_str(),
        json_string(utc_text(packet + 40, t4)).c_str(), offset * 1000.0, delay * 1000.0);
    return kExitOk;
  }
  std::printf("server     %s port %d\n", host.c_str(), port);
  std::printf("leap       %d (%s)\n", li, kLeaps[li]);
  std::printf("version    %d\n", vn);
  std::printf("mode       %d (%s)\n", mode, kModes[mode]);
  std::printf("stratum    %d%s\n", stratum, stratum >= 16 ? " (unsynchronised)" : "");
  std::printf("poll       %d (%g s)\n", poll, poll >= -30 && poll <= 30 ? std::ldexp(1.0, poll) : 0.0);
  std::printf("precision  %d (%g s)\n", precision,
              precision >= -60 && precision <= 60 ? std::ldexp(1.0, precision) : 0.0);
  std::printf("refid      %s\n", refid.c_str());
  std::printf("reference  %s\n", utc_text(packet + 16, t4).c_str());
  std::printf("origin     %s\n", utc_text(packet + 24, t4).c_str());
  std::printf("receive    %s\n", utc_text(packet + 32, t4).c_str());
  std::printf("transmit   %s\n", utc_text(packet + 40, t4).c_str());
  std::printf("offset     %+.3f ms\n", offset * 1000.0);
  std::printf("delay      %.3f ms\n", delay * 1000.0);
  return kExitOk;
}

// ---- server mode ----

struct SyncView {
  int synced = 0;
  int stratum = 16;
  double offset_ms = 0.0;
};

SyncView read_sync() {
  const char* json = ntp_sync_status();
  SyncView v;
  v.synced = static_cast<int>(json_number(json, "synced"));
  v.stratum = static_cast<int>(json_number(json, "served_stratum"));
  v.offset_ms = json_number(json, "offset_ms");
  return v;
}

void report_sync(const SyncView& v, const std::string& upstream, bool json) {
  if (json) {
    std::printf("{\"event\":\"%s\",\"upstream\":%s,\"stratum\":%d,\"offset_ms\":%.3f}\n",
                v.synced ? "synchronised" : "unsynchronised", json_string(upstream).c_str(),
                v.stratum, v.offset_ms);
  } else if (v.synced) {
    std::printf("synchronised to %s: serving stratum %d, offset %+.3f ms\n", upstream.c_str(),
                v.stratum, v.offset_ms);
  } else {
    std::printf("sync with %s lost: serving as unsynchronised (stratum 16)\n", upstream.c_str());
  }
  std::fflush(stdout);
}

int run_server(int port, const std::string& upstream, int upstream_port, int interval,
               int stats_every, bool json) {
  if (!upstream.empty() && ntp_set_upstream(upstream.c_str(), upstream_port, interval) != 0) {
    std::fprintf(stderr, "ntpserve: %s\n", ntp_last_error());
    return kExitFailure;
  }
  // Signals are taken synchronously below; the library's threads inherit
  // the mask, so none of them is ever interrupted by one.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  if (ntp_start(port) != 0) {
    std::fprintf(stderr, "ntpserve: %s\n", ntp_last_error());
    return kExitFailure;
  }
  // Report the port actually bound: --port 0 means the standard port.
  const int served = static_cast<int>(json_number(ntp_stats(), "port"));
  if (json) {
    std::printf("{\"event\":\"started\",\"version\":\"%s\",\"port\":%d}\n", ntp_version(), served);
  } else {
    std::printf("libntpserver %s\nserving SNTP on UDP port %d (Ctrl-C to stop)\n", ntp_version(),
                served);
  }
  std::fflush(stdout);

  SyncView shown;
  timespec last_stats{};
  clock_gettime(CLOCK_MONOTONIC, &last_stats);
  for (;;) {
    const timespec tick{0, 250 * 1000 * 1000};
    const int sig = sigtimedwait(&wanted, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) {
      std::printf("%s\n", ntp_stats());
      std::fflush(stdout);
    }
    if (!upstream.empty()) {
      const SyncView now = read_sync();
      if (now.synced != shown.synced || (now.synced && now.stratum != shown.stratum)) {
        report_sync(now, upstream, json);
      }
      shown = now;
    }
    if (stats_every > 0) {
      timespec t{};
      clock_gettime(CLOCK_MONOTONIC, &t);
      if (t.tv_sec - last_stats.tv_sec >= stats_every) {
        last_stats = t;
        std::printf("%s\n", ntp_stats());
        std::fflush(stdout);
      }
    }
  }
  ntp_stop();
  if (json) {
    std::printf("{\"event\":\"stopped\",\"stats\":%s}\n", ntp_stats());
  } else {
    std::printf("stopped: %s\n", ntp_stats());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  bool query = false, json = false, port_given = false;
  std::string host, upstream;
  int port = 12300, upstream_port = 0, interval = 64, stats_every = 0;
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
      if (value == nullptr || !split_host_port(value, &upstream, &upstream_port)) {
        return usage_error("bad --upstream", value);
      }
      ++i;
    } else if (arg == "--interval") {
      if (!parse_int(value, INT_MIN, INT_MAX, &interval)) return usage_error("bad --interval", value);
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
    if (!upstream.empty() || stats_every != 0) {
      return usage_error("--upstream and --stats-every belong to server mode", nullptr);
    }
    return run_query(host, port_given ? port : 123, json);
  }
  return run_server(port, upstream, upstream_port, interval, stats_every, json);
}
