#include "json_lint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

namespace ntptest {

namespace {

class Checker {
 public:
  explicit Checker(const std::string& text) : s_(text) {}

  bool whole() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return i_ == s_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 64 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    ++i_;
    skip_space();
    if (peek('}')) return ++i_, true;
    for (;;) {
      skip_space();
      if (!string()) return false;
      skip_space();
      if (!peek(':')) return false;
      ++i_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek('}')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }

  bool array(int depth) {
    ++i_;
    skip_space();
    if (peek(']')) return ++i_, true;
    for (;;) {
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek(']')) return ++i_, true;
      if (!peek(',')) return false;
      ++i_;
    }
  }

  bool string() {
    if (!peek('"')) return false;
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              return false;
            }
          }
          i_ += 4;
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool number() {
    const std::size_t start = i_;
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool word(const char* w) {
    const std::string ws(w);
    if (s_.compare(i_, ws.size(), ws) != 0) return false;
    i_ += ws.size();
    return true;
  }

  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) {
      ++i_;
    }
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

bool json_valid(const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;
  return Checker(text).whole();
}

std::optional<std::string> json_raw(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  std::size_t at = text.find(needle);
  // A key must start a member: right after "{" or ",".
  while (at != std::string::npos && at > 0 && text[at - 1] != '{' && text[at - 1] != ',') {
    at = text.find(needle, at + 1);
  }
  if (at == std::string::npos) return std::nullopt;
  std::size_t begin = at + needle.size();
  std::size_t end = begin;
  if (end < text.size() && text[end] == '"') {
    ++end;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    ++end;
  } else {
    while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
  }
  if (end > text.size()) return std::nullopt;
  return text.substr(begin, end - begin);
}

double json_number(const std::string& text, const std::string& key) {
  const auto raw = json_raw(text, key);
  EXPECT_TRUE(raw.has_value()) << "no \"" << key << "\" in " << text;
  return raw ? std::strtod(raw->c_str(), nullptr) : 0.0;
}

std::string json_string(const std::string& text, const std::string& key) {
  const auto raw = json_raw(text, key);
  EXPECT_TRUE(raw.has_value() && raw->size() >= 2 && raw->front() == '"' && raw->back() == '"')
      << "no string \"" << key << "\" in " << text;
  if (!raw || raw->size() < 2) return "";
  return raw->substr(1, raw->size() - 2);
}

}  // namespace ntptest
