// SPDX-License-Identifier: MIT
// The checker the other tests rely on: it must reject what a strict parser
// rejects, or a report with a missing escape would pass.
#include "json_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ntptest::json_error;

TEST(JsonCheck, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":-0.000,"d":[true,false,null],"e":{}})", true},
      {" [1.5e3, -2E-2, 0] ", true},
      {R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")", true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", true},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {R"("abc)", false},
      {"\"a\"b\"", false},      // an unescaped quote ends the string early
      {R"("a\b\")", false},     // a lone backslash swallows the closing quote
      {R"("\x41")", false},
      {R"("\u12")", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {"\"\x01\"", false},
      {"\"\t\"", false},
      {"\"\x80\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xc3\"", false},
      {"01", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"NaN", false},
      {"Infinity", false},
      {"-inf", false},
      {"nul", false},
      {std::string(100, '[') + std::string(100, ']'), false},  // nesting beyond 64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntptest::json_valid(c.text), c.valid) << c.text << ": " << json_error(c.text);
  }
}

TEST(JsonCheck, FlatObjectMembersInOrder) {
  const auto members = ntptest::json_flat_object(R"({"n":-1.250,"s":"a\"\u0041","t":true})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "n");
  EXPECT_FALSE((*members)[0].is_string);
  EXPECT_EQ((*members)[0].value, "-1.250");
  EXPECT_EQ((*members)[1].key, "s");
  EXPECT_TRUE((*members)[1].is_string);
  EXPECT_EQ((*members)[1].value, "a\"A");
  EXPECT_EQ((*members)[2].value, "true");
  EXPECT_FALSE(ntptest::json_flat_object(R"({"a":{"b":1}})").has_value());
  EXPECT_FALSE(ntptest::json_flat_object("[1]").has_value());
}

}  // namespace
