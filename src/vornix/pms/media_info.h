// The media info list of a metadata record: what the media server knows of
// the files behind one item. One media item map per "Media" element (a
// version of the item), one part map per "Part" element (a file of that
// version) and one stream map per video, audio or subtitle "Stream" element
// (a track of that file), every one listed in document order; nothing here
// chooses among them.
//
// Values keep the types their readers expect: attribute texts ("" when
// absent), whole numbers (0 when absent or unreadable), 0/1 flags (1 only
// for the text "1") and one fractional number (`video_dovi_version`).
//
// Thread safety: pure functions over a parsed document; the only setting
// read is PMS_VERSION (for the dynamic range label).
#pragma once

#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace vornix::media_info {

// The `media_info` list of an item element ("Video", "Track", ...): one map
// of 26 keys per "Media" element below it, each with its `parts` (6 keys),
// each part with its `streams` (video 28 keys, audio 13, subtitle 10;
// streams of any other type are left out). [] for an item without "Media"
// elements and for a null node.
Json list(const pugi::xml_node& item);

// "1080", "720", "sd", "4k": the server's "videoResolution" text lower-cased
// with every trailing "i" and "p" removed.
std::string video_resolution(std::string_view resolution);

// The display resolution: "SD", "2K" and "4K" for their lower-case forms;
// any other resolution followed by the first letter of `scan_type`, or by
// "p" when the scan type is empty ("1080" + "interlaced" is "1080i").
std::string full_resolution(std::string_view resolution, std::string_view scan_type);

}  // namespace vornix::media_info
