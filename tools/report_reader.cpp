// SPDX-License-Identifier: MIT
#include "report_reader.h"

#include <charconv>
#include <utility>
#include <vector>

#include "flat_json.h"

namespace ntpserve {

namespace {

using ntpserver::JsonMember;

// Reads each field of a report by its kind; the first fault it meets is
// kept.
class FieldReader {
 public:
  FieldReader(std::vector<JsonMember> members, std::string* error)
      : members_(std::move(members)), error_(error) {}

  bool ok() const { return ok_; }

  void operator()(ntpserver::IntField, const char* key, int& out) {
    number(key, out, "is not an integer that fits");
  }
  void operator()(ntpserver::Count32Field, const char* key, std::uint32_t& out) {
    number(key, out, "is not an integer that fits");
  }
  void operator()(ntpserver::Count64Field, const char* key, std::uint64_t& out) {
    number(key, out, "is not an integer that fits");
  }
  void operator()(ntpserver::MillisField, const char* key, double& out) {
    number(key, out, "is not a number");
  }

  void operator()(ntpserver::TextField, const char* key, std::string& out) {
    const JsonMember* m = find(key);
    if (m == nullptr) return;
    if (!m->is_string) {
      fault(std::string("\"") + key + "\" is not a string");
      return;
    }
    out = m->value;
  }

 private:
  // The whole of a number member, or a fault saying it is `not_one`.
  template <typename Number>
  void number(const char* key, Number& out, const char* not_one) {
    const JsonMember* m = find(key);
    if (m == nullptr) return;
    const char* end = m->value.data() + m->value.size();
    const auto [ptr, ec] = std::from_chars(m->value.data(), end, out);
    if (m->is_string || ec != std::errc() || ptr != end) {
      fault(std::string("\"") + key + "\" " + not_one);
      out = Number{};
    }
  }

  const JsonMember* find(const char* key) {
    for (const JsonMember& m : members_) {
      if (m.key == key) return &m;
    }
    fault(std::string("no key \"") + key + "\"");
    return nullptr;
  }

  void fault(std::string why) {
    if (!ok_) return;
    ok_ = false;
    if (error_ != nullptr) *error_ = std::move(why);
  }

  std::vector<JsonMember> members_;
  std::string* error_;
  bool ok_ = true;
};

template <class Report>
std::optional<Report> read_report(std::string_view json, std::string* error) {
  auto members = ntpserver::read_flat_json(json, ntpserver::LowEscapes::bytes, error);
  if (!members) return std::nullopt;
  FieldReader reader(std::move(*members), error);
  Report r;
  ntpserver::for_each_field(r, reader);
  if (!reader.ok()) return std::nullopt;
  return r;
}

}  // namespace

std::optional<StatsReport> read_stats(std::string_view json, std::string* error) {
  return read_report<StatsReport>(json, error);
}

std::optional<SyncReport> read_sync_status(std::string_view json, std::string* error) {
  return read_report<SyncReport>(json, error);
}

}  // namespace ntpserve
