// The session metadata cache: one JSON file per playing session that holds
// the metadata record of the session's item, so the many reads live
// monitoring makes for one session cost a file read instead of a full read
// of the media server.
//
// The file of session key K is CACHE_DIR/session_metadata/
// metadata-sessionKey-K.json: the record's keys in order, then
// "_cache_time" (whole epoch seconds of the write), as ASCII JSON. Only
// all-digit session keys have a file; any other key, or an empty CACHE_DIR,
// reads nothing and writes nothing.
//
// Thread safety: any thread may read, write and remove files at once. A file
// is written to a temporary file beside it and renamed into place, so a
// reader sees the old record or the new one, never half of one; the last
// writer wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::metadata_cache {

// The path of a session's cache file; nothing for a key that is not all
// digits or while CACHE_DIR is empty.
std::optional<std::string> cache_file(std::string_view session_key);

struct Entry {
  Json record;                  // without "_cache_time"
  std::int64_t cache_time = 0;  // 0 when the file had none
};

// The record of a session's file. Nothing, silently, when there is no file,
// it cannot be read or parsed, or it holds anything but a non-empty object.
// Creates the cache folder when it is missing.
std::optional<Entry> read(std::string_view session_key);

// Replaces the session's file with `record` and "_cache_time" = now. False
// when it could not be written (logged at error level) or the key has no
// file.
bool write(std::string_view session_key, const Json& record);

// Removes the session's file once its play is written or given up. True when
// a file was removed.
bool delete_metadata_cache(std::string_view session_key);

// The one atomic writer of the cache folder's files (also the library
// pages' media info files): `text` goes to a temporary file beside `path`
// that is then renamed over it, so a reader sees the old content or the new,
// never half of one. The folder must exist. Empty on success, else why not.
std::string replace_file(const std::string& path, std::string_view text);

}  // namespace vornix::metadata_cache
