// SPDX-License-Identifier: MIT
// The checker the other tests rely on: it must reject what a strict parser
// rejects, or a report with a missing escape would pass.
#include "json_check.h"

#include <gtest/gtest.h>

#include <string>

#include "flat_json.h"

namespace {

using ntptest::json_error;

TEST(JsonCheck, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Values in a flat object, the shape of every text the checker meets.
  auto member = [](const std::string& value) { return "{\"k\":" + value + "}"; };
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":-0.000})", true},
      {R"( { "a" : 1.5e3 , "b" : -2E-2 ,"c":0} )", true},
      {"{}", true},
      {member(R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")"), true},
      {member("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""), true},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {R"({"a":1,"a":2})", false},  // a key twice
      {"", false},
      {"[1]", false},
      {R"("abc")", false},
      {member("{}"), false},       // not flat
      {member("[1]"), false},
      {member("true"), false},     // no report holds a literal
      {member("null"), false},
      {member(R"("abc)"), false},
      {member("\"a\"b\""), false},  // an unescaped quote ends the string early
      {member(R"("a\b\")"), false},  // a lone backslash swallows the closing quote
      {member(R"("\x41")"), false},
      {member(R"("\u12")"), false},
      {member(R"("\u00E9\u00e9")"), true},
      {member(R"("\u00g9")"), false},
      {member("\"\\u\x10\x11\x12\x13\""), false},  // control bytes are no hex digits
      {member(R"("\ud800")"), false},
      {member(R"("\udc00")"), false},
      {member("\"\x01\""), false},
      {member("\"\t\""), false},
      {member("\"\x80\""), false},
      {member("\"\xc0\xaf\""), false},
      {member("\"\xed\xa0\x80\""), false},
      {member("\"\xf4\x90\x80\x80\""), false},
      {member("\"\xc3\""), false},
      {"{\"\xff\":1}", false},  // a key of invalid UTF-8
      {member("01"), false},
      {member("+1"), false},
      {member("1."), false},
      {member(".5"), false},
      {member("1e"), false},
      {member("NaN"), false},
      {member("Infinity"), false},
      {member("-inf"), false},
      {member("nul"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntptest::json_valid(c.text), c.valid) << c.text << ": " << json_error(c.text);
  }
}

TEST(JsonCheck, FlatObjectMembersInOrder) {
  const auto members = ntptest::json_flat_object(R"({"n":-1.250,"s":"a\"\u0041","e":"\u00e9"})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "n");
  EXPECT_FALSE((*members)[0].is_string);
  EXPECT_EQ((*members)[0].value, "-1.250");
  EXPECT_EQ((*members)[1].key, "s");
  EXPECT_TRUE((*members)[1].is_string);
  EXPECT_EQ((*members)[1].value, "a\"A");
  EXPECT_EQ((*members)[2].value, "\xc3\xa9");  // U+00E9 as any JSON parser reads it
  EXPECT_FALSE(ntptest::json_flat_object(R"({"a":{"b":1}})").has_value());
  EXPECT_FALSE(ntptest::json_flat_object("[1]").has_value());
}

// ntpserve reads \u0000 to \u00ff back as the bytes the library escaped;
// every other escape decodes as for any parser.
TEST(JsonCheck, LowEscapesAsBytes) {
  const auto members = ntpserver::read_flat_json(R"({"s":"\u00e9\u0001\u20ac\ud83d\ude00"})",
                                                 ntpserver::LowEscapes::bytes, nullptr);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ((*members)[0].value, "\xe9\x01\xe2\x82\xac\xf0\x9f\x98\x80");
}

// The table's kinds are judged in its order: "%d", "%llu", "%.3f", string.
TEST(JsonCheck, ReportFaults) {
  const std::string stats =
      R"({"running":1,"port":123,"requests":7,"replies":5,"synced":1,"stratum":2,)"
      R"("offset_ms":-1.250,"upstream":"x"})";
  EXPECT_EQ(ntptest::stats_fault(stats), "");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = stats;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {with("\"port\":123", "\"port\":\"123\""), "\"port\" holds 123, not of its kind"},
      {with("\"requests\":7", "\"requests\":-7"), "\"requests\" holds -7, not of its kind"},
      {with("\"requests\":7", "\"requests\":4294967296"),
       "\"requests\" holds 4294967296, not of its kind"},
      {with("\"port\":123", "\"port\":1.5"), "\"port\" holds 1.5, not of its kind"},
      {with("-1.250", "-1.25"), "\"offset_ms\" holds -1.25, not of its kind"},
      {with("-1.250", "-1e3"), "\"offset_ms\" holds -1e3, not of its kind"},
      {with("\"x\"", "0"), "\"upstream\" holds 0, not of its kind"},
      {with("\"running\":1,\"port\":123", "\"port\":123,\"running\":1"),
       "no \"running\" in place 0"},
      {with(",\"upstream\":\"x\"", ""), "no \"upstream\" in place 7"},
      {with("}", ",\"more\":1}"), "\"more\" is not a field"},
      {"{", "a key is not a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(ntptest::stats_fault(c.text), c.fault) << c.text;
  EXPECT_EQ(ntptest::sync_status_fault(stats), "no \"synced\" in place 0");
}

}  // namespace
