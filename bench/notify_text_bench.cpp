// The text of one send over a full media parameter map: the default on_play
// body, and a typical body of 30 fields with conversions, specs, a date
// pattern, prefix and suffix. Goal: each under 100 µs.
#include <benchmark/benchmark.h>

#include <string>

#include "vornix/core/common.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace {

using vornix::CustomArrow;
using vornix::Json;
using vornix::NotifyParameters;

// Every notification parameter, with a value of its kind and the date values
// as dates.
NotifyParameters full_media_map() {
  // These names first get a plain value in the loop over all parameters; the later loop sets them
  // again as dates, so it has to stay after that one.
  static const char* kDates[] = {"datestamp",         "timestamp",         "started_datestamp", "started_timestamp",
                                 "stopped_datestamp", "stopped_timestamp", "stream_time",       "remaining_time",
                                 "progress_time",     "release_date",      "air_date",          "added_date",
                                 "updated_date",      "last_viewed_date",  "duration_time",     "update_release_date"};
  NotifyParameters::Builder builder(NotifyParameters::Missing::empty_text);
  // One counter serves both number types, so the values differ from row to row: a first int row
  // gives 1001, and a float row right after it 1.5 + 2 = 3.5.
  std::int64_t n = 0;
  // Walking the program's own table brings a newly added parameter into the map without a change
  // here. A type other than int or float gets a text value.
  for (const auto& category : vornix::common::NOTIFICATION_PARAMETERS()) {
    for (const auto& row : category["parameters"]) {
      auto name = row["value"].get<std::string>();
      auto type = row["type"].get<std::string>();
      if (type == "int")
        builder.set(name, Json(1000 + ++n));
      else if (type == "float")
        builder.set(name, Json(1.5 + static_cast<double>(++n)));
      else
        builder.set(name, Json("Value of " + name));
    }
  }
  for (const char* d : kDates)
    builder.set(
        d, CustomArrow(CustomArrow::Instant(std::chrono::seconds(1709647629)), std::chrono::minutes(60), "YYYY-MM-DD"));
  // The fixed values come last because they replace generic ones that the typical body can't use
  // well. An episode suits its <episode> part, and the comma lists give its slices something to
  // cut: the first actor is Ann, the last Dee.
  builder.set("media_type", Json("episode"));
  builder.set("title", Json("Show - S01E02 - Amélie"));
  builder.set("genres", Json("Drama, Comedy, Romance"));
  builder.set("actors", Json("Ann, Bob, Cid, Dee"));
  builder.set("tagline", Json(""));
  // build() is called on the moved builder, which is used up by it, so every set has to come
  // before this line.
  return std::move(builder).build();
}

// A doubled backslash before n reaches the formatter as two characters inside a field, while a
// single one is a real line break in the body. The time pattern h:mm holds a colon of its own,
// after the one that opens the spec.
const char* kTypicalBody =
    "<episode>{show_name!u} - {episode_name!c} (S{season_num00}E{episode_num00})</episode><movie>{title}</movie>\n"
    "{user} ({player} on {platform}) started {title!c} at {datestamp:dddd, MMMM Do YYYY} {timestamp:h:mm A}.\n"
    "{Tagline: <tagline>\\n}{Summary: <summary>\\n}Genres: {genres:[:2]}; first actor {actors:[0]}, last "
    "{actors:[-1]}\n"
    "Rating {rating:.1f}/10, audience {audience_rating:.0%}, year {year}, {duration} min.\n"
    "Stream {stream_video_resolution!u} {stream_video_codec!u} at {stream_bitrate:,} kbps, {transcode_decision!c}.\n"
    "Bandwidth {total_bandwidth:,d} kbps; {streams} streams ({direct_plays} direct, {transcodes} transcodes).\n"
    "{IMDB: <imdb_url>\\n}{Server: <server_name>}, {file_size}";

void BM_DefaultOnPlay(benchmark::State& state) {
  auto params = full_media_map();
  // The texts come from the action table, so the benchmark follows the defaults when they change.
  // The string copies made from them are inside the timed loop.
  const auto* action = vornix::notifiers::find_action("on_play");
  for (auto _ : state)
    benchmark::DoNotOptimize(vornix::notify_text::build_notify_text(std::string(action->default_subject),
                                                                    std::string(action->default_body), "on_play",
                                                                    params, vornix::agent_ids::TELEGRAM));
}
BENCHMARK(BM_DefaultOnPlay)->Unit(benchmark::kMicrosecond);

void BM_TypicalBody30Fields(benchmark::State& state) {
  // The map is built once outside the loop, so only the text work is timed. The agent is the same
  // as in BM_DefaultOnPlay, which keeps the two results comparable.
  auto params = full_media_map();
  for (auto _ : state)
    benchmark::DoNotOptimize(vornix::notify_text::build_notify_text("Kestrune ({server_name})", kTypicalBody, "on_play",
                                                                    params, vornix::agent_ids::TELEGRAM));
}
BENCHMARK(BM_TypicalBody30Fields)->Unit(benchmark::kMicrosecond);

// The formatter alone, without block removal and HTML cleaning.
void BM_TypicalBodyFormatOnly(benchmark::State& state) {
  auto params = full_media_map();
  // The body goes in whole, so the fields of both the <episode> and the <movie> part are
  // formatted. The gap to BM_TypicalBody30Fields also holds the work on the subject.
  for (auto _ : state)
    benchmark::DoNotOptimize(vornix::notify_text::str_format(std::string_view(kTypicalBody), params));
}
BENCHMARK(BM_TypicalBodyFormatOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
