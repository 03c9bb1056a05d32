// The viewer scope over the rows of the history table; not for other modules.
#pragma once

#include "vornix/core/json.h"

namespace vornix::datafactory_scope {

// For a guest: masks the item values of the rows (history plays by their
// row_id, live streams by their session_key) that lie outside his shared
// sections or fail his filters, and gives the friendly names of the rows his
// own name (another user's "Plex User"). Other scopes: nothing changes. No
// key or row is added or removed.
void mask_history_rows(Json& rows);

}  // namespace vornix::datafactory_scope
