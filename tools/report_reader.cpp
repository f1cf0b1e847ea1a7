// SPDX-License-Identifier: MIT
#include "report_reader.h"

#include <charconv>
#include <utility>
#include <vector>

namespace ntpserve {

namespace {

// One value of a flat object: a number (its text as written) or a string
// (decoded).
struct Value {
  bool is_string = false;
  std::string text;
};

struct Field {
  std::string key;
  Value value;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The fields of the one object that `text` is, or nothing with `error_`.
  std::optional<std::vector<Field>> object() {
    std::vector<Field> fields;
    space();
    if (!take('{')) return fail("not a JSON object");
    space();
    if (!take('}')) {
      for (;;) {
        Field f;
        space();
        if (!string(&f.key)) return fail("a key is not a string");
        for (const Field& seen : fields) {
          if (seen.key == f.key) return fail("\"" + f.key + "\" appears twice");
        }
        space();
        if (!take(':')) return fail("no ':' after \"" + f.key + "\"");
        space();
        if (!value(&f.value)) return fail("\"" + f.key + "\" holds no number or string");
        fields.push_back(std::move(f));
        space();
        if (take(',')) continue;
        if (take('}')) break;
        return fail("no ',' or '}' after a value");
      }
    }
    space();
    if (i_ != s_.size()) return fail("text after the object");
    return fields;
  }

  const std::string& error() const { return error_; }

 private:
  std::optional<std::vector<Field>> fail(std::string why) {
    error_ = std::move(why);
    return std::nullopt;
  }

  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void space() {
    constexpr std::string_view kSpace = " \t\n\r";
    while (i_ < s_.size() && kSpace.find(s_[i_]) != std::string_view::npos) ++i_;
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool value(Value* v) {
    if (i_ < s_.size() && s_[i_] == '"') {
      v->is_string = true;
      return string(&v->text);
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t from = i_;
    take('-');
    if (take('0')) {
    } else if (!(i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9' && digits())) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    v->text = std::string(s_.substr(from, i_ - from));
    return true;
  }

  bool hex4(unsigned* out) {
    if (s_.size() - i_ < 4) return false;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
    if (ec != std::errc() || end != s_.data() + i_ + 4) return false;
    i_ += 4;
    *out = v;
    return true;
  }

  static void put_utf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A JSON string, decoded. \u00XX gives the byte XX, as the library writes
  // a byte that is not UTF-8; other escapes give their character in UTF-8.
  bool string(std::string* out) {
    if (!take('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (i_ == s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          if (cp < 0x100) {
            *out += static_cast<char>(cp);  // a byte, as the reports escape one
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          } else {
            put_utf8(out, cp);
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

// The typed fields of one report; the first fault it meets is kept.
class Fields {
 public:
  Fields(std::vector<Field> fields, std::string* error)
      : fields_(std::move(fields)), error_(error) {}

  bool ok() const { return ok_; }

  template <typename Int>
  Int integer(const char* key) {
    const Value* v = find(key);
    Int out{};
    if (v == nullptr) return out;
    const char* end = v->text.data() + v->text.size();
    const auto [ptr, ec] = std::from_chars(v->text.data(), end, out);
    if (v->is_string || ec != std::errc() || ptr != end) {
      fault(std::string("\"") + key + "\" is not an integer that fits");
      return Int{};
    }
    return out;
  }

  double number(const char* key) {
    const Value* v = find(key);
    double out = 0.0;
    if (v == nullptr) return out;
    const char* end = v->text.data() + v->text.size();
    const auto [ptr, ec] = std::from_chars(v->text.data(), end, out);
    if (v->is_string || ec != std::errc() || ptr != end) {
      fault(std::string("\"") + key + "\" is not a number");
      return 0.0;
    }
    return out;
  }

  std::string text(const char* key) {
    const Value* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string) {
      fault(std::string("\"") + key + "\" is not a string");
      return {};
    }
    return v->text;
  }

 private:
  const Value* find(const char* key) {
    for (const Field& f : fields_) {
      if (f.key == key) return &f.value;
    }
    fault(std::string("no key \"") + key + "\"");
    return nullptr;
  }

  void fault(std::string why) {
    if (!ok_) return;
    ok_ = false;
    if (error_ != nullptr) *error_ = std::move(why);
  }

  std::vector<Field> fields_;
  std::string* error_;
  bool ok_ = true;
};

std::optional<Fields> parse(std::string_view json, std::string* error) {
  Parser p(json);
  std::optional<std::vector<Field>> fields = p.object();
  if (!fields) {
    if (error != nullptr) *error = p.error();
    return std::nullopt;
  }
  return Fields(std::move(*fields), error);
}

}  // namespace

std::optional<StatsReport> read_stats(std::string_view json, std::string* error) {
  std::optional<Fields> f = parse(json, error);
  if (!f) return std::nullopt;
  StatsReport r;
  r.running = f->integer<int>("running");
  r.port = f->integer<int>("port");
  r.requests = f->integer<std::uint32_t>("requests");
  r.replies = f->integer<std::uint32_t>("replies");
  r.synced = f->integer<int>("synced");
  r.stratum = f->integer<int>("stratum");
  r.offset_ms = f->number("offset_ms");
  r.upstream = f->text("upstream");
  if (!f->ok()) return std::nullopt;
  return r;
}

std::optional<SyncReport> read_sync_status(std::string_view json, std::string* error) {
  std::optional<Fields> f = parse(json, error);
  if (!f) return std::nullopt;
  SyncReport r;
  r.synced = f->integer<int>("synced");
  r.upstream = f->text("upstream");
  r.upstream_port = f->integer<int>("upstream_port");
  r.upstream_stratum = f->integer<int>("upstream_stratum");
  r.served_stratum = f->integer<int>("served_stratum");
  r.offset_ms = f->number("offset_ms");
  r.delay_ms = f->number("delay_ms");
  r.last_sync = f->integer<std::uint64_t>("last_sync");
  r.interval = f->integer<int>("interval");
  r.refid = f->text("refid");
  if (!f->ok()) return std::nullopt;
  return r;
}

}  // namespace ntpserve
