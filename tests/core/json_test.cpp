#include "vornix/core/json.h"

#include <gtest/gtest.h>

using vornix::Json;
namespace js = vornix::json;

TEST(JsonFieldTest, ReadsFieldsLeniently) {
  Json rec = {{"n", 5}, {"f", 2.9}, {"s", " 17 "}, {"b", true}, {"bad", "x1"}, {"arr", {1, 2}}, {"nul", nullptr}};
  struct Case {
    const char* key;
    std::int64_t integer;
    std::string text;
  } cases[] = {
      {"n", 5, "5"},     {"f", 2, "2.9"},     {"s", 17, " 17 "},   {"b", 1, "true"},
      {"bad", -1, "x1"}, {"arr", -1, "dflt"}, {"nul", -1, "dflt"}, {"missing", -1, "dflt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::integer(rec, c.key, -1), c.integer) << c.key;
    EXPECT_EQ(js::str(rec, c.key, "dflt"), c.text) << c.key;
  }
  EXPECT_TRUE(js::has(rec, "nul"));
  EXPECT_FALSE(js::has(rec, "missing"));
  EXPECT_TRUE(js::field(Json::array({1}), "x").is_null());
}

TEST(JsonFieldTest, ParseOrNullNeverThrows) {
  EXPECT_TRUE(js::parse_or_null("{not json").is_null());
  EXPECT_TRUE(js::parse_or_null("").is_null());
  EXPECT_EQ(js::parse_or_null(R"({"a":[1]})")["a"][0], 1);
  // Invalid UTF-8 inside a string is refused, not crashed on.
  EXPECT_TRUE(js::parse_or_null("\"\xff\xfe\"").is_null());
}
