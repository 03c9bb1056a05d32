/*
 * Pins how a set of named notification values is built, looked up and turned into text. A builder
 * or a JSON object fills the set, a lookup gives a pointer to a variant holding JSON or a date,
 * and the text form of such a value is compared exactly.
 */
#include "vornix/notify/notify_params.h"

#include <gtest/gtest.h>

namespace vornix {
namespace {

CustomArrow sample_date() {
  return CustomArrow(CustomArrow::Instant(std::chrono::seconds(1709647629)), std::chrono::minutes(0), "YYYY");
}

TEST(NotifyParameters, OrderedLastValueWinsInTheFirstPlace) {
  auto params = NotifyParameters::Builder()
                    .set("b", Json(1))
                    .set("a", Json("x"))
                    .set("b", Json(2))
                    .set("d", sample_date())
                    .build();
  // The second "b" replaces 1 by 2 but keeps its place before "a", so four set() calls leave three
  // entries.
  EXPECT_EQ(params.to_json().dump(), R"({"b":2,"a":"x","d":"2024"})");
  EXPECT_EQ(params.size(), 3u);
  // Copies share the map and stay valid after the original is gone.
  NotifyParameters copy = params;
  params = NotifyParameters();
  EXPECT_EQ(std::get<Json>(*copy.find("a")), Json("x"));
}

TEST(NotifyParameters, MissingNamesByEventKind) {
  auto media = NotifyParameters::from_json(Json{{"title", "T"}}, NotifyParameters::Missing::empty_text);
  auto server = NotifyParameters::from_json(Json{{"title", "T"}}, NotifyParameters::Missing::absent);
  ASSERT_NE(media.find("nosuch"), nullptr);
  EXPECT_EQ(std::get<Json>(*media.find("nosuch")), Json(""));
  // A name answered with the empty text still does not count as contained, so a non-null find() is
  // no proof that the name was set.
  EXPECT_FALSE(media.contains("nosuch"));
  EXPECT_EQ(server.find("nosuch"), nullptr);
  EXPECT_TRUE(server.contains("title"));
  EXPECT_EQ(NotifyParameters::from_json(Json::array({1})).size(), 0u);
}

TEST(NotifyParameters, TextForms) {
  struct Case {
    NotifyValue value;
    const char* text;
  };
  // Doubles switch to an exponent at 1e16 and 1e-05, while 0.0001 stays plain and 100.0 keeps its
  // ".0".
  const Case cases[] = {
      {Json("é"), "é"},         {Json(3), "3"},
      {Json(1e16), "1e+16"},    {Json(100.0), "100.0"},
      {Json(0.0001), "0.0001"}, {Json(1e-05), "1e-05"},
      {Json(-2.5), "-2.5"},     {Json(true), "True"},
      {Json(nullptr), "None"},  {Json::array({1, "a"}), "[1,\"a\"]"},
      {sample_date(), "2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_value_text(c.value), c.text);
}

}  // namespace
}  // namespace vornix
