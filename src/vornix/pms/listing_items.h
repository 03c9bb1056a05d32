// The map of one library item in the listings of PmsConnect. One builder
// serves four listings, each with its own set of fields: recently added (43
// fields), children (41), section items (17, or 26 with the media fields) and
// related items (10). Every value is the text of an attribute ("" when
// absent); the people, genre, label, collection and guid lists are lists of
// texts in document order.
//
// Thread safety: plain functions over the caller's nodes.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::listing_items {

enum class Columns { recently_added, children, section_items, related };

struct Context {
  // The "MediaContainer" that holds the item (section id, library name and,
  // for related items, the parent thumb come from it).
  pugi::xml_node container{};
  // Recently added: the section asked for, used when the item names none.
  std::string section_id{};
  // Section items: add the media fields, taken from each "Media" element of
  // the item in turn so that the last one's values stand.
  bool media_fields = false;
};

// Calls `visit` with every element named `name` below `node`, in document
// order.
template <class Visit>
void each_descendant(const pugi::xml_node& node, std::string_view name, Visit&& visit) {
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (name == child.name()) visit(child);
    each_descendant(child, name, visit);
  }
}

// The listing item of one item element.
Json build(const pugi::xml_node& item, Columns columns, const Context& context = {});

// The item's type; a "Directory" of type "photo" is a "photo_album".
std::string media_type(const pugi::xml_node& item);

// The key that a title gives in a rating-key tree: the title lower-cased by
// Unicode rules. The history's tree must form its keys with this function
// too, so that both trees pair up.
std::string title_key(std::string_view title);

}  // namespace vornix::listing_items
