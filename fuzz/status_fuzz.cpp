// SPDX-License-Identifier: MIT
// Both JSON reports from any host name, reference ID and values: each is
// valid JSON, never cut, with the keys of its table in order and each value
// of its kind, and shows the host name and the reference-ID text as they are
// (bytes that are not UTF-8 as the characters of the same number). A short
// buffer cuts the escaped text only between whole escapes.
//
// Input: a 64-byte header (missing bytes read as 0), then the host name (at
// most 255 bytes, up to the first 0 byte).
//   [0..27]   stats: running, port, requests, replies, synced, stratum, and
//             the offset as a signed 32-bit fraction of 1000 s
//   [28..39]  sync status: upstream port, upstream stratum, served stratum
//   [40..47]  delay, scaled to 0..1e14 ms    [48..55] last sync
//   [56..59]  interval                        [60..63] reference ID
// Offsets stay within the 1000 s that a sync accepts and delays within what
// the NTP eras allow: the library never stores any other value there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "json_check.h"
#include "status_render.h"
#include "timestamp.h"

namespace {

using namespace ntpserver;

constexpr std::size_t kHeader = 64;
constexpr std::size_t kMaxHost = 255;

std::uint64_t load_u64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
int load_int(const std::uint8_t* p) { return static_cast<int>(load_be32(p)); }

void require(bool ok) {
  if (!ok) std::abort();
}

// The reference-ID text worked out on its own: codes at strata 0, 1 and 16
// or more, addresses in between.
std::string expected_refid(int synced, int stratum, const std::uint8_t* b) {
  if (synced == 0) return "";
  bool code = stratum <= 1 || stratum >= 16;
  for (int i = 0; i < 4; ++i) code = code && (b[i] == 0 || (b[i] >= 0x20 && b[i] <= 0x7E));
  if (code) return std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), 4));
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Checks one report rendered into a heap block of exactly `cap` bytes.
// Its keys and their kinds are the table's (`fault` of the text is empty).
void check_report(const char* text, std::size_t n, std::size_t cap, const std::string& fault,
                  const std::vector<std::pair<std::string, std::string>>& values) {
  require(n == std::strlen(text));
  require(n + 1 < cap);  // room to spare: the text was not cut
  require(fault.empty());
  const auto members = ntptest::json_flat_object(text);
  require(members.has_value());
  for (const auto& [key, value] : values) {
    bool found = false;
    for (const auto& m : *members) {
      if (m.key == key) found = m.value == value;
    }
    require(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t h[kHeader] = {};
  std::memcpy(h, data, size < kHeader ? size : kHeader);
  std::string host;
  for (std::size_t i = kHeader; i < size && host.size() < kMaxHost && data[i] != 0; ++i) {
    host += static_cast<char>(data[i]);
  }
  const std::string shown = ntptest::decoded_text_of(host);

  StatsView s;
  s.running = load_int(h);
  s.port = load_int(h + 4);
  s.requests = load_be32(h + 8);
  s.replies = load_be32(h + 12);
  s.synced = load_int(h + 16);
  s.stratum = load_int(h + 20);
  const double offset_sec = static_cast<std::int32_t>(load_be32(h + 24)) / 2147483.648;
  s.offset_ms = 1000.0 * offset_sec;
  s.upstream = host.c_str();
  auto stats = std::make_unique<char[]>(kStatsSize);
  const std::size_t ns = render_stats(stats.get(), kStatsSize, s);
  check_report(stats.get(), ns, kStatsSize, ntptest::stats_fault(stats.get()),
               {{"running", std::to_string(s.running)},
                {"port", std::to_string(s.port)},
                {"requests", std::to_string(s.requests)},
                {"replies", std::to_string(s.replies)},
                {"synced", std::to_string(s.synced)},
                {"stratum", std::to_string(s.stratum)},
                {"upstream", shown}});

  SyncStatusView v;
  v.synced = s.synced;
  v.upstream = host.c_str();
  v.upstream_port = load_int(h + 28);
  v.upstream_stratum = load_int(h + 32);
  v.served_stratum = load_int(h + 36);
  v.offset_ms = s.offset_ms;
  v.delay_ms = static_cast<double>(load_u64(h + 40)) / 18446744073709551616.0 * 1e14;
  v.last_sync = load_u64(h + 48);
  v.interval = load_int(h + 56);
  char refid[16];
  refid_text(refid, v.synced, v.upstream_stratum, h + 60);
  v.refid = refid;
  auto buf = std::make_unique<char[]>(kSyncStatusSize);
  const std::size_t nb = render_sync_status(buf.get(), kSyncStatusSize, v);
  check_report(buf.get(), nb, kSyncStatusSize, ntptest::sync_status_fault(buf.get()),
               {{"synced", std::to_string(v.synced)},
                {"upstream", shown},
                {"upstream_port", std::to_string(v.upstream_port)},
                {"upstream_stratum", std::to_string(v.upstream_stratum)},
                {"served_stratum", std::to_string(v.served_stratum)},
                {"last_sync", std::to_string(v.last_sync)},
                {"interval", std::to_string(v.interval)},
                {"refid", expected_refid(v.synced, v.upstream_stratum, h + 60)}});

  // Escaping into a short buffer (its size taken from the input) stops
  // before an escape that does not fit, so the cut text is still a valid
  // JSON string.
  const std::size_t cap = 1 + (size == 0 ? 0 : data[size - 1]);
  auto small = std::make_unique<char[]>(cap);
  const std::size_t n = json_escape(small.get(), cap, host.c_str());
  require(n < cap && small[n] == '\0');
  require(ntptest::json_valid("{\"k\":\"" + std::string(small.get(), n) + "\"}"));
  return 0;
}
