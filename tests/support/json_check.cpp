// SPDX-License-Identifier: MIT
#include "json_check.h"

#include <cstdint>

namespace ntptest {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when it is not
// well-formed) and the code point. Checked by value, not by byte ranges, so
// it does not share its reasoning with the library's escaper.
std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t v = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    v = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    v = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    v = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3Fu);
  }
  static constexpr std::uint32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kShortest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Parses the whole text; `members` (when not null) receives the members
  // of a top-level object of scalars, and `flat` says whether it was one.
  bool parse_document(std::vector<JsonMember>* members, bool* flat) {
    members_ = members;
    flat_ = true;
    skip_space();
    if (!value(0)) return false;
    skip_space();
    if (i_ != s_.size()) return fail("text after the value");
    if (flat != nullptr) *flat = flat_ && top_was_object_;
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxDepth = 64;

  bool fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(i_);
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  void skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("unknown literal");
    i_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (at_end()) return fail("value expected");
    const std::size_t start = i_;
    bool ok = false;
    bool is_string = false;
    std::string decoded;
    switch (peek()) {
      case '{': ok = object(depth); break;
      case '[': ok = array(depth); break;
      case '"': ok = string(&decoded); is_string = true; break;
      case 't': ok = literal("true"); break;
      case 'f': ok = literal("false"); break;
      case 'n': ok = literal("null"); break;
      default: ok = number(); break;
    }
    if (ok && depth == 1) {
      last_scalar_ = is_string ? decoded : std::string(s_.substr(start, i_ - start));
      last_is_string_ = is_string;
    }
    return ok;
  }

  bool object(int depth) {
    ++i_;  // '{'
    if (depth == 0) top_was_object_ = true;
    skip_space();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') return fail("member name expected");
      std::string key;
      if (!string(&key)) return false;
      skip_space();
      if (peek() != ':') return fail("':' expected");
      ++i_;
      skip_space();
      const char first = peek();
      if (depth == 0 && (first == '{' || first == '[')) flat_ = false;
      if (!value(depth + 1)) return false;
      if (depth == 0 && members_ != nullptr) {
        members_->push_back(JsonMember{key, last_is_string_, last_scalar_});
      }
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  bool array(int depth) {
    ++i_;  // '['
    skip_space();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return fail("invalid value");
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return fail("digit expected after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return fail("digit expected in exponent");
    }
    return true;
  }

  bool hex4(std::uint32_t* v) {
    if (s_.size() - i_ < 4) return fail("short \\u escape");
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("bad hex digit in \\u escape");
      }
      *v = (*v << 4) | d;
    }
    return true;
  }

  bool escape(std::string* out) {
    ++i_;  // '\'
    if (at_end()) return fail("unfinished escape");
    const char c = s_[i_++];
    switch (c) {
      case '"': *out += '"'; return true;
      case '\\': *out += '\\'; return true;
      case '/': *out += '/'; return true;
      case 'b': *out += '\b'; return true;
      case 'f': *out += '\f'; return true;
      case 'n': *out += '\n'; return true;
      case 'r': *out += '\r'; return true;
      case 't': *out += '\t'; return true;
      case 'u': break;
      default: --i_; return fail("unknown escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (s_.substr(i_, 2) != "\\u") return fail("unpaired high surrogate");
      i_ += 2;
      if (!hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(*out, cp);
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // '"'
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail("raw control character in string");
      std::uint32_t cp = 0;
      const std::size_t n = utf8_decode(s_, i_, &cp);
      if (n == 0) return fail("invalid UTF-8 in string");
      out->append(s_.substr(i_, n));
      i_ += n;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
  std::vector<JsonMember>* members_ = nullptr;
  bool flat_ = true;
  bool top_was_object_ = false;
  std::string last_scalar_;
  bool last_is_string_ = false;
};

}  // namespace

std::string json_error(std::string_view text) {
  Parser p(text);
  if (p.parse_document(nullptr, nullptr)) return {};
  return p.error();
}

std::optional<std::vector<JsonMember>> json_flat_object(std::string_view text) {
  std::vector<JsonMember> members;
  bool flat = false;
  Parser p(text);
  if (!p.parse_document(&members, &flat) || !flat) return std::nullopt;
  return members;
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_decode(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decoded_text_of(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_decode(bytes, i, &cp);
    if (n == 0) {
      append_utf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace ntptest
