// The playlists the media server lists for one user's server token: the
// small lookup that the sync lists (a playlist sync item names its playlist
// by guid) and the object-model layer share.
//
// Thread safety: every call builds its own client; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornix::playlists {

// One "Playlist" element of "/playlists".
struct PlaylistRef {
  std::string rating_key;
  std::string guid;
};

// The playlists of "/playlists" on the media server (PMS_URL, else PMS_IP
// and PMS_PORT), asked with `token`, in document order. Nothing when the
// token is empty (no request: another user's token is never borrowed), when
// the server cannot be reached or when the answer is not XML (a warning).
std::optional<std::vector<PlaylistRef>> list_playlists(const std::string& token);

// The rating key of the last playlist whose guid ends `uri`; nothing when
// none does (an empty guid matches nothing).
std::optional<std::string> rating_key_for_uri(const std::vector<PlaylistRef>& playlists, const std::string& uri);

}  // namespace vornix::playlists
