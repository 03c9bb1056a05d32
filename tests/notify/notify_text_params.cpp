/*
 * Builds the two sets of parameters that the text tests format against, one for a media event and
 * one for a server event.
 */
#include <date/tz.h>

#include "notify_text_test.h"

namespace vornix::test {

namespace {

// The fixed instant, 14:07:09 UTC, is 09:07:09 in New York, so the date is the same in both zones.
// locate_zone throws if the time zone database lacks the name.
CustomArrow fixed_date(std::string pattern) {
  return CustomArrow(CustomArrow::Instant(std::chrono::seconds(kFixedInstant)), date::locate_zone("America/New_York"),
                     std::move(pattern));
}

}  // namespace

// Expected texts depend on these exact values: the width is a text so that it can stand inside a
// spec, and 8.25 is exact in binary.
NotifyParameters media_parameters() {
  return NotifyParameters::Builder(NotifyParameters::Missing::empty_text)
      .set("server_name", Json("My Server"))
      .set("media_type", Json("movie"))
      .set("user", Json("alice"))
      .set("player", Json("Firefox"))
      .set("title", Json("Amélie"))
      .set("full_name", Json("jean-pierre o'neil"))
      .set("genres", Json("Drama, Comedy,Romance"))
      .set("actors", Json("A, B, C"))
      .set("tagline", Json(""))
      .set("summary", Json("Great."))
      .set("year", Json(2001))
      .set("width", Json("6"))
      .set("rating", Json(8.25))
      .set("negative", Json(-42))
      .set("file_size_bytes", Json(1234567))
      .set("live", Json(false))
      .set("labels", Json::array({"a", "b"}))
      .set("meta", Json{{"k", "v"}})
      .set("datestamp", fixed_date("YYYY-MM-DD"))
      .build();
}

NotifyParameters server_parameters() {
  return NotifyParameters::Builder(NotifyParameters::Missing::absent)
      .set("action", Json("intdown"))
      .set("update_version", Json("1.2.3"))
      .set("datestamp", fixed_date("YYYY-MM-DD"))
      .build();
}

}  // namespace vornix::test
