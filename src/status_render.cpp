// SPDX-License-Identifier: MIT
// The report texts and their pieces, from plain values: no library state
// is read here, so the command-line tool links these functions too.
#include "status_render.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "packet.h"  // header_refid_text

namespace ntpserver {

void refid_text(char out[16], int synced, int up_stratum, const std::uint8_t refid[4]) {
  out[0] = '\0';
  if (synced == 0) return;
  header_refid_text(out, up_stratum, refid);
}

namespace {

// Length of the valid UTF-8 sequence starting at p (1..4), or 0 if none.
std::size_t utf8_sequence(const unsigned char* p) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::size_t json_escape(char* out, std::size_t cap, const char* text) {
  std::size_t len = 0;
  auto put = [&](const char* s, std::size_t n) {
    if (len + n >= cap) return false;
    std::memcpy(out + len, s, n);
    len += n;
    return true;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char c = *p;
    bool ok = true;
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', static_cast<char>(c)};
      ok = put(pair, 2);
      ++p;
    } else if (c < 0x80 && c >= 0x20) {
      ok = put(reinterpret_cast<const char*>(p), 1);
      ++p;
    } else if (const std::size_t n = c >= 0x80 ? utf8_sequence(p) : 0; n != 0) {
      ok = put(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      ok = put(esc, 6);
      ++p;
    }
    if (!ok) break;
  }
  if (cap != 0) out[len] = '\0';
  return len;
}

namespace {

std::size_t clamp_length(int written, std::size_t cap) {
  if (written < 0) return 0;
  return static_cast<std::size_t>(written) < cap ? static_cast<std::size_t>(written) : cap - 1;
}

// Milliseconds with three decimals after a point. printf's %f would take
// the decimal separator from the host's LC_NUMERIC, and a host that calls
// setlocale(LC_ALL, "") under a comma-decimal locale would get invalid JSON.
struct Millis {
  char text[328];  // the widest double in fixed notation, three decimals and a sign
};
Millis millis_text(double ms) {
  Millis m;
  const auto end = std::to_chars(m.text, m.text + sizeof m.text - 1, ms,
                                 std::chars_format::fixed, 3);
  *end.ptr = '\0';
  return m;
}

}  // namespace

std::size_t render_stats(char* out, std::size_t cap, const StatsView& v) {
  char host[kTextSize * 6 + 1];
  json_escape(host, sizeof host, v.upstream);
  const int n = std::snprintf(
      out, cap,
      "{\"running\":%d,\"port\":%d,\"requests\":%llu,\"replies\":%llu,\"synced\":%d,"
      "\"stratum\":%d,\"offset_ms\":%s,\"upstream\":\"%s\"}",
      v.running, v.port, static_cast<unsigned long long>(v.requests),
      static_cast<unsigned long long>(v.replies), v.synced, v.stratum,
      millis_text(1000.0 * v.offset_sec).text, host);
  return clamp_length(n, cap);
}

std::size_t render_sync_status(char* out, std::size_t cap, const SyncStatusView& v) {
  char host[kTextSize * 6 + 1];
  json_escape(host, sizeof host, v.upstream);
  char refid[16];
  refid_text(refid, v.synced, v.upstream_stratum, v.refid);
  char refid_json[16 * 6 + 1];
  json_escape(refid_json, sizeof refid_json, refid);
  const int n = std::snprintf(
      out, cap,
      "{\"synced\":%d,\"upstream\":\"%s\",\"upstream_port\":%d,\"upstream_stratum\":%d,"
      "\"served_stratum\":%d,\"offset_ms\":%s,\"delay_ms\":%s,\"last_sync\":%llu,"
      "\"interval\":%d,\"refid\":\"%s\"}",
      v.synced, host, v.upstream_port, v.upstream_stratum, v.served_stratum,
      millis_text(1000.0 * v.offset_sec).text, millis_text(v.delay_ms).text,
      static_cast<unsigned long long>(v.last_sync), v.interval, refid_json);
  return clamp_length(n, cap);
}

}  // namespace ntpserver
