// SPDX-License-Identifier: MIT
#include "odd_hosts.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ntptest {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name from one line; `fail` throws with the line's number.
template <typename Fail>
std::string parse_line(std::string_view line, Fail fail) {
  std::string out;
  bool range = false;  // a \- waits for the byte that ends it
  auto add = [&](unsigned char b) {
    if (!range) {
      out += static_cast<char>(b);
      return;
    }
    const auto from = static_cast<unsigned char>(out.back());
    if (b < from) fail("a range that runs backwards");
    for (unsigned c = from + 1u; c <= b; ++c) out += static_cast<char>(c);
    range = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7E) fail("a raw byte that is not printable ASCII");
    if (c != '\\') {
      add(c);
      continue;
    }
    if (++i == line.size()) fail("a backslash at the end");
    const char kind = line[i];
    if (kind == '\\') {
      add('\\');
    } else if (kind == 'x') {
      const int hi = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
      const int lo = i + 2 < line.size() ? hex_digit(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) fail("\\x without two hex digits");
      if (hi == 0 && lo == 0) fail("a 0 byte");
      add(static_cast<unsigned char>(hi * 16 + lo));
      i += 2;
    } else if (kind == '*') {
      if (out.empty() || range) fail("\\* with no byte before it");
      std::size_t n = 0, digits = 0;
      while (i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '9' && n <= 255) {
        n = n * 10 + static_cast<std::size_t>(line[++i] - '0');
        ++digits;
      }
      if (digits == 0 || n == 0 || n > 255) fail("\\* without a count from 1 to 255");
      out.append(n - 1, out.back());
    } else if (kind == '-') {
      if (out.empty() || range) fail("\\- with no byte before it");
      range = true;
    } else {
      fail("an unknown escape");
    }
  }
  if (range) fail("\\- with no byte after it");
  return out;
}

}  // namespace

std::vector<std::string> parse_odd_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    hosts.push_back(parse_line(line, [number](const char* what) {
      throw std::runtime_error("odd host table, line " + std::to_string(number) + ": " + what);
    }));
  }
  return hosts;
}

std::vector<std::string> read_odd_hosts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> hosts = parse_odd_hosts(text.str());
  if (hosts.empty()) throw std::runtime_error("no host names in " + path);
  return hosts;
}

}  // namespace ntptest
