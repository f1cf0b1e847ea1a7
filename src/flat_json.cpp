// SPDX-License-Identifier: MIT
#include "flat_json.h"

#include <utility>

#include "utf8.h"

namespace ntpserver {

namespace {

class Parser {
 public:
  Parser(std::string_view text, LowEscapes escapes) : s_(text), escapes_(escapes) {}

  std::optional<std::vector<JsonMember>> object() {
    std::vector<JsonMember> members;
    space();
    if (!take('{')) return fail("not a JSON object");
    space();
    if (!take('}')) {
      for (;;) {
        JsonMember m;
        space();
        if (!string(&m.key)) return fail("a key is not a string");
        for (const JsonMember& seen : members) {
          if (seen.key == m.key) return fail("\"" + m.key + "\" appears twice");
        }
        space();
        if (!take(':')) return fail("no ':' after \"" + m.key + "\"");
        space();
        if (!value(&m)) return fail("\"" + m.key + "\" holds no number or string");
        members.push_back(std::move(m));
        space();
        if (take(',')) continue;
        if (take('}')) break;
        return fail("no ',' or '}' after a value");
      }
    }
    space();
    if (i_ != s_.size()) return fail("text after the object");
    return members;
  }

  const std::string& error() const { return error_; }

 private:
  std::optional<std::vector<JsonMember>> fail(std::string why) {
    error_ = std::move(why);
    return std::nullopt;
  }

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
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

  bool value(JsonMember* m) {
    if (at('"')) {
      m->is_string = true;
      return string(&m->value);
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
    m->value = std::string(s_.substr(from, i_ - from));
    return true;
  }

  bool hex4(char32_t* out) {
    if (s_.size() - i_ < 4) return false;
    char32_t v = 0;
    for (const char c : s_.substr(i_, 4)) {
      char32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      v = v << 4 | digit;
    }
    i_ += 4;
    *out = v;
    return true;
  }

  // \uXXXX, with a surrogate pair as one character.
  bool unicode_escape(std::string* out) {
    char32_t cp = 0;
    if (!hex4(&cp)) return false;
    if (cp < 0x100 && escapes_ == LowEscapes::bytes) {
      *out += static_cast<char>(cp);
      return true;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (!take('\\') || !take('u') || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(*out, cp);
    return true;
  }

  bool string(std::string* out) {
    if (!take('"')) return false;
    out->clear();
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        const std::size_t n = utf8_length(s_.substr(i_));
        if (n == 0) return false;
        out->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (++i_ == s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  LowEscapes escapes_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::vector<JsonMember>> read_flat_json(std::string_view text, LowEscapes escapes,
                                                      std::string* error) {
  Parser p(text, escapes);
  std::optional<std::vector<JsonMember>> members = p.object();
  if (!members && error != nullptr) *error = p.error();
  return members;
}

}  // namespace ntpserver
