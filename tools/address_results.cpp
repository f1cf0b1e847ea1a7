// SPDX-License-Identifier: MIT
#include "address_results.h"

#include <cstdio>
#include <cstring>

#include "sync_events.h"  // host_port, json_quoted

namespace ntpserve {

namespace {

std::string call_failed(const AddressReport& r) {
  const char* name = strerrorname_np(r.error);
  return std::string(r.call) + " failed: " + (name != nullptr ? name : "error") + " (" +
         std::to_string(r.error) + ") - " + std::strerror(r.error);
}

}  // namespace

std::string result_text(const AddressReport& r, double wait_sec, bool answered) {
  char text[96];
  switch (r.outcome) {
    case AddressOutcome::answered:
      return "answered";
    case AddressOutcome::refused:
      return "refused";
    case AddressOutcome::silent:
      if (answered) return "no reply before another address answered";
      std::snprintf(text, sizeof text, "no reply within %gs", wait_sec);
      return text;
    case AddressOutcome::not_asked:
      if (answered) return "not asked: an earlier address answered";
      std::snprintf(text, sizeof text, "not asked within %gs", wait_sec);
      return text;
    case AddressOutcome::short_reply:
      std::snprintf(text, sizeof text, "a reply of %d bytes, too short for NTP", r.length);
      return text;
    case AddressOutcome::failed:
      return call_failed(r);
  }
  return call_failed(r);
}

std::string results_text(const std::vector<AddressReport>& results, int port, double wait_sec) {
  std::string text;
  for (const AddressReport& r : results) {
    if (!text.empty()) text += "; ";
    text += host_port(r.address, port) + ": " + result_text(r, wait_sec, false);
  }
  return text;
}

std::string address_lines(const std::vector<AddressReport>& results, int port, double wait_sec) {
  std::string lines;
  for (const AddressReport& r : results) {
    switch (r.outcome) {
      case AddressOutcome::answered:
        lines += "address    " + std::string(r.address) + "\n";
        break;
      case AddressOutcome::not_asked:
        lines += "not asked  " + host_port(r.address, port) + "\n";
        break;
      default:
        lines += "tried      " + host_port(r.address, port) + ": " +
                 result_text(r, wait_sec, true) + "\n";
        break;
    }
  }
  return lines;
}

const char* result_key(AddressOutcome outcome) {
  switch (outcome) {
    case AddressOutcome::answered: return "answered";
    case AddressOutcome::refused: return "refused";
    case AddressOutcome::silent: return "no reply";
    case AddressOutcome::not_asked: return "not asked";
    case AddressOutcome::short_reply: return "short reply";
    case AddressOutcome::failed: return "failed";
  }
  return "failed";
}

std::string results_json(const std::vector<AddressReport>& results) {
  std::string out = "[";
  for (const AddressReport& r : results) {
    if (out.size() > 1) out += ",";
    out += "{\"address\":" + json_quoted(r.address) + ",\"result\":\"" +
           result_key(r.outcome) + "\"";
    if (r.outcome == AddressOutcome::short_reply) out += ",\"length\":" + std::to_string(r.length);
    if (r.outcome == AddressOutcome::failed) out += ",\"error\":" + json_quoted(call_failed(r));
    out += "}";
  }
  return out + "]";
}

}  // namespace ntpserve
