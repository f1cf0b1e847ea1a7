// SPDX-License-Identifier: MIT
#include "address_results.h"

#include <cstdio>

#include "sync_events.h"  // host_port

namespace ntpserve {

std::string result_text(const AddressResult& r, double wait_sec) {
  char text[64];
  switch (r.kind) {
    case AddressResult::Kind::answered:
      return "answered";
    case AddressResult::Kind::refused:
      return "refused";
    case AddressResult::Kind::silent:
      std::snprintf(text, sizeof text, "no reply within %gs", wait_sec);
      return text;
    case AddressResult::Kind::short_reply:
      std::snprintf(text, sizeof text, "a reply of %d bytes, too short for NTP", r.length);
      return text;
    case AddressResult::Kind::failed:
      return r.failure;
  }
  return r.failure;
}

std::string results_text(const std::vector<AddressResult>& results, int port, double wait_sec) {
  std::string text;
  for (const AddressResult& r : results) {
    if (!text.empty()) text += "; ";
    text += host_port(r.address, port) + ": " + result_text(r, wait_sec);
  }
  return text;
}

const char* result_key(AddressResult::Kind kind) {
  switch (kind) {
    case AddressResult::Kind::answered: return "answered";
    case AddressResult::Kind::refused: return "refused";
    case AddressResult::Kind::silent: return "no reply";
    case AddressResult::Kind::short_reply: return "short reply";
    case AddressResult::Kind::failed: return "failed";
  }
  return "failed";
}

}  // namespace ntpserve
