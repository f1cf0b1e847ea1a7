// SPDX-License-Identifier: MIT
#include "line_format.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ntpserve {

std::string iso_time(std::int64_t unix_sec, long nanoseconds) {
  const time_t sec = static_cast<time_t>(unix_sec);
  tm parts{};
  if (gmtime_r(&sec, &parts) == nullptr) return "0000-00-00T00:00:00.000Z";
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                nanoseconds / 1000000);
  return out;
}

std::string json_head(std::string_view event, std::string_view time) {
  std::string head = "{\"event\":\"";
  head += event;
  head += "\",\"time\":\"";
  head += time;
  head += '"';
  return head;
}

std::string stamped(std::string_view lines, std::string_view time) {
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    auto end = lines.find('\n', at);
    end = end == std::string_view::npos ? lines.size() : end + 1;
    out += time;
    out += ' ';
    out += lines.substr(at, end - at);
    at = end;
  }
  return out;
}

bool journal_stream_is(const char* value, std::uint64_t device, std::uint64_t inode) {
  if (value == nullptr || *value < '0' || *value > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long dev = std::strtoull(value, &end, 10);
  if (errno != 0 || *end != ':' || end[1] < '0' || end[1] > '9') return false;
  const unsigned long long ino = std::strtoull(end + 1, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  return dev == device && ino == inode;
}

std::string duration_text(double seconds) {
  const long long total = seconds > 0 ? std::llround(seconds) : 0;
  char out[64];
  if (total < 60) {
    std::snprintf(out, sizeof out, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(out, sizeof out, "%lld min %lld s", total / 60, total % 60);
  } else {
    std::snprintf(out, sizeof out, "%lld h %02lld min", total / 3600, total % 3600 / 60);
  }
  return out;
}

}  // namespace ntpserve
