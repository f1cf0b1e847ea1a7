// SPDX-License-Identifier: MIT
// What each address of a name did in an exchange (query.h), in words and
// in JSON, for ntpserve's query and its reasons of a failed sync. Pure.
#pragma once

#include <string>
#include <vector>

#include "query.h"

namespace ntpserve {

using ntpserver::AddressOutcome;
using ntpserver::AddressReport;

// One address's result in words: "answered", "refused", "no reply within
// 5s", ... `wait_sec` is the exchange's wait; `answered` says whether an
// address of the name answered it, which ended the wait of the others.
std::string result_text(const AddressReport& r, double wait_sec, bool answered);

// Every result as "ADDR:PORT: TEXT", joined by "; ", in the resolver's
// order: those of an exchange that got no answer.
std::string results_text(const std::vector<AddressReport>& results, int port, double wait_sec);

// The lines of an answered query's output, one per address in the
// resolver's order: "address    ADDR" for the one that answered, "tried
// ADDR:PORT: TEXT" for one asked, "not asked  ADDR:PORT" for one whose
// turn never came.
std::string address_lines(const std::vector<AddressReport>& results, int port, double wait_sec);

// The result's name in the JSON output: "answered", "refused", "no reply",
// "not asked", "short reply" or "failed".
const char* result_key(AddressOutcome outcome);

// Every result as a JSON array of {"address", "result"} objects, with the
// "length" of a short reply and the "error" of a failed call.
std::string results_json(const std::vector<AddressReport>& results);

}  // namespace ntpserve
