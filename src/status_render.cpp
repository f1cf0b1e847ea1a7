// SPDX-License-Identifier: MIT
// The report texts and their pieces, from plain values: no library state
// is read here, so the command-line tool links these functions too.
#include "status_render.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "packet.h"  // header_refid_text
#include "utf8.h"

namespace ntpserver {

void refid_text(char out[16], int synced, int up_stratum, const std::uint8_t refid[4]) {
  out[0] = '\0';
  if (synced == 0) return;
  header_refid_text(out, up_stratum, refid);
}

std::size_t json_escape(char* out, std::size_t cap, const char* text) {
  std::size_t len = 0;
  auto put = [&](const char* s, std::size_t n) {
    if (len + n >= cap) return false;
    std::memcpy(out + len, s, n);
    len += n;
    return true;
  };
  const std::string_view all(text);
  for (std::size_t i = 0; i < all.size();) {
    const auto c = static_cast<unsigned char>(all[i]);
    bool ok = true;
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', static_cast<char>(c)};
      ok = put(pair, 2);
      ++i;
    } else if (c < 0x80 && c >= 0x20) {
      ok = put(all.data() + i, 1);
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? utf8_length(all.substr(i)) : 0; n != 0) {
      ok = put(all.data() + i, n);
      i += n;
    } else {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      ok = put(esc, 6);
      ++i;
    }
    if (!ok) break;
  }
  if (cap != 0) out[len] = '\0';
  return len;
}

namespace {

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

// A report's text as snprintf would leave it: what fits of it, terminated,
// and the length of the whole.
class ReportWriter {
 public:
  ReportWriter(char* out, std::size_t cap) : out_(out), cap_(cap) {}

  void operator()(IntField, const char* key, int v) { number(key, "%d", v); }
  void operator()(Count32Field, const char* key, std::uint32_t v) {
    number(key, "%llu", static_cast<unsigned long long>(v));
  }
  void operator()(Count64Field, const char* key, std::uint64_t v) {
    number(key, "%llu", static_cast<unsigned long long>(v));
  }
  void operator()(MillisField, const char* key, double ms) {
    name(key);
    put(millis_text(ms).text);
  }
  void operator()(TextField, const char* key, const char* text) {
    char escaped[kTextSize * 6 + 1];
    json_escape(escaped, sizeof escaped, text);
    name(key);
    put("\"");
    put(escaped);
    put("\"");
  }

  std::size_t finish() {
    put(len_ == 0 ? "{}" : "}");
    if (cap_ == 0) return 0;
    const std::size_t shown = len_ < cap_ ? len_ : cap_ - 1;
    out_[shown] = '\0';
    return shown;
  }

 private:
  void put(std::string_view s) {
    if (len_ + 1 < cap_) std::memcpy(out_ + len_, s.data(), std::min(s.size(), cap_ - 1 - len_));
    len_ += s.size();
  }

  void name(const char* key) {
    put(len_ == 0 ? "{\"" : ",\"");
    put(key);
    put("\":");
  }

  void number(const char* key, const char* format, auto v) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, format, v);
    name(key);
    put(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  char* out_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

template <class View>
std::size_t render(char* out, std::size_t cap, const View& v) {
  ReportWriter writer(out, cap);
  for_each_field(v, writer);
  return writer.finish();
}

}  // namespace

std::size_t render_stats(char* out, std::size_t cap, const StatsView& v) {
  return render(out, cap, v);
}

std::size_t render_sync_status(char* out, std::size_t cap, const SyncStatusView& v) {
  return render(out, cap, v);
}

}  // namespace ntpserver
