// SPDX-License-Identifier: MIT
// The fields of the two JSON reports, once: order, key and kind. The library
// writes its reports by these tables, ntpserve reads them by them and the
// tests check them by them, so a field added here reaches all three. Pure.
#pragma once

#include <cstdint>
#include <type_traits>

namespace ntpserver {

// How a field's value is written: "%d"; "%llu" of a 32-bit counter or of
// 64 bits; "%.3f" of milliseconds (or of ppm); a JSON string.
struct IntField { using type = int; };
struct Count32Field { using type = std::uint32_t; };
struct Count64Field { using type = std::uint64_t; };
struct MillisField { using type = double; };
struct TextField {};

// X(kind, key) per field, in the report's order; the key names the member.
#define NTPSERVER_STATS_FIELDS(X) \
  X(IntField, running)            \
  X(IntField, port)               \
  X(Count32Field, requests)       \
  X(Count32Field, replies)        \
  X(IntField, synced)             \
  X(IntField, stratum)            \
  X(MillisField, offset_ms)       \
  X(TextField, upstream)

#define NTPSERVER_SYNC_STATUS_FIELDS(X) \
  X(IntField, synced)                   \
  X(TextField, upstream)                \
  X(IntField, upstream_port)            \
  X(IntField, upstream_stratum)         \
  X(IntField, served_stratum)           \
  X(MillisField, offset_ms)             \
  X(MillisField, delay_ms)              \
  X(Count64Field, last_sync)            \
  X(IntField, interval)                 \
  X(TextField, refid)                   \
  X(IntField, samples)                  \
  X(MillisField, root_delay_ms)         \
  X(MillisField, root_dispersion_ms)    \
  X(MillisField, dispersion_ppm)

// A field's value; a text is `Text`, and starts empty.
template <class Kind, class Text>
struct FieldValue {
  using type = typename Kind::type;
  static constexpr type initial() { return {}; }
};
template <class Text>
struct FieldValue<TextField, Text> {
  using type = Text;
  static constexpr const char* initial() { return ""; }
};

#define NTPSERVER_FIELD_MEMBER(kind, key) \
  typename FieldValue<kind, Text>::type key = FieldValue<kind, Text>::initial();
#define NTPSERVER_FIELD_VISIT(kind, key) f(kind{}, #key, self.key);

// One report's values. The library renders from texts it does not own
// (const char*); a reader keeps its own (std::string).
template <class Text>
struct StatsFields {
  NTPSERVER_STATS_FIELDS(NTPSERVER_FIELD_MEMBER)
  template <class Self, class F>
  static void visit(Self& self, F&& f) {
    NTPSERVER_STATS_FIELDS(NTPSERVER_FIELD_VISIT)
  }
};

template <class Text>
struct SyncStatusFields {
  NTPSERVER_SYNC_STATUS_FIELDS(NTPSERVER_FIELD_MEMBER)
  template <class Self, class F>
  static void visit(Self& self, F&& f) {
    NTPSERVER_SYNC_STATUS_FIELDS(NTPSERVER_FIELD_VISIT)
  }
};

#undef NTPSERVER_FIELD_MEMBER
#undef NTPSERVER_FIELD_VISIT

// Calls f(kind, key, value) for each field of `report` in its order; the
// value is a reference into `report`.
template <class Report, class F>
void for_each_field(Report& report, F&& f) {
  std::remove_const_t<Report>::visit(report, f);
}

}  // namespace ntpserver
