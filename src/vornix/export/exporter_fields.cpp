// The catalogue's tables: each type's fields once, with the levels that
// select them.
#include <algorithm>
#include <stdexcept>

#include "vornix/export/exporter_fields.h"
#include "vornix/export/exporter_fields_internal.h"

namespace vornix::exporter {

// Builds, once per process, the catalogue entry of each media type: a JSON layout of its fields
// and the path lists of its levels. A layout value is null for a plain attribute, a string
// beginning with "@" for a computed one (a colon introduces its argument), or a nested object.
// tables() writes one TypeTable per type; build() asks entry_of for each field's layout value,
// then fills the level lists. type_data keeps the result and hands out references to it. Field
// lists and path lists are separate literals, so a change to one usually needs a matching change
// in the other.
const std::vector<MediaTypeInfo> MEDIA_TYPES = {
    {"movie", true, true, true, true, true},      {"show", true, true, true, true, true},
    {"season", true, true, true, true, false},    {"episode", false, false, false, false, false},
    {"artist", true, true, true, true, true},     {"album", true, true, true, true, false},
    {"track", false, false, false, false, false}, {"photoalbum", true, true, true, true, false},
    {"photo", false, false, false, false, false}, {"clip", false, false, false, false, false},
    {"collection", true, true, true, true, true}, {"playlist", true, true, true, true, false},
};

// Each chain starts at the child and ends at the topmost ancestor. "item" stands for whatever a
// collection or playlist holds; it has no table of its own, so type_data("item") throws.
const std::vector<std::vector<std::string>> TREE_MEDIA_TYPES = {
    {"episode", "season", "show"}, {"track", "album", "artist"}, {"photo", "photoalbum"},
    {"clip", "photoalbum"},        {"item", "collection"},       {"item", "playlist"},
};

// build() writes lists for 1, 2, 3 and 9, with 0 left without one. A new level here would also
// need its own list there.
const std::vector<int> METADATA_LEVELS = {0, 1, 2, 3, 9};
const std::vector<int> MEDIA_INFO_LEVELS = {0, 1, 2, 3, 9};
const std::vector<int> RESOURCE_LEVELS = {0, 1, 2, 9};
const std::vector<std::string> FILE_FORMATS = {"csv", "json", "xml", "m3u"};
const std::vector<std::string> EXPORT_TYPES = {"all", "collection", "playlist"};
// entry_of derives field names from these kinds, so "logo" makes both "logoFile" and
// "logoProvider" computed fields. A new kind must also go into the provider and file sets below,
// or no type will have its fields.
const std::vector<std::string> RESOURCE_KINDS = {"thumb", "art", "logo", "squareArt", "theme"};

namespace {

using Names = std::vector<std::string>;

// Both keys are in the layout, but the level 2 lists name just "tag" (see tags_of). The id comes
// in at level 9, where the whole list is selected.
Json tag_list() { return Json{{"id", nullptr}, {"tag", nullptr}}; }

// Membership here gives a field the id and tag object in entry_of. A name used with tags_of has to
// be here too; otherwise its layout value would be null and a path such as "genres.tag" would
// point at nothing.
const Names kTagLists = {"collections", "countries", "directors", "genres", "labels",  "producers",
                         "writers",     "moods",     "similar",   "styles", "formats", "subformats"};

// Starts from the fifteen keys common to the stream kinds and adds those of one kind, so a key
// that every kind has belongs in the fixed list and not in `extra`.
Json stream(const Names& extra) {
  Json spec = Json::object();
  for (const auto& name :
       {"codec", "default", "displayTitle", "extendedDisplayTitle", "id", "index", "key", "language", "languageCode",
        "languageTag", "requiredBandwidths", "selected", "streamType", "title", "type"})
    spec[name] = nullptr;
  // Of the callers, the video streams alone pass "hdr", which becomes a computed value instead of
  // a plain attribute. Every other extra name gets null.
  for (const auto& name : extra) spec[name] = name == "hdr" ? Json("@hdr") : Json();
  return spec;
}

// Serves media entries and parts alike. "sizeHuman" is the one name turned into a marker; any
// other computed field must be set by the caller afterwards, as video_media does with "hdr".
Json fields_of(const Names& names) {
  Json spec = Json::object();
  for (const auto& name : names) spec[name] = name == "sizeHuman" ? Json("@sizeHuman") : Json();
  return spec;
}

// The layout nests three deep: the media entry, its parts, and the streams of a part. The media
// info levels follow that depth: level 1 takes fields of the entry, level 2 those of the part and
// level 3 those of the streams.
Json video_media() {
  Json part = fields_of({"accessible",
                         "audioProfile",
                         "container",
                         "deepAnalysisVersion",
                         "duration",
                         "exists",
                         "file",
                         "has64bitOffsets",
                         "hasPreviewThumbnails",
                         "hasThumbnail",
                         "id",
                         "indexes",
                         "key",
                         "optimizedForStreaming",
                         "packetLength",
                         "requiredBandwidths",
                         "size",
                         "sizeHuman",
                         "syncItemId",
                         "syncState",
                         "videoProfile"});
  // Several keys here, such as "anamorphic" and the DOVI group, appear in no level 3 path. They
  // are reached through level 9, which selects "media" as a whole, or by naming their path.
  part["videoStreams"] = stream({"bitrate",
                                 "anamorphic",
                                 "bitDepth",
                                 "cabac",
                                 "chromaLocation",
                                 "chromaSubsampling",
                                 "codecID",
                                 "codedHeight",
                                 "codedWidth",
                                 "colorPrimaries",
                                 "colorRange",
                                 "colorSpace",
                                 "colorTrc",
                                 "DOVIBLCompatID",
                                 "DOVIBLPresent",
                                 "DOVIELPresent",
                                 "DOVILevel",
                                 "DOVIPresent",
                                 "DOVIProfile",
                                 "DOVIRPUPresent",
                                 "DOVIVersion",
                                 "duration",
                                 "frameRate",
                                 "frameRateMode",
                                 "hasScalingMatrix",
                                 "hdr",
                                 "height",
                                 "level",
                                 "pixelAspectRatio",
                                 "pixelFormat",
                                 "profile",
                                 "refFrames",
                                 "scanType",
                                 "streamIdentifier",
                                 "width"});
  part["audioStreams"] = stream({"bitrate", "audioChannelLayout", "bitDepth", "bitrateMode", "channels", "duration",
                                 "profile", "samplingRate", "streamIdentifier", "visualImpaired"});
  part["subtitleStreams"] =
      stream({"canAutoSync", "container", "forced", "format", "headerCompression", "hearingImpaired", "perfectMatch",
              "providerTitle", "score", "sourceKey", "transient", "userID"});
  Json media = fields_of({"aspectRatio",
                          "audioChannels",
                          "audioCodec",
                          "audioProfile",
                          "bitrate",
                          "container",
                          "duration",
                          "height",
                          "id",
                          "isOptimizedVersion",
                          "has64bitOffsets",
                          "hasVoiceActivity",
                          "optimizedForStreaming",
                          "proxyType",
                          "target",
                          "title",
                          "videoCodec",
                          "videoFrameRate",
                          "videoProfile",
                          "videoResolution",
                          "width"});
  // Set by hand because fields_of would leave it null. The marker differs from the "@hdr" of a
  // video stream, as this value belongs to the entire media entry and not to a single stream.
  media["hdr"] = "@media_hdr";
  media["parts"] = part;
  return media;
}

// Same nesting as the video layout, with audio and lyric streams in place of video, audio and
// subtitle ones. The media entry has no "hdr".
Json track_media() {
  Json part =
      fields_of({"accessible", "audioProfile", "container", "deepAnalysisVersion", "duration", "exists", "file",
                 "hasThumbnail", "id", "key", "requiredBandwidths", "size", "sizeHuman", "syncItemId", "syncState"});
  part["audioStreams"] = stream({"bitrate", "albumGain", "albumPeak", "albumRange", "audioChannelLayout", "bitDepth",
                                 "bitrateMode", "channels", "duration", "endRamp", "gain", "loudness", "lra", "peak",
                                 "profile", "samplingRate", "startRamp", "streamIdentifier", "visualImpaired"});
  part["lyricStreams"] = stream({"format", "minLines", "provider", "timed"});
  Json media =
      fields_of({"audioChannels", "audioCodec", "audioProfile", "bitrate", "container", "duration", "id", "title"});
  media["parts"] = part;
  return media;
}

// Photo parts have no stream lists, so the layout ends at the part and photo has no level 3 media
// paths.
Json photo_media() {
  Json media = fields_of(
      {"aperture", "aspectRatio", "container", "exposure", "height", "id", "iso", "lens", "make", "model", "width"});
  media["parts"] = fields_of({"accessible", "container", "exists", "file", "id", "key", "size", "sizeHuman"});
  return media;
}

bool contains(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The layout entry of a top-level field of `type`.
Json entry_of(const std::string& type, const std::string& name, const std::string& media_kind) {
  // The match is on the exact name, so a new timestamp field stays a plain null attribute until it
  // is added here. "createdAtAccuracy", for instance, is not treated as a time.
  if (name == "addedAt" || name == "updatedAt" || name == "lastViewedAt" || name == "lastRatedAt") return "@datetime";
  if (name == "originallyAvailableAt") return "@date";
  if (name == "durationHuman") return "@durationHuman";
  // The type matters here: "type" is a plain attribute for the other tables and computed for a
  // photo album alone.
  if (name == "type" && type == "photoalbum") return "@photoalbum_type";
  // Builds the marker from the kind: "squareArtFile" gives "@file:squareArt" and "themeProvider"
  // gives "@provider:theme". The bare names "squareArt" and "theme" match neither test and fall
  // through to null.
  for (const auto& kind : RESOURCE_KINDS) {
    if (name == kind + "File") return "@file:" + kind;
    if (name == kind + "Provider") return "@provider:" + kind;
  }
  // A child key gets a marker instead of a nested layout, so the child type's fields are not
  // copied in here: "seasons" becomes "@children:seasons". The std::string is needed because
  // `child` is a character pointer, and two of those cannot be added.
  for (const auto& child : {"seasons", "episodes", "albums", "tracks", "photoalbums", "photos", "clips", "items"})
    if (name == child) return std::string("@children:") + child;
  if (contains(kTagLists, name)) return tag_list();
  // Roles carry more than the usual id and tag, which is why they are kept out of kTagLists. That
  // test comes first and would otherwise return the shorter object.
  if (name == "roles") return Json{{"id", nullptr}, {"tag", nullptr}, {"role", nullptr}, {"thumb", nullptr}};
  if (name == "chapters")
    return Json{{"id", nullptr},    {"tag", nullptr}, {"index", nullptr},
                {"start", nullptr}, {"end", nullptr}, {"thumb", nullptr}};
  if (name == "markers")
    return Json{{"end", nullptr}, {"final", nullptr}, {"first", nullptr},
                {"id", nullptr},  {"start", nullptr}, {"type", nullptr}};
  if (name == "fields") return Json{{"name", nullptr}, {"locked", nullptr}};
  if (name == "guids") return Json{{"id", nullptr}};
  // Singular "tag" is the photo's own field, with a title beside the id and tag. The plural tag
  // lists were handled above.
  if (name == "tag" && type == "photo") return Json{{"id", nullptr}, {"tag", nullptr}, {"title", nullptr}};
  // The layout depends on the table's media_kind, not on its type, so movie and episode share the
  // video one. With an empty kind the code falls through to null.
  if (name == "media") {
    if (media_kind == "video") return video_media();
    if (media_kind == "track") return track_media();
    if (media_kind == "photo") return photo_media();
  }
  // Plain attributes end here, and so does any misspelt name: nothing is reported, it simply
  // becomes an attribute under that spelling.
  return nullptr;
}

// The tables of types whose theme flag is true in MEDIA_TYPES use the sets of five. The others use
// the sets of four, or none in the case of track and photo.
const Names kFiveProviders = {"thumbProvider", "artProvider", "logoProvider", "squareArtProvider", "themeProvider"};
const Names kFourProviders = {"thumbProvider", "artProvider", "logoProvider", "squareArtProvider"};
// Also the filter in build() that keeps file fields out of level 9. It must hold every file field
// that any table uses; a name missing from it would be selected by level 9 without being asked
// for.
const Names kFiveFiles = {"thumbFile", "artFile", "logoFile", "squareArtFile", "themeFile"};
const Names kFourFiles = {"thumbFile", "artFile", "logoFile", "squareArtFile"};

// Keeps the order of the lists and of the names in them, and does not remove repeats. Sublists
// such as kChapters can therefore be expanded in the middle of a list.
Names join(std::initializer_list<Names> lists) {
  Names out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// "genres" becomes "genres.tag". Suited to fields whose layout has a "tag" key; the other nested
// fields have path lists of their own below.
Names tags_of(const Names& lists) {
  Names out;
  for (const auto& list : lists) out.push_back(list + ".tag");
  return out;
}

// These four lists name the sub-fields that levels 2 and 3 select. The ids of roles, markers and
// chapters, and the thumb of a role, are left out and come with level 9, which takes the whole
// field.
const Names kFieldLocks = {"fields.name", "fields.locked"};
const Names kRoles = {"roles.tag", "roles.role"};
const Names kMarkers = {"markers.type", "markers.start", "markers.end", "markers.first", "markers.final"};
const Names kChapters = {"chapters.tag", "chapters.index", "chapters.start", "chapters.end", "chapters.thumb"};

// One type as the catalogue gives it: its top-level fields in order (each
// level's, then what only level 9 adds, then what no level selects), and
// the lists of levels 1 to 3.
struct TypeTable {
  // Becomes the key in the finished map, and also decides the two type-dependent cases in entry_of
  // ("type" of a photo album, "tag" of a photo).
  std::string type;
  std::string media_kind;  // "video", "track", "photo" or "" (no media)
  // These lists decide what the layout contains. level1 doubles as the level 1 path list, so a
  // nested field put there would be selected whole. Fields in on_request are in the layout, but
  // build() gives them to no level, so they have to be asked for by name.
  Names level1, level2_fields, level3_fields, level9_fields, on_request, media_fields;
  Names meta2, meta3;  // level 2 and 3 paths
  // Copied by build() when media_kind is set; with an empty kind they would be ignored.
  Names media1, media2, media3;
};

// "locations" is an attribute of the item and not of its media, yet it belongs to the media info
// levels; build() keeps it out of metadata level 9 for that reason.
Names video_media1() {
  return {"locations",          "media.aspectRatio",     "media.audioChannels",      "media.audioCodec",
          "media.audioProfile", "media.bitrate",         "media.container",          "media.duration",
          "media.height",       "media.width",           "media.videoCodec",         "media.videoFrameRate",
          "media.videoProfile", "media.videoResolution", "media.isOptimizedVersion", "media.hdr"};
}
Names video_media2() {
  Names out;
  // Paths are relative to a part, so "size" yields "media.parts.size". The list holds character
  // pointers, hence the std::string before the addition.
  for (const auto& name : {"file", "duration", "container", "indexes", "size", "sizeHuman", "audioProfile",
                           "videoProfile", "optimizedForStreaming", "deepAnalysisVersion", "hasPreviewThumbnails"})
    out.push_back(std::string("media.parts.") + name);
  return out;
}
Names prefixed(const std::string& prefix, const Names& names) {
  Names out;
  for (const auto& name : names) out.push_back(prefix + name);
  return out;
}
// Each stream kind needs its own prefix, because the same key, such as "codec", is a separate path
// under each. A name added here must also be in the matching stream() call of video_media, or the
// path has no counterpart in the layout.
Names video_media3() {
  return join(
      {prefixed("media.parts.videoStreams.",
                {"codec", "bitrate", "language", "languageCode", "title", "displayTitle", "extendedDisplayTitle", "hdr",
                 "bitDepth", "colorSpace", "frameRate", "level", "profile", "refFrames", "scanType", "default",
                 "height", "width"}),
       prefixed("media.parts.audioStreams.",
                {"codec", "bitrate", "language", "languageCode", "title", "displayTitle", "extendedDisplayTitle",
                 "bitDepth", "channels", "audioChannelLayout", "profile", "samplingRate", "default"}),
       prefixed("media.parts.subtitleStreams.", {"codec", "format", "language", "languageCode", "title", "displayTitle",
                                                 "extendedDisplayTitle", "forced", "default", "container"})});
}
Names track_media1() {
  return {"locations",     "media.audioChannels", "media.audioCodec", "media.audioProfile",
          "media.bitrate", "media.container",     "media.duration"};
}
Names track_media2() {
  return prefixed("media.parts.", {"file", "duration", "container", "size", "sizeHuman", "audioProfile",
                                   "deepAnalysisVersion", "hasThumbnail"});
}
// Gain and loudness values are part of the audio streams here, unlike in the video lists. As
// there, every name must exist in the stream layouts, this time those of track_media.
Names track_media3() {
  return join(
      {prefixed("media.parts.audioStreams.",
                {"codec", "bitrate", "title", "displayTitle", "extendedDisplayTitle", "channels", "audioChannelLayout",
                 "samplingRate", "default", "albumGain", "albumPeak", "albumRange", "loudness", "gain", "lra", "peak",
                 "startRamp", "endRamp"}),
       prefixed("media.parts.lyricStreams.", {"codec", "format", "title", "displayTitle", "extendedDisplayTitle",
                                              "default", "minLines", "provider", "timed"})});
}
Names photo_media1() {
  return {"locations",   "media.aspectRatio", "media.aperture", "media.exposure", "media.container", "media.height",
          "media.width", "media.iso",         "media.lens",     "media.make",     "media.model"};
}
Names photo_media2() { return prefixed("media.parts.", {"file", "container", "size", "sizeHuman"}); }

// Each block fills one row and appends a copy, so a row must be complete before its push_back;
// later changes to the local variable would be lost. The order of the rows does not matter, since
// build() puts them into a map.
std::vector<TypeTable> tables() {
  std::vector<TypeTable> out;
  // Shared by the level 9 fields of every table except playlist.
  const Names library = {"librarySectionID", "librarySectionKey", "librarySectionTitle"};

  TypeTable movie;
  movie.type = "movie";
  movie.media_kind = "video";
  movie.level1 = {
      "ratingKey",  "title",         "titleSort", "originalTitle",   "editionTitle",   "originallyAvailableAt",
      "year",       "addedAt",       "rating",    "ratingImage",     "audienceRating", "audienceRatingImage",
      "userRating", "contentRating", "studio",    "tagline",         "summary",        "guid",
      "duration",   "durationHuman", "type",      "hasCreditsMarker"};
  movie.level2_fields = {"directors", "writers", "producers", "countries", "genres", "collections",
                         "labels",    "roles",   "fields",    "guids",     "markers"};
  // Covers the same fields as level2_fields, written as paths to the parts wanted. Level 2 thus
  // exports "directors.tag" but not "directors.id".
  movie.meta2 = join({tags_of({"directors", "writers", "producers", "countries", "genres", "collections", "labels"}),
                      kRoles,
                      kFieldLocks,
                      {"guids.id"},
                      kMarkers});
  movie.level3_fields = {
      "art",          "thumb",     "key",         "chapterSource",        "chapters",        "updatedAt",
      "lastViewedAt", "viewCount", "lastRatedAt", "hasPreviewThumbnails", "hasVoiceActivity"};
  // Repeats level3_fields with "chapters" replaced by its sub-paths, which is why the list cannot
  // simply be copied as it is for show. A field added to one of the two belongs in the other as
  // well.
  movie.meta3 =
      join({{"art", "thumb", "key", "chapterSource"},
            kChapters,
            {"updatedAt", "lastViewedAt", "viewCount", "lastRatedAt", "hasPreviewThumbnails", "hasVoiceActivity"}});
  movie.level9_fields =
      join({{"artBlurHash", "thumbBlurHash", "enableCreditsMarkerGeneration", "languageOverride"},
            library,
            {"logo", "squareArt", "theme", "metadataDirectory", "slug", "useOriginalTitle", "viewOffset"},
            kFiveProviders});
  // Puts the file fields into the layout while leaving them out of every level, so raising the
  // metadata level does not bring them in.
  movie.on_request = kFiveFiles;
  movie.media_fields = {"locations", "media"};
  movie.media1 = video_media1();
  movie.media2 = video_media2();
  movie.media3 = video_media3();
  out.push_back(movie);

  TypeTable show;
  show.type = "show";
  show.level1 = {"ratingKey",
                 "title",
                 "titleSort",
                 "originallyAvailableAt",
                 "originalTitle",
                 "editionTitle",
                 "year",
                 "addedAt",
                 "rating",
                 "audienceRating",
                 "audienceRatingImage",
                 "userRating",
                 "contentRating",
                 "network",
                 "studio",
                 "tagline",
                 "summary",
                 "guid",
                 "duration",
                 "durationHuman",
                 "type",
                 "childCount",
                 "seasonCount",
                 "seasons"};
  show.level2_fields = {"roles", "genres", "collections", "labels", "fields", "guids"};
  show.meta2 = join({kRoles, tags_of({"genres", "collections", "labels"}), kFieldLocks, {"guids.id"}});
  show.level3_fields = {"art", "thumb", "theme", "key", "updatedAt", "lastViewedAt", "viewCount", "lastRatedAt"};
  // No level 3 field of a show is nested, so the field names are already the paths. The same holds
  // wherever meta3 is copied from level3_fields below.
  show.meta3 = show.level3_fields;
  show.level9_fields = join({{"artBlurHash", "thumbBlurHash", "audioLanguage", "autoDeletionItemPolicyUnwatchedLibrary",
                              "autoDeletionItemPolicyWatchedLibrary", "enableCreditsMarkerGeneration", "episodeSort",
                              "flattenSeasons", "index", "languageOverride", "leafCount"},
                             library,
                             {"logo", "squareArt", "metadataDirectory", "showOrdering", "slug", "subtitleLanguage",
                              "subtitleMode", "useOriginalTitle", "viewedLeafCount"},
                             kFiveProviders});
  // A show has no media_kind and so no media info lists. "locations" is in the layout and can be
  // asked for by name, but no level selects it.
  show.on_request = join({kFiveFiles, {"locations"}});
  out.push_back(show);

  TypeTable season;
  season.type = "season";
  season.level1 = {"ratingKey",   "title",           "titleSort",  "addedAt", "year",
                   "userRating",  "summary",         "guid",       "type",    "seasonNumber",
                   "parentTitle", "parentRatingKey", "parentGuid", "episodes"};
  season.level2_fields = {"collections", "fields", "guids"};
  season.meta2 = join({{"collections.tag"}, kFieldLocks, {"guids.id"}});
  season.level3_fields = {"art",       "thumb",       "key",       "updatedAt",   "lastViewedAt",
                          "viewCount", "lastRatedAt", "parentKey", "parentTheme", "parentThumb"};
  season.meta3 = season.level3_fields;
  // "labels" first appears at level 9 here, with no "labels.tag" at level 2 as movie and show
  // have. A season's labels are therefore selected whole, id included.
  season.level9_fields =
      join({{"artBlurHash", "thumbBlurHash", "audioLanguage", "editionTitle", "index", "labels", "leafCount"},
            library,
            {"logo", "squareArt", "metadataDirectory", "parentIndex", "parentStudio", "slug", "subtitleLanguage",
             "subtitleMode", "viewedLeafCount"},
            kFourProviders});
  season.on_request = kFourFiles;
  out.push_back(season);

  TypeTable episode;
  episode.type = "episode";
  episode.media_kind = "video";
  episode.level1 = {"ratingKey",
                    "title",
                    "titleSort",
                    "originallyAvailableAt",
                    "year",
                    "addedAt",
                    "rating",
                    "audienceRating",
                    "audienceRatingImage",
                    "userRating",
                    "contentRating",
                    "summary",
                    "guid",
                    "duration",
                    "durationHuman",
                    "type",
                    "episodeNumber",
                    "seasonEpisode",
                    "parentTitle",
                    "parentRatingKey",
                    "parentGuid",
                    "parentYear",
                    "seasonNumber",
                    "grandparentTitle",
                    "grandparentRatingKey",
                    "grandparentGuid",
                    "hasCommercialMarker",
                    "hasCreditsMarker",
                    "hasIntroMarker"};
  episode.level2_fields = {"collections", "directors", "writers", "producers", "roles", "fields", "guids", "markers"};
  // Follows level2_fields field by field; "collections" leads here, whereas movie has it after the
  // genres.
  episode.meta2 = join(
      {tags_of({"collections", "directors", "writers", "producers"}), kRoles, kFieldLocks, {"guids.id"}, kMarkers});
  episode.level3_fields = {"art",
                           "thumb",
                           "key",
                           "chapterSource",
                           "chapters",
                           "updatedAt",
                           "lastViewedAt",
                           "viewCount",
                           "lastRatedAt",
                           "hasPreviewThumbnails",
                           "hasVoiceActivity",
                           "parentThumb",
                           "parentKey",
                           "grandparentArt",
                           "grandparentThumb",
                           "grandparentTheme",
                           "grandparentKey"};
  // As for movie, "chapters" is expanded where it stands in level3_fields, and the parent and
  // grandparent fields follow.
  episode.meta3 =
      join({{"art", "thumb", "key", "chapterSource"},
            kChapters,
            {"updatedAt", "lastViewedAt", "viewCount", "lastRatedAt", "hasPreviewThumbnails", "hasVoiceActivity",
             "parentThumb", "parentKey", "grandparentArt", "grandparentThumb", "grandparentTheme", "grandparentKey"}});
  episode.level9_fields = join({{"artBlurHash", "thumbBlurHash", "editionTitle", "index", "labels"},
                                library,
                                {"logo", "squareArt", "metadataDirectory", "parentIndex", "slug", "viewOffset"},
                                kFourProviders});
  // An episode table has no theme field of its own, just the grandparent's. Whatever is changed in
  // this block also changes clip, which is a copy of the finished episode entry.
  episode.on_request = kFourFiles;
  episode.media_fields = {"locations", "media"};
  episode.media1 = video_media1();
  episode.media2 = video_media2();
  episode.media3 = video_media3();
  out.push_back(episode);

  TypeTable artist;
  artist.type = "artist";
  artist.level1 = {"ratingKey",  "title",   "titleSort", "addedAt", "rating",
                   "userRating", "summary", "guid",      "type",    "albums"};
  artist.level2_fields = {"collections", "genres", "countries", "moods", "similar", "styles", "fields", "guids"};
  artist.meta2 =
      join({tags_of({"collections", "genres", "countries", "moods", "similar", "styles"}), kFieldLocks, {"guids.id"}});
  artist.level3_fields = {"art", "thumb", "key", "updatedAt", "lastViewedAt", "viewCount", "lastRatedAt"};
  artist.meta3 = artist.level3_fields;
  artist.level9_fields = join({{"albumSort", "artBlurHash", "thumbBlurHash", "index", "labels"},
                               library,
                               {"logo", "squareArt", "theme", "metadataDirectory"},
                               kFiveProviders});
  artist.on_request = join({kFiveFiles, {"locations"}});
  out.push_back(artist);

  TypeTable album;
  album.type = "album";
  // "index" is a level 1 field for an album, while show, season, episode, artist and track leave
  // it to level 9. A field should be in a single level's list of a table, the lowest that is to
  // select it.
  album.level1 = {"ratingKey",
                  "title",
                  "titleSort",
                  "originallyAvailableAt",
                  "addedAt",
                  "rating",
                  "userRating",
                  "studio",
                  "year",
                  "summary",
                  "guid",
                  "type",
                  "index",
                  "parentTitle",
                  "parentRatingKey",
                  "parentGuid",
                  "hasSonicAnalysis",
                  "tracks"};
  album.level2_fields = {"collections", "formats",    "genres", "labels", "moods",
                         "styles",      "subformats", "fields", "guids"};
  album.meta2 = join({tags_of({"collections", "formats", "genres", "labels", "moods", "styles", "subformats"}),
                      kFieldLocks,
                      {"guids.id"}});
  album.level3_fields = {"art",       "thumb",       "key",       "updatedAt",  "lastViewedAt",
                         "viewCount", "lastRatedAt", "parentKey", "parentThumb"};
  album.meta3 = album.level3_fields;
  album.level9_fields = join({{"artBlurHash", "thumbBlurHash", "leafCount"},
                              library,
                              {"logo", "squareArt", "loudnessAnalysisVersion", "metadataDirectory",
                               "musicAnalysisVersion", "parentTheme", "viewedLeafCount"},
                              kFourProviders});
  album.on_request = kFourFiles;
  out.push_back(album);

  TypeTable track;
  track.type = "track";
  track.media_kind = "track";
  track.level1 = {"ratingKey",       "title",           "titleSort",   "originalTitle",    "year",
                  "addedAt",         "userRating",      "ratingCount", "summary",          "guid",
                  "duration",        "durationHuman",   "type",        "trackNumber",      "parentTitle",
                  "parentRatingKey", "parentGuid",      "parentIndex", "grandparentTitle", "grandparentRatingKey",
                  "grandparentGuid", "hasSonicAnalysis"};
  track.level2_fields = {"collections", "genres", "moods", "fields", "guids"};
  track.meta2 = join({tags_of({"collections", "genres", "moods"}), kFieldLocks, {"guids.id"}});
  track.level3_fields = {
      "art",         "thumb",       "key",       "updatedAt",      "lastViewedAt",     "viewCount",
      "lastRatedAt", "parentThumb", "parentKey", "grandparentArt", "grandparentThumb", "grandparentKey"};
  track.meta3 = track.level3_fields;
  // "chapters" gets the same nested layout as for a movie, but with no level 3 paths it is
  // selected whole at level 9. Track has no provider or file fields, so no such set is joined and
  // on_request stays empty.
  track.level9_fields =
      join({{"artBlurHash", "thumbBlurHash", "chapters", "chapterSource", "grandparentTheme", "index", "labels"},
            library,
            {"metadataDirectory", "musicAnalysisVersion", "skipCount", "viewOffset"}});
  track.media_fields = {"locations", "media"};
  track.media1 = track_media1();
  track.media2 = track_media2();
  track.media3 = track_media3();
  out.push_back(track);

  TypeTable photoalbum;
  photoalbum.type = "photoalbum";
  // The one table with three child keys: each of "photoalbums", "photos" and "clips" becomes its
  // own "@children:" marker.
  photoalbum.level1 = {"ratingKey", "title", "titleSort",  "addedAt",     "summary", "guid",
                       "type",      "index", "userRating", "photoalbums", "photos",  "clips"};
  photoalbum.level2_fields = {"fields"};
  photoalbum.meta2 = kFieldLocks;
  photoalbum.level3_fields = {"art", "thumb", "key", "updatedAt", "lastRatedAt"};
  photoalbum.meta3 = photoalbum.level3_fields;
  photoalbum.level9_fields = join({{"artBlurHash", "thumbBlurHash", "composite"},
                                   library,
                                   {"logo", "squareArt", "metadataDirectory"},
                                   kFourProviders});
  photoalbum.on_request = kFourFiles;
  out.push_back(photoalbum);

  TypeTable photo;
  photo.type = "photo";
  photo.media_kind = "photo";
  photo.level1 = {"ratingKey",
                  "title",
                  "titleSort",
                  "year",
                  "originallyAvailableAt",
                  "addedAt",
                  "summary",
                  "guid",
                  "type",
                  "index",
                  "userRating",
                  "parentTitle",
                  "parentRatingKey",
                  "parentGuid",
                  "parentIndex",
                  "createdAtAccuracy",
                  "createdAtTZOffset"};
  photo.level2_fields = {"tag"};
  // Two of the three keys of the photo's "tag" object; the id is left to level 9.
  photo.meta2 = {"tag.tag", "tag.title"};
  photo.level3_fields = {"thumb", "key", "updatedAt", "lastRatedAt", "parentThumb", "parentKey"};
  photo.meta3 = photo.level3_fields;
  photo.level9_fields = join({{"fields"}, library, {"metadataDirectory"}});
  photo.media_fields = {"locations", "media"};
  photo.media1 = photo_media1();
  // media3 stays empty because photo parts have no streams. build() still stores the empty list,
  // so media info level 3 adds nothing to level 2.
  photo.media2 = photo_media2();
  out.push_back(photo);

  TypeTable collection;
  collection.type = "collection";
  collection.level1 = {"ratingKey",     "title",          "titleSort",      "minYear", "maxYear", "addedAt",
                       "contentRating", "userRating",     "summary",        "guid",    "type",    "subtype",
                       "childCount",    "collectionMode", "collectionSort", "items"};
  collection.level2_fields = {"labels", "fields"};
  collection.meta2 = join({{"labels.tag"}, kFieldLocks});
  collection.level3_fields = {"art", "thumb", "key", "updatedAt", "lastRatedAt"};
  collection.meta3 = collection.level3_fields;
  collection.level9_fields = join({{"artBlurHash", "thumbBlurHash", "collectionFilterBasedOnUser", "index"},
                                   library,
                                   {"logo", "squareArt", "theme", "metadataDirectory"},
                                   kFiveProviders});
  collection.on_request = kFiveFiles;
  out.push_back(collection);

  TypeTable playlist;
  playlist.type = "playlist";
  playlist.level1 = {"ratingKey", "title",         "addedAt",      "summary", "guid", "type",
                     "duration",  "durationHuman", "playlistType", "smart",   "items"};
  // There are no level 2 fields and meta2 stays empty, so metadata level 2 selects the same as
  // level 1. "art" and "thumb" wait until level 9 for a playlist, and "composite" comes at level
  // 3.
  playlist.level3_fields = {"composite", "key", "updatedAt"};
  playlist.meta3 = playlist.level3_fields;
  playlist.level9_fields =
      join({{"art", "thumb", "content", "icon", "leafCount", "logo", "squareArt", "metadataDirectory", "sourceURI"},
            kFourProviders});
  playlist.on_request = kFourFiles;
  out.push_back(playlist);
  return out;
}

std::map<std::string, TypeData> build() {
  std::map<std::string, TypeData> out;
  for (const auto& table : tables()) {
    TypeData data;
    Json& spec = data.spec = Json::object();
    // The order of the lists is the order in which names enter the layout. Within a table the
    // entry depends on the name alone, so a name listed twice would get the same entry, and the
    // check below just skips building it again.
    for (const auto* list : {&table.level1, &table.level2_fields, &table.level3_fields, &table.level9_fields,
                             &table.on_request, &table.media_fields})
      for (const auto& name : *list)
        if (!spec.contains(name)) spec[name] = entry_of(table.type, name, table.media_kind);
    data.levels.metadata[1] = table.level1;
    data.levels.metadata[2] = table.meta2;
    data.levels.metadata[3] = table.meta3;
    // Level 9 is derived from the layout, not written out, so a field added to any table list is
    // picked up by itself. It holds whole top-level names ("genres", not "genres.tag"). A
    // playlist's layout has 31 names and its level 9 list 27, as the four file fields are dropped.
    for (auto it = spec.begin(); it != spec.end(); ++it) {
      const std::string& name = it.key();
      if (name == "locations" || name == "media" || contains(kFiveFiles, name)) continue;
      data.levels.metadata[9].push_back(name);
    }
    // Types without media keep an empty media_info map, with no keys at all, so callers must not
    // assume that level 1 is there.
    if (!table.media_kind.empty()) {
      data.levels.media_info[1] = table.media1;
      data.levels.media_info[2] = table.media2;
      data.levels.media_info[3] = table.media3;
      // Two names suffice: "media" brings in the whole nested layout, including keys such as
      // "media.proxyType" that levels 1 to 3 leave out.
      data.levels.media_info[9] = {"locations", "media"};
    }
    out.emplace(table.type, std::move(data));
  }
  // Has to follow the loop, since at() throws if the episode entry is not there yet. The entry is
  // copied, so the two types share no data afterwards.
  out.emplace("clip", out.at("episode"));
  return out;
}

}  // namespace

// The reference points into a map that is not changed after it is built, so it stays valid for the
// rest of the run and callers need no copy.
const TypeData& type_data(std::string_view media_type) {
  // Built on the first call; the language makes other threads wait until that is done. build()
  // reads the constants defined above, so the first call must come after this file's static
  // initialization, not from another file's static initializer.
  static const std::map<std::string, TypeData> data = build();
  // The map is keyed by std::string with the default comparison, so the view has to be copied into
  // a string for the lookup. Names must match exactly: "movies" or "Movie" is not found and ends
  // in the exception below.
  auto it = data.find(std::string(media_type));
  if (it == data.end()) throw std::invalid_argument("Not an exportable media type: " + std::string(media_type));
  return it->second;
}

}  // namespace vornix::exporter
