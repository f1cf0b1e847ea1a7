// SPDX-License-Identifier: MIT
// sync_accuracy: how well the library measures an upstream on this host.
// Through the exported API only, it names the upstream, runs ntp_sync_now()
// COUNT times with a pause between them, and after each reads the measured
// offset and delay from ntp_sync_status(). The upstream reads the same clock
// as we do, so the true offset is 0 and the measured one is the error.
//
// Run it under bench/slow_lookup's LD_PRELOAD shim to see what a slow name
// look-up does to the measurement: a measurement whose T1 and T4 are the send
// and the arrival of its own packets does not move.
#include <ntpserver.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 20;
  double pause_ms = 100.0;
};

constexpr const char* kUsage =
    "Usage: sync_accuracy --port N [--host ADDR] [--count N] [--pause-ms MS]\n"
    "\n"
    "Runs --count (default 20) syncs against the upstream HOST:N (default host\n"
    "127.0.0.1), --pause-ms (default 100) apart, and reports the medians of the\n"
    "measured offset, of its size and of the delay, in microseconds. The last\n"
    "line is machine-readable: RESULT key=value ...\n";

bool parse_options(int argc, char** argv, Options* o) {
  return bench::parse_options(argc, argv, 1,
                              {{"--host", &o->host},
                               {"--port", &o->port, 1, 65535},
                               {"--count", &o->count, 1, 10000},
                               {"--pause-ms", &o->pause_ms, 0, 60000}}) &&
         o->port != 0;
}

// The number after "KEY": in a one-line JSON object, or NaN.
double json_number(const char* json, const char* key) {
  const std::string quoted = std::string("\"") + key + "\":";
  const char* at = std::strstr(json, quoted.c_str());
  if (at == nullptr) return NAN;
  char* end = nullptr;
  const double v = std::strtod(at + quoted.size(), &end);
  return end == at + quoted.size() ? NAN : v;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void pause_for(double ms) {
  const auto ns = static_cast<long long>(ms * 1e6);
  timespec left{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_options(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (ntp_set_upstream(opt.host.c_str(), opt.port, 0) != 0) {
    std::fprintf(stderr, "sync_accuracy: %s\n", ntp_last_error());
    return 1;
  }
  std::vector<double> offset_us, abs_us, delay_us;
  int failed = 0;
  for (int i = 0; i < opt.count; ++i) {
    if (i > 0) pause_for(opt.pause_ms);
    if (ntp_sync_now() != 0) {
      ++failed;
      std::fprintf(stderr, "sync_accuracy: sync %d: %s\n", i + 1, ntp_last_error());
      continue;
    }
    const char* status = ntp_sync_status();
    const double offset = json_number(status, "offset_ms") * 1000.0;
    const double delay = json_number(status, "delay_ms") * 1000.0;
    offset_us.push_back(offset);
    abs_us.push_back(std::fabs(offset));
    delay_us.push_back(delay);
  }
  const auto [lo, hi] = std::minmax_element(offset_us.begin(), offset_us.end());
  const double min = offset_us.empty() ? NAN : *lo;
  const double max = offset_us.empty() ? NAN : *hi;
  std::printf("%s:%d  %d syncs, %.0f ms apart, %d failed\n", opt.host.c_str(), opt.port, opt.count,
              opt.pause_ms, failed);
  std::printf("offset us: median %.1f  min %.0f  max %.0f   |offset| median %.1f   delay us: median %.1f\n",
              median(offset_us), min, max, median(abs_us), median(delay_us));
  std::printf("RESULT syncs=%d failed=%d offset_median_us=%.1f abs_offset_median_us=%.1f"
              " offset_min_us=%.0f offset_max_us=%.0f delay_median_us=%.1f\n",
              opt.count, failed, median(offset_us), median(abs_us), min, max, median(delay_us));
  return failed < opt.count ? 0 : 1;
}
