// The nested-record helpers on small records: the worked examples of the
// flattening, ordering, merging and XML writing.
#include "vornix/export/exporter_records.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace vornix::exporter {
namespace {

// Checks the helpers that shape export records: flattening nested JSON into table rows, ordering
// keys, merging maps, looking up dotted paths, writing XML and building a record from a source and
// a spec. Inputs and expected results are small literals, so each test can be read as a worked
// example and needs no server. The last test feeds get_attrs_to_dict from a hand-written source in
// place of a real item.
Json movie() {
  return Json::parse(R"({"title": "A", "genres": [{"tag": "Drama"}, {"tag": "Crime"}],
                         "roles": [{"tag": "X"}, {"tag": "Y"}, {"tag": "Z"}]})");
}

// Lists are laid side by side, not multiplied, so the longest one sets the number of rows. Two
// genres and three roles give three rows: the title stands in the first only, and the third holds
// just roles.tag Z because the genres have run out.
TEST(FlattenTest, RowsOfRecordsAndLists) {
  struct Case {
    const char* name;
    Json input;
    Json rows;
  };
  // An empty list adds no key, and an empty array gives no rows. The records of an array are
  // flattened one after another, so A and B never share a row. Nested names are joined: files /x
  // and /y under media 1 give media.id with media.parts.file in the first row and media.parts.file
  // alone in the second.
  const Case cases[] = {
      {"movie with two genres and three roles", movie(),
       Json::parse(R"([{"title": "A", "genres.tag": "Drama", "roles.tag": "X"},
                       {"genres.tag": "Crime", "roles.tag": "Y"}, {"roles.tag": "Z"}])")},
      {"all lists empty", Json::parse(R"({"title": "A", "genres": [], "roles": []})"),
       Json::parse(R"([{"title": "A"}])")},
      {"empty list of records", Json::array(), Json::array()},
      {"list of strings", Json::parse(R"({"title": "A", "locations": ["/a.mkv", "/b.mkv"]})"),
       Json::parse(R"([{"title": "A", "locations": "/a.mkv"}, {"locations": "/b.mkv"}])")},
      {"list of records in turn", Json::parse(R"([{"title": "A"}, {"title": "B", "genres": [{"tag": "G"}]}])"),
       Json::parse(R"([{"title": "A"}, {"title": "B", "genres.tag": "G"}])")},
      {"nested lists keep full paths",
       Json::parse(R"({"media": [{"id": 1, "parts": [{"file": "/x"}, {"file": "/y"}]}]})"),
       Json::parse(R"([{"media.id": 1, "media.parts.file": "/x"}, {"media.parts.file": "/y"}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_dict(c.input), c.rows) << c.name;
}

// Scalars, maps and lists of plain values form the first group, lists of records the second. The
// empty media list counts with the second, so it lands after year. Within a group upper case sorts
// first, hence Zed before addedAt.
TEST(SortTest, ListOfRecordKeysComeAfterTheScalars) {
  const Json record = Json::parse(
      R"({"roles": [{"tag": "X", "id": 1}], "year": 2019, "media": [], "title": "A", "addedAt": "2023", "Zed": 1,
          "locations": ["/b", "/a"], "guid": {"b": 1, "a": 2}})");
  const Json sorted = sort_obj(record);
  std::vector<std::string> keys;
  // Collected in iteration order, since the order itself is under test.
  for (auto it = sorted.begin(); it != sorted.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "addedAt", "guid", "locations", "title", "year", "media", "roles"}));
  // Sorting also reaches records inside lists and nested maps.
  EXPECT_EQ(sorted["roles"][0].begin().key(), "id");
  EXPECT_EQ(sorted["guid"].begin().key(), "a");
  EXPECT_EQ(sorted["locations"], Json::parse(R"(["/b", "/a"])"));  // lists keep their order
}

TEST(SortTest, PathsByNumberOfPartsThenParts) {
  std::vector<std::string> paths = {"media.parts.file", "genres.tag", "title", "Zeta", "genres.id", "addedAt"};
  // Fewer parts come first whatever the letters, so title precedes genres.id. With equal counts
  // the parts are compared in turn, which puts genres.id before genres.tag.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return attrs_less(a, b); });
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Zeta", "addedAt", "title", "genres.id", "genres.tag", "media.parts.file"}));
}

TEST(MergeTest, KeepsTheFirstMapsValuesAndMergesNestedMaps) {
  Json a = Json::parse(R"({"title": "A", "media": {"id": null}})");
  const Json b = Json::parse(R"({"title": "B", "year": 1, "media": {"id": 5, "parts": {"file": null}}})");
  // The merge works in place and returns a reference to its first argument.
  Json& merged = dict_merge(a, b);
  EXPECT_EQ(&merged, &a);
  // A null counts as a value: media.id stays null although the second map has 5. Only keys the
  // first map lacks are added, here year and media.parts.
  EXPECT_EQ(a, Json::parse(R"({"title": "A", "media": {"id": null, "parts": {"file": null}}, "year": 1})"));
}

TEST(PathTest, OnePathMapAndItsErrors) {
  const Json root = Json::parse(R"({"media": {"parts": {"file": null, "size": 1}}, "title": "A"})");
  // The result keeps the chain of maps down to the value and drops the siblings, so size is gone.
  EXPECT_EQ(get_dict_value_by_path(root, "media.parts.file"), Json::parse(R"({"media": {"parts": {"file": null}}})"));
  EXPECT_EQ(get_dict_value_by_path(root, "title"), Json::parse(R"({"title": "A"})"));
  EXPECT_THROW(get_dict_value_by_path(root, "media.streams"), KeyError);
  // Stepping below a scalar is a different error from an absent key: title exists but is text.
  EXPECT_THROW(get_dict_value_by_path(root, "title.tag"), TypeError);
  // This lookup takes the parts already split and returns the bare value, without the maps around
  // it.
  EXPECT_EQ(get_by_path(root, {"media", "parts", "size"}), 1);
}

TEST(MoveToFrontTest, FirstOccurrenceOnly) {
  std::vector<std::string> list = {"a", "b", "c", "b"};
  // Only the b at index 1 moves; the one at the end stays. A value not in the list, as below,
  // changes nothing.
  move_to_front(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c", "b"}));
  move_to_front(list, "zz");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c", "b"}));
}

TEST(EscapeXmlTest, Cases) {
  // Control characters that XML does not allow are dropped, while tab and newline stay. A byte
  // that is not valid UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8.
  const std::pair<Json, std::string> cases[] = {
      {nullptr, ""},
      {"Tom & Jerry <3 \"q\" 'a'", "Tom &amp; Jerry &lt;3 &quot;q&quot; &apos;a&apos;"},
      {"&lt;", "&amp;lt;"},  // the ampersand first: no double escape of our own output
      {std::string("bell\x07 tab\t nl\n"), "bell tab\t nl\n"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
      {true, "True"},
      {7.5, "7.5"},
      {42, "42"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(escape_xml(value), text) << value.dump();
}

TEST(DictToXmlTest, LayoutToTheByte) {
  // Scalars become attributes in sorted order and lists become child elements named by their key
  // without a final s, so countries gives countrie while media stays. The empty parts list writes
  // nothing, but the empty map still gives an element.
  const Json record = Json::parse(R"({"type": "movie", "title": "A & B", "ratingKey": 100, "smart": false,
      "countries": [{"tag": "US"}], "locations": ["/a.mkv", "/b.mkv"], "media": [{"id": 1, "parts": []}],
      "empty": {}})");
  EXPECT_EQ(dict_to_xml(record, "movie", 4),
            "<movie ratingKey=\"100\" smart=\"False\" title=\"A &amp; B\" type=\"movie\">\n"
            "    <countrie tag=\"US\"/>\n"
            "    <empty/>\n"
            "    <location>/a.mkv</location>\n"
            "    <location>/b.mkv</location>\n"
            "    <media id=\"1\"/>\n"
            "</movie>\n");
  // An empty list writes nothing, not even its root element. Without a name the root is called
  // objects, and without an indent no line break follows.
  EXPECT_EQ(dict_to_xml(Json::array(), "movies", 4), "");
  EXPECT_EQ(dict_to_xml(Json{{"a", 1}}), "<objects a=\"1\"/>");
}

TEST(DictToXmlTest, ChildrenAndItemsAreNamedByTheirType) {
  // Each child takes its element name from its own type, which also stays as an attribute; the
  // entry without a type is expected as movie.
  const Json record = Json::parse(R"({"items": [{"type": "movie", "title": "M"}, {"title": "untyped"},
                                                {"type": "episode", "title": "E"}]})");
  EXPECT_EQ(dict_to_xml(record, "collection", 2),
            "<collection>\n"
            "  <movie title=\"M\" type=\"movie\"/>\n"
            "  <movie title=\"untyped\"/>\n"
            "  <episode title=\"E\" type=\"episode\"/>\n"
            "</collection>\n");
}

TEST(DictToXmlTest, ControlCharactersAndBadBytesStillReadBack) {
  // The byte C3 opens a two-byte sequence, but 28 cannot continue it, so C3 alone is replaced and
  // 28 survives as an opening parenthesis.
  const Json record = {{"title", std::string("a\x01\x1f b \xc3\x28 <c>")}, {"summary", "line\nbreak"}};
  const std::string xml = dict_to_xml(Json{{"movie", Json::array({record})}}, "export", 4);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  EXPECT_EQ(std::string(doc.child("export").child("movie").attribute("title").value()), "a b \xEF\xBF\xBD( <c>");
}

// A map source gives nothing for an absent key; converters see values,
// computed fields see the object when the attribute is missing.
class MissingSource : public AttrSource {
 public:
  AttrValue get(std::string_view name) const override {
    if (name == "duration") return AttrValue::of(90000);
    if (name == "chapters") return AttrValue::list({});
    if (name == "genres")
      return AttrValue::list({std::make_shared<JsonSource>(Json{{"tag", "Drama"}, {"id", 1}}),
                              std::make_shared<JsonSource>(Json{{"tag", "Crime"}})});
    if (name == "addedAt") return AttrValue::of(5);
    return AttrValue::missing();
  }
};

TEST(GetAttrsToDictTest, SpecKindsAndEmptyLists) {
  // A converter in the first slot gets the attribute's value: addedAt is 5 and becomes 10.
  static const FieldFunction twice{[](const Json& v) { return Json(v.get<int>() * 2); }, nullptr};
  // A function in the second slot gets the whole source, so durationSeconds can be worked out from
  // duration, 90000 / 1000 = 90, though the source has no attribute of that name.
  static const FieldFunction seconds{
      nullptr, [](const AttrSource& o) { return Json(o.get("duration").scalar.get<int>() / 1000); }};
  // Hands out pointers to the two statics, which outlive the call; a null pointer means the name
  // is unknown.
  const FieldFunctions functions = [](std::string_view name) -> const FieldFunction* {
    if (name == "twice") return &twice;
    if (name == "seconds") return &seconds;
    return nullptr;
  };
  // In a spec, null takes the attribute as it is, a string with @ names a field function and a
  // nested map describes the records below.
  const Json spec = Json::parse(R"({"addedAt": "@twice", "durationSeconds": "@seconds", "title": null,
      "genres": {"tag": null, "id": null}, "genreTags": null, "chapters": {"tag": null, "start": null},
      "media": {"id": null, "parts": {"file": null}}})");
  const Json record = get_attrs_to_dict(MissingSource(), spec, functions);
  // Each field of the spec appears even without data: the empty chapters list gives one record of
  // nulls, the missing media a map of nulls, and the second genre a null id.
  EXPECT_EQ(record, Json::parse(R"({"addedAt": 10, "durationSeconds": 90, "title": null,
      "genres": [{"tag": "Drama", "id": 1}, {"tag": "Crime", "id": null}], "genreTags": null,
      "chapters": [{"tag": null, "start": null}], "media": {"id": null, "parts": {"file": null}}})"));

  // A plain name in place of a map picks that one attribute from each record, giving a list of
  // bare values.
  const Json by_name = get_attrs_to_dict(MissingSource(), Json{{"genres", "tag"}}, functions);
  EXPECT_EQ(by_name, Json::parse(R"({"genres": ["Drama", "Crime"]})"));
}

}  // namespace
}  // namespace vornix::exporter
