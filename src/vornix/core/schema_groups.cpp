// The kept history groups and their search index: the catalog entries, the
// statements that compute a group, and the triggers that keep them.
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/schema.h"

namespace vornix::schema {

namespace {

// No declared types: a value keeps the storage class it has in the history
// tables, so it sorts and matches exactly as it does there.
constexpr Column k_history_groups[] = {
    {"row_id", "INTEGER PRIMARY KEY"},  // the id of the group's latest row
    {"group_key", ""},                  // the reference_id (null: the rows without one)
    {"uniform", "NOT NULL"},            // 1 when every row has the same user_id and section_id
    {"user_id", ""},
    {"section_id", ""},
    {"date", ""},
    {"started", ""},
    {"stopped", ""},
    {"paused_counter", ""},
    {"duration", ""},
    {"friendly_name", ""},
    {"ip_address", ""},
    {"platform", ""},
    {"product", ""},
    {"player", ""},
    {"full_title", ""},
};

constexpr Column k_history_values[] = {
    {"column_name", "TEXT NOT NULL"},
    {"value", "NOT NULL"},
    {"groups", "INTEGER NOT NULL DEFAULT 0"},  // kept groups that show it
};

// One row per distinct combination of the kept groups' user, library and
// searched values other than the title (few: a user plays from a handful of
// players and addresses), with the number of kept groups that show it, so
// that a search counts the groups it finds by those values without reading
// the groups.
constexpr Column k_history_who[] = {
    {"who_key", "TEXT NOT NULL"},  // who_key_of() of the combination
    {"user_id", ""},
    {"section_id", ""},
    {"friendly_name", ""},
    {"ip_address", ""},
    {"platform", ""},
    {"product", ""},
    {"player", ""},
    {"groups", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr std::string_view kWhoColumns[] = {"user_id",  "section_id", "friendly_name", "ip_address",
                                            "platform", "product",    "player"};

// The key of the combination of the kept row `row` (a row name, or "" for
// the row's own columns): each value quoted as SQL writes it, so that values
// of different storage classes (1, 1.0, '1') and null stay apart, and the
// commas between them cannot occur outside a quoted text.
std::string who_key_of(std::string_view row) {
  std::string out;
  for (auto column : kWhoColumns) {
    out += std::string(out.empty() ? "" : " || ',' || ") + "quote(" + std::string(row) + (row.empty() ? "" : ".") +
           std::string(column) + ")";
  }
  return out;
}

// Counts the combination of the kept row `row` (NEW or OLD) one more or one
// fewer; a combination no group shows any more goes.
std::string count_who(std::string_view row, bool add) {
  const std::string key = who_key_of(row);
  if (add) {
    std::string columns;
    std::string values;
    for (auto column : kWhoColumns) {
      columns += ", " + std::string(column);
      values += ", " + std::string(row) + "." + std::string(column);
    }
    return "INSERT OR IGNORE INTO kept_history_who (who_key" + columns + ") VALUES (" + key + values +
           "); UPDATE kept_history_who SET groups = groups + 1 WHERE who_key = " + key + "; ";
  }
  return "UPDATE kept_history_who SET groups = groups - 1 WHERE who_key = " + key +
         "; DELETE FROM kept_history_who WHERE who_key = " + key + " AND groups <= 0; ";
}

constexpr std::string_view kJoins =
    " LEFT OUTER JOIN users ON session_history.user_id = users.user_id"
    " JOIN session_history_metadata ON session_history_metadata.id = session_history.id"
    " JOIN session_history_media_info ON session_history_media_info.id = session_history.id";

constexpr std::string_view kColumnList =
    "row_id, group_key, uniform, user_id, section_id, date, started, stopped, paused_counter, duration, "
    "friendly_name, ip_address, platform, product, player, full_title";

// The kept row of every group whose rows pass `where` (a condition over
// session_history), as the history page computes it: aggregates over the
// group's rows that have their metadata and media info rows, single values
// from its row with the latest start (ties: the greatest id). For a `fill`
// of every group the latest row of a group of one row is that row, without
// looking for it again, and the users' table (whose one row per user_id
// neither adds nor removes a row) stays out of the grouping: the same rows,
// in a third less time on a long history. The triggers keep the statement
// they were made with.
std::string groups_select(const std::string& where, bool fill = false) {
  const std::string joins(kJoins);
  const std::string grouped_joins = fill ? joins.substr(joins.find(" JOIN session_history_metadata")) : joins;
  const std::string latest_id =
      "(SELECT session_history.id FROM session_history" + joins +
      " WHERE session_history.reference_id IS grouped.group_key ORDER BY session_history.started DESC, "
      "session_history.id DESC LIMIT 1)";
  return "SELECT latest.id, grouped.group_key, grouped.uniform, latest.user_id, latest.section_id, grouped.date, "
         "grouped.started, grouped.stopped, grouped.paused_counter, session_history_metadata.duration, (CASE WHEN "
         "users.friendly_name IS NULL OR TRIM(users.friendly_name) = '' THEN users.username ELSE "
         "users.friendly_name END), latest.ip_address, latest.platform, latest.product, latest.player, "
         "session_history_metadata.full_title FROM (SELECT session_history.reference_id AS group_key, "
         "MAX(session_history.started) AS date, MIN(session_history.started) AS started, "
         "MAX(session_history.stopped) AS stopped, SUM(CASE WHEN session_history.paused_counter IS NULL THEN 0 ELSE "
         "session_history.paused_counter END) AS paused_counter, (COUNT(session_history.user_id) = COUNT(*) AND "
         "COUNT(session_history.section_id) = COUNT(*) AND MIN(session_history.user_id) IS "
         "MAX(session_history.user_id) AND MIN(session_history.section_id) IS MAX(session_history.section_id)) AS "
         "uniform" +
         std::string(fill ? ", COUNT(*) AS group_rows, MAX(session_history.id) AS last_id" : "") +
         " FROM session_history" + grouped_joins + " WHERE " + where +
         " GROUP BY session_history.reference_id) AS grouped JOIN session_history AS latest ON latest.id = " +
         (fill ? "(CASE WHEN grouped.group_rows = 1 THEN grouped.last_id ELSE " + latest_id + " END)" : latest_id) +
         " LEFT OUTER JOIN users ON users.user_id = latest.user_id JOIN "
         "session_history_metadata ON session_history_metadata.id = latest.id";
}

// The searched columns, whose values the value list keeps.
constexpr std::string_view kSearchColumns[] = {"friendly_name", "ip_address", "platform",
                                               "product",       "player",     "full_title"};

// The id of the latest row of the group `key`.
std::string latest_of(const std::string& key) {
  return "(SELECT session_history.id FROM session_history" + std::string(kJoins) +
         " WHERE session_history.reference_id = " + key +
         " ORDER BY session_history.started DESC, session_history.id DESC LIMIT 1)";
}

// Computes the group of `key` (an expression) again: its kept row (and one
// that holds the id its new row takes) goes and comes back as the history
// now holds it, or not at all. The rows without a reference_id are no kept
// group (the page answers from the history while there are any): as one
// group of their own they would be computed again in full on every write
// to one of them.
std::string regroup(const std::string& key) {
  return "DELETE FROM kept_history_groups WHERE group_key = " + key + " OR row_id = " + latest_of(key) +
         "; INSERT INTO kept_history_groups (" + std::string(kColumnList) + ") " +
         groups_select("session_history.reference_id = " + key) + "; ";
}

// The same for the group of the history row `id` (an expression).
std::string regroup_row(const std::string& id) {
  return regroup("(SELECT reference_id FROM session_history WHERE id = " + id + ")");
}

// A user's name on the kept rows of his user_id.
std::string rename_user(const std::string& user_id, const std::string& name) {
  return "UPDATE kept_history_groups SET friendly_name = " + name + " WHERE user_id = " + user_id + "; ";
}

// Counts the searched values of the kept row `row` (NEW or OLD) in the value
// list, one more (sign "+") or one fewer ("-"); only its user name when
// `names_only`.
std::string count_values(std::string_view row, std::string_view sign, bool names_only) {
  std::string out;
  for (auto column : kSearchColumns) {
    if (names_only && column != "friendly_name") continue;
    const std::string name(column);
    const std::string value = std::string(row) + "." + name;
    if (sign == "+")
      out += "INSERT OR IGNORE INTO kept_history_values (column_name, value) SELECT '" + name + "', " + value +
             " WHERE " + value + " IS NOT NULL; ";
    out += "UPDATE kept_history_values SET groups = groups " + std::string(sign) + " 1 WHERE column_name = '" + name +
           "' AND value = " + value + " COLLATE NOCASE; ";
  }
  return out;
}

}  // namespace

const Table& history_groups_table() {
  static const Table table{HISTORY_GROUPS, k_history_groups, ""};
  return table;
}

const Table& history_values_table() {
  static const Table table{HISTORY_VALUES, k_history_values, "UNIQUE (column_name, value COLLATE NOCASE)"};
  return table;
}

const Table& history_who_table() {
  static const Table table{HISTORY_WHO, k_history_who, "UNIQUE (who_key)"};
  return table;
}

std::span<const std::string_view> history_who_columns() { return kWhoColumns; }

const std::vector<Index>& history_groups_indexes() {
  static const std::vector<Index> all = {
      {"idx_kept_history_groups_group_key", "kept_history_groups", "group_key", false},
      {"idx_kept_history_groups_user_id", "kept_history_groups", "user_id", false},
      {"idx_kept_history_groups_mixed", "kept_history_groups", "row_id", false, "uniform = 0"},
  };
  return all;
}

const std::vector<std::string_view>& history_groups_sorted_columns() {
  static const std::vector<std::string_view> all = {"date",     "started",       "stopped",    "paused_counter",
                                                    "duration", "friendly_name", "ip_address", "platform",
                                                    "product",  "player",        "full_title"};
  return all;
}

const std::vector<Index>& history_groups_sort_indexes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto column : history_groups_sorted_columns()) out.push_back("idx_kept_history_groups_" + std::string(column));
    return out;
  }();
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (auto column : history_groups_sorted_columns()) {
      out.push_back(std::string(column) + " COLLATE NOCASE");
      // The title's also holds the other searched values, so that a search
      // tells from it alone which groups of the titles it finds it finds by
      // another value as well.
      if (column == "full_title") out.back() += ", friendly_name, ip_address, platform, product, player";
    }
    return out;
  }();
  static const std::vector<Index> all = [] {
    std::vector<Index> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], "kept_history_groups", columns[i], false});
    return out;
  }();
  return all;
}

std::string history_groups_fill_statement() {
  return "INSERT OR REPLACE INTO kept_history_groups (" + std::string(kColumnList) + ") " +
         groups_select("session_history.reference_id IS NOT NULL", true);
}

std::string history_values_fill_statement() {
  std::string out;
  for (auto column : kSearchColumns) {
    const std::string name(column);
    out += std::string(out.empty() ? "" : " UNION ALL ") + "SELECT '" + name + "', " + name +
           ", COUNT(*) FROM kept_history_groups WHERE " + name + " IS NOT NULL GROUP BY " + name + " COLLATE NOCASE";
  }
  return "INSERT INTO kept_history_values (column_name, value, groups) " + out;
}

std::string history_who_fill_statement() {
  std::string columns;
  for (auto column : kWhoColumns) columns += ", " + std::string(column);
  const std::string key = who_key_of("");
  return "INSERT INTO kept_history_who (who_key" + columns + ", groups) SELECT " + key + columns +
         ", COUNT(*) FROM kept_history_groups GROUP BY " + key;
}

std::string history_search_create_statement() {
  // Contentless: the values are the list's, found by rowid; the index alone
  // knows which of them it holds.
  return "CREATE VIRTUAL TABLE IF NOT EXISTS kept_history_search USING fts5(value, content='', tokenize='trigram')";
}

std::string history_search_fill_statement() {
  return "INSERT INTO kept_history_search (rowid, value) SELECT rowid, value FROM kept_history_values";
}

std::string history_search_catch_up_statement() {
  return "INSERT INTO kept_history_search (rowid, value) SELECT rowid, value FROM kept_history_values WHERE rowid > "
         "IFNULL((SELECT rowid FROM kept_history_search ORDER BY rowid DESC LIMIT 1), 0)";
}

std::span<const std::string_view> history_search_columns() { return kSearchColumns; }

const std::vector<Trigger>& history_groups_triggers() {
  static const std::vector<Trigger> all = [] {
    // What a kept row reads of the history row.
    std::string history_changed;
    for (const char* c : {"id", "reference_id", "started", "stopped", "paused_counter", "user_id", "section_id",
                          "ip_address", "platform", "product", "player"})
      history_changed += std::string(history_changed.empty() ? "" : " OR ") + "OLD." + c + " IS NOT NEW." + c;
    const std::string new_name =
        "(CASE WHEN NEW.friendly_name IS NULL OR TRIM(NEW.friendly_name) = '' THEN NEW.username ELSE "
        "NEW.friendly_name END)";
    return std::vector<Trigger>{
        {"kept_history_groups_insert",
         "CREATE TRIGGER kept_history_groups_insert AFTER INSERT ON session_history BEGIN " +
             regroup("NEW.reference_id") + "END"},
        {"kept_history_groups_delete",
         "CREATE TRIGGER kept_history_groups_delete AFTER DELETE ON session_history BEGIN " +
             regroup("OLD.reference_id") + "END"},
        {"kept_history_groups_update",
         "CREATE TRIGGER kept_history_groups_update AFTER UPDATE ON session_history WHEN " + history_changed +
             " BEGIN " + regroup("OLD.reference_id") + regroup("NEW.reference_id") + "END"},
        {"kept_history_groups_metadata_insert",
         "CREATE TRIGGER kept_history_groups_metadata_insert AFTER INSERT ON session_history_metadata BEGIN " +
             regroup_row("NEW.id") + "END"},
        {"kept_history_groups_metadata_delete",
         "CREATE TRIGGER kept_history_groups_metadata_delete AFTER DELETE ON session_history_metadata BEGIN " +
             regroup_row("OLD.id") + "END"},
        {"kept_history_groups_metadata_update",
         "CREATE TRIGGER kept_history_groups_metadata_update AFTER UPDATE ON session_history_metadata WHEN OLD.id IS "
         "NOT NEW.id OR OLD.full_title IS NOT NEW.full_title OR OLD.duration IS NOT NEW.duration BEGIN " +
             regroup_row("OLD.id") + regroup_row("NEW.id") + "END"},
        {"kept_history_groups_media_info_insert",
         "CREATE TRIGGER kept_history_groups_media_info_insert AFTER INSERT ON session_history_media_info BEGIN " +
             regroup_row("NEW.id") + "END"},
        {"kept_history_groups_media_info_delete",
         "CREATE TRIGGER kept_history_groups_media_info_delete AFTER DELETE ON session_history_media_info BEGIN " +
             regroup_row("OLD.id") + "END"},
        {"kept_history_groups_media_info_update",
         "CREATE TRIGGER kept_history_groups_media_info_update AFTER UPDATE OF id ON session_history_media_info WHEN "
         "OLD.id IS NOT NEW.id BEGIN " +
             regroup_row("OLD.id") + regroup_row("NEW.id") + "END"},
        // A user's names show on every group whose latest row is his.
        {"kept_history_groups_users_insert",
         "CREATE TRIGGER kept_history_groups_users_insert AFTER INSERT ON users BEGIN " +
             rename_user("NEW.user_id", new_name) + "END"},
        {"kept_history_groups_users_delete",
         "CREATE TRIGGER kept_history_groups_users_delete AFTER DELETE ON users BEGIN " +
             rename_user("OLD.user_id", "NULL") + "END"},
        {"kept_history_groups_users_update",
         "CREATE TRIGGER kept_history_groups_users_update AFTER UPDATE ON users WHEN OLD.user_id IS NOT NEW.user_id "
         "OR OLD.friendly_name IS NOT NEW.friendly_name OR OLD.username IS NOT NEW.username BEGIN " +
             rename_user("OLD.user_id", "NULL") + rename_user("NEW.user_id", new_name) + "END"},
        // The value list counts every searched value of the kept rows.
        {"kept_history_values_insert",
         "CREATE TRIGGER kept_history_values_insert AFTER INSERT ON kept_history_groups BEGIN " +
             count_values("NEW", "+", false) + "END"},
        {"kept_history_values_delete",
         "CREATE TRIGGER kept_history_values_delete AFTER DELETE ON kept_history_groups BEGIN " +
             count_values("OLD", "-", false) + "END"},
        // The combinations count every kept row.
        {"kept_history_who_insert",
         "CREATE TRIGGER kept_history_who_insert AFTER INSERT ON kept_history_groups BEGIN " + count_who("NEW", true) +
             "END"},
        {"kept_history_who_delete",
         "CREATE TRIGGER kept_history_who_delete AFTER DELETE ON kept_history_groups BEGIN " + count_who("OLD", false) +
             "END"},
        {"kept_history_who_update", "CREATE TRIGGER kept_history_who_update AFTER UPDATE ON kept_history_groups WHEN " +
                                        who_key_of("OLD") + " IS NOT " + who_key_of("NEW") + " BEGIN " +
                                        count_who("OLD", false) + count_who("NEW", true) + "END"},
        {"kept_history_values_update",
         "CREATE TRIGGER kept_history_values_update AFTER UPDATE OF friendly_name ON kept_history_groups WHEN "
         "OLD.friendly_name IS NOT NEW.friendly_name BEGIN " +
             count_values("OLD", "-", true) + count_values("NEW", "+", true) + "END"},
    };
  }();
  return all;
}

}  // namespace vornix::schema
