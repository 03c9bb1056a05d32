// The field catalogue: level maps, the custom-field list, the docs and HDR.
#include <gtest/gtest.h>

#include "golden.h"
#include "vornix/export/exporter_fields.h"

namespace vornix::exporter {
namespace {

// The number of a path is the lowest level that includes it: title at 1 is in each level from 1
// up, while roles.thumb at 9 appears only in the highest. The table of the docs test shows the
// same two fields as ticks.
TEST(LevelMapTest, MovieLevels) {
  const LevelMaps maps = return_attrs_level_map("movie");
  const std::pair<const char*, int> metadata[] = {{"title", 1},         {"roles.role", 2},      {"roles.thumb", 9},
                                                  {"thumbFile", 9},     {"chapters.start", 3},  {"roles.id", 9},
                                                  {"markers.first", 2}, {"librarySectionID", 9}};
  for (const auto& [path, level] : metadata) {
    // Checked first so that a missing path is reported by name; at() would throw and end the test
    // without it.
    ASSERT_TRUE(maps.metadata.count(path)) << path;
    EXPECT_EQ(maps.metadata.at(path), level) << path;
  }
  const std::pair<const char*, int> media[] = {{"locations", 1},
                                               {"media.hdr", 1},
                                               {"media.parts.file", 2},
                                               {"media.parts.videoStreams.colorTrc", 9},
                                               {"media.parts.videoStreams.hdr", 3}};
  for (const auto& [path, level] : media) {
    ASSERT_TRUE(maps.media_info.count(path)) << path;
    EXPECT_EQ(maps.media_info.at(path), level) << path;
  }
  // The two maps don't overlap here: file locations and media details answer to media_info_level
  // and must not come in through metadata_level.
  EXPECT_FALSE(maps.metadata.count("locations"));
  EXPECT_FALSE(maps.metadata.count("media.id"));
}

TEST(LevelMapTest, ClipIsEpisodeAndChildKeysAreLeftOut) {
  EXPECT_EQ(return_attrs("clip"), return_attrs("episode"));
  EXPECT_EQ(return_attrs_level_map("clip").metadata, return_attrs_level_map("episode").metadata);
  const LevelMaps show = return_attrs_level_map("show");
  // The key that leads to the children has no level of its own, so a level of the show can't pull
  // in its seasons through this map.
  EXPECT_FALSE(show.metadata.count("seasons"));
  EXPECT_EQ(show.media_info.at("locations"), 9);  // the show's folders: only on request
  EXPECT_FALSE(return_attrs_level_map("collection").metadata.count("items"));
  // An unknown type throws here, while get_custom_fields below answers the same "trailer" with
  // empty lists.
  EXPECT_THROW(return_attrs("trailer"), std::invalid_argument);
}

// Every type's leaf paths, one file: a change to the catalogue shows here.
TEST(LevelMapTest, LeafPathsOfEveryType) {
  std::string text;
  for (const auto& info : MEDIA_TYPES) {
    text += "[" + std::string(info.type) + "]\n";
    // The paths are written in the order they are returned, under their type's heading. A new
    // order changes the golden file just as a new field does.
    for (const auto& path : return_attrs_flat(info.type)) text += path + "\n";
  }
  test::expect_golden("golden.export.leaf_paths.txt", text);
}

// Keeps the order of the list, which the sorting check below depends on.
std::vector<std::string> fields_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.at("field").get<std::string>());
  return out;
}

// Collections and playlists need to know what they hold, so without a sub type there is nothing to
// list. One unfit entry spoils the whole list, as in "show,audio" for a collection; and a playlist
// takes "video" but not "movie".
TEST(CustomFieldsTest, EmptyAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {"collection", ""}, {"playlist", "movie"}, {"trailer", ""}, {"collection", "show,audio"}, {"playlist", ""}};
  for (const auto& [type, sub] : cases) {
    const Json answer = get_custom_fields(type, sub);
    EXPECT_EQ(answer.at("metadata_fields"), Json::array()) << type << "/" << sub;
    EXPECT_EQ(answer.at("media_info_fields"), Json::array()) << type << "/" << sub;
  }
}

TEST(CustomFieldsTest, WalksTheChildChains) {
  const auto show = fields_of(get_custom_fields("show").at("metadata_fields"));
  // Each step down adds its key and a dot: a show's episode title is reached as
  // seasons.episodes.title.
  for (const char* path : {"title", "seasons.title", "seasons.episodes.title", "seasons.episodes.roles.tag"})
    EXPECT_NE(std::find(show.begin(), show.end(), path), show.end()) << path;
  EXPECT_TRUE(std::is_sorted(show.begin(), show.end()));
  // The container itself can't be chosen, only the fields inside it.
  EXPECT_EQ(std::find(show.begin(), show.end(), "seasons"), show.end());

  // The sub type is taken without regard to case or surrounding spaces. A collection puts its
  // children under items, and the chain goes on from there down to the episodes.
  const auto collection = fields_of(get_custom_fields("collection", " Show ").at("metadata_fields"));
  EXPECT_NE(std::find(collection.begin(), collection.end(), "items.seasons.episodes.title"), collection.end());

  // Video and audio together walk the video types only.
  const Json playlist = get_custom_fields("playlist", "video,audio");
  const auto meta = fields_of(playlist.at("metadata_fields"));
  const auto media = fields_of(playlist.at("media_info_fields"));
  EXPECT_NE(std::find(meta.begin(), meta.end(), "items.grandparentTitle"), meta.end());  // episode
  EXPECT_NE(std::find(meta.begin(), meta.end(), "items.editionTitle"), meta.end());      // movie
  EXPECT_EQ(std::find(meta.begin(), meta.end(), "items.trackNumber"), meta.end());       // track
  EXPECT_NE(std::find(media.begin(), media.end(), "items.media.parts.videoStreams.colorTrc"), media.end());

  // A photo album walks one level deep only.
  const auto album = fields_of(get_custom_fields("photoalbum").at("metadata_fields"));
  for (const char* path : {"photoalbums.title", "photos.title", "clips.title"})
    EXPECT_NE(std::find(album.begin(), album.end(), path), album.end()) << path;
  EXPECT_EQ(std::find(album.begin(), album.end(), "photoalbums.photos.title"), album.end());
}

// Cuts one type's part out of the docs, from its escaped anchor to the next two blank lines or the
// end of the text. An unknown type gives an empty string. The heading must be followed by a line
// break, or the last substr throws.
std::string section_of(const std::string& docs, const std::string& type) {
  const std::string start = "### &lt;a id=\"" + type + "\"&gt;";
  auto begin = docs.find(start);
  if (begin == std::string::npos) return {};
  auto end = docs.find("\n\n\n", begin);
  std::string section = docs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return section.substr(section.find('\n'));  // without the heading, which names the type
}

TEST(DocsTest, EpisodeEqualsClipAndFileFieldsReferToResources) {
  const std::string docs = build_export_docs();
  // The text is meant to be already escaped for HTML, so no bare angle bracket may be left
  // anywhere in it.
  EXPECT_EQ(docs.find('<'), std::string::npos);
  EXPECT_EQ(docs.find('>'), std::string::npos);
  // Two sections that were not found would both be empty and compare as equal, so the next check
  // needs this one.
  ASSERT_FALSE(section_of(docs, "episode").empty());
  EXPECT_EQ(section_of(docs, "episode"), section_of(docs, "clip"));
  const std::string movie = section_of(docs, "movie");
  for (const char* kind : {"thumb", "art", "logo", "squareArt", "theme"})
    EXPECT_NE(movie.find("| `" + std::string(kind) + "File` | Refer to [Resource Exports](#resource-export) |"),
              std::string::npos)
        << kind;
  EXPECT_NE(section_of(docs, "episode").find("| `thumbFile` | Refer to [Resource Exports](#resource-export) |"),
            std::string::npos);
  // The four tick columns are the levels 1, 2, 3 and 9. title has level 1 and is ticked in all of
  // them; roles.thumb has level 9 and is ticked in the last one alone.
  EXPECT_NE(movie.find("| `title` |  | ✓ | ✓ | ✓ | ✓ |"), std::string::npos);
  EXPECT_NE(movie.find("| `roles.thumb` |  |  |  |  | ✓ |"), std::string::npos);
  const std::string show = section_of(docs, "show");
  // The child key has no level in the map, but its row in the docs tells which level of the
  // seasons comes along with it.
  EXPECT_NE(show.find("| `seasons` |  | ✓&lt;br&gt;Includes [Seasons](#show-season) Level 1 |"), std::string::npos);
  EXPECT_NE(docs.find("Collection `items` can be [Movies](#movie)"), std::string::npos);
}

// HDR takes two things in the same video stream: 10 bit depth and a PQ or HLG transfer curve. One
// such stream in any part is enough.
TEST(HdrTest, TruthTable) {
  struct Case {
    const char* name;
    Json media;
    bool hdr;
  };
  const Json pq10 = {{"streamType", 1}, {"bitDepth", 10}, {"colorTrc", "smpte2084"}};
  // The depth is given as text here and must count like the number 10. There is no streamType
  // either, so the answer can't depend on it.
  const Json hlg10 = {{"bitDepth", "10"}, {"colorTrc", "arib-std-b67"}};
  // This and bt709 each miss one half of the rule: the first has the PQ curve at 8 bits, the
  // second has 10 bits with an ordinary curve.
  const Json sdr8 = {{"bitDepth", 8}, {"colorTrc", "smpte2084"}};
  const Json bt709 = {{"bitDepth", 10}, {"colorTrc", "bt709"}};
  const Case cases[] = {
      {"10 bit PQ", {{"parts", {{{"videoStreams", {pq10}}}}}}, true},
      {"10 bit HLG", {{"parts", {{{"videoStreams", {hlg10}}}}}}, true},
      {"8 bit", {{"parts", {{{"videoStreams", {sdr8}}}}}}, false},
      {"bt709", {{"parts", {{{"videoStreams", {bt709}}}}}}, false},
      {"HDR in the second part", {{"parts", {{{"videoStreams", {sdr8}}}, {{"videoStreams", {bt709, pq10}}}}}}, true},
      {"no parts", Json::object(), false},
      {"parts without streams", {{"parts", {Json::object()}}}, false},
  };
  // In the case of the second part, the match is the last stream of the last part, so a search
  // that stops early fails. Missing parts or streams give false and no exception.
  for (const auto& c : cases) EXPECT_EQ(get_any_hdr(JsonSource(c.media), "movie"), c.hdr) << c.name;
}

}  // namespace
}  // namespace vornix::exporter
