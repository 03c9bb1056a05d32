/*
 * Checks lenient field reading and bounded parsing. The field readers return the caller's default
 * where a value is missing or cannot be converted, while the parser returns either a whole tree or
 * nothing, with the reason in an optional string. parse_or_null gives null for the same failures
 * and drops the reason.
 */
#include "vornix/core/json.h"

#include <gtest/gtest.h>

using vornix::Json;
namespace js = vornix::json;

TEST(JsonFieldTest, ReadsFieldsLeniently) {
  // A fraction is cut, so 2.9 reads as 2. Blanks around a number are ignored for integer() but
  // kept by str(), and "x1" is no number although it is still text.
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

// Arrays and objects, alternating, `depth` levels deep around one number.
static std::string nested_text(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "7" + close;
}

TEST(JsonParseTest, NestingIsBoundedAndTheTreeKeepsItsShape) {
  struct Case {
    std::size_t depth;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {js::MAX_NESTING, true}, {js::MAX_NESTING + 1, false}, {100'000, false}};
  for (const auto& c : cases) {
    std::string why;
    const auto parsed = js::parse(nested_text(c.depth), &why);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.depth;
    EXPECT_EQ(js::parse_or_null(nested_text(c.depth)).is_null(), !c.accepted) << c.depth;
    if (!c.accepted) {
      EXPECT_NE(why.find("nested deeper than 64"), std::string::npos) << why;
      continue;
    }
    // The parsed value is the whole tree: walk down to the number.
    const Json* at = &*parsed;
    for (std::size_t i = 0; i < c.depth; ++i) at = i % 2 ? &(*at)["k"] : &(*at)[0];
    EXPECT_EQ(*at, 7) << c.depth;
  }
  // Siblings do not add up: a wide tree of shallow members is fine.
  std::string wide = "[";
  // Each member is 60 levels deep, 61 with the outer array, which stays under the limit of 64.
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + nested_text(60);
  wide += "]";
  const auto parsed = js::parse(wide);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 1000u);
}

TEST(JsonParseTest, MalformedTextSaysWhy) {
  for (const char* text : {"", "{not json", "[1,2", "{} trailing", "\"\xff\""}) {
    std::string why;
    EXPECT_FALSE(js::parse(text, &why).has_value()) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}
