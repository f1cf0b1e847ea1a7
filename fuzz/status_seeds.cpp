// SPDX-License-Identifier: MIT
// Writes a seed for fuzz_status per name of the shared table of odd host
// names (tests/data/odd_hosts.txt), beside the committed seeds in
// corpus/status/. scripts/fuzz.sh runs it into its scratch corpus.
//
// Each seed is the header of the reports right after loading (see
// status_fuzz.cpp for the layout), the name, a 0 byte that ends it and a
// last byte equal to its length: the short buffer then holds as many bytes as
// the name has, so a name that needs escaping is cut inside its escaped text.
//
// Usage: status_seeds DIRECTORY
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "odd_hosts.h"

namespace {

void put_be32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Stratum 16, upstream port 123, served stratum 16, interval 64; the rest 0.
std::string header_after_loading() {
  std::string h(64, '\0');
  put_be32(h, 20, 16);
  put_be32(h, 28, 123);
  put_be32(h, 36, 16);
  put_be32(h, 56, 64);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  try {
    const auto hosts = ntptest::read_odd_hosts(NTPTEST_ODD_HOSTS);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::string& host = hosts[i];
      const std::string path = std::string(argv[1]) + "/odd-host-" + std::to_string(i + 1);
      std::ofstream out(path, std::ios::binary);
      out << header_after_loading() << host << '\0'
          << static_cast<char>(host.size() < 255 ? host.size() : 255);
      if (!out.flush()) {
        std::fprintf(stderr, "status_seeds: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    std::printf("status_seeds: %zu seeds from %s\n", hosts.size(), NTPTEST_ODD_HOSTS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "status_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
