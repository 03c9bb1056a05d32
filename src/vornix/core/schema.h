// The layout of kestrune.db as data: the 22 tables with every column in its
// order and declaration, the 35 indexes, the stored-statement markers of
// the older layouts that the database check rebuilds, and the kept history
// totals with the triggers that keep them. The CREATE statements
// are generated from this catalog; writers can check their column lists
// against it.
//
// Thread safety: everything here is immutable and may be read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::schema {

// Column flags.
inline constexpr unsigned kSecret = 1;            // holds a token, password or key
inline constexpr unsigned kAddedAfterCreate = 2;  // not in CREATE TABLE; the check adds it

struct Column {
  std::string_view name;
  std::string_view declaration;  // type, default and constraints, as in CREATE TABLE
  unsigned flags = 0;
  bool secret() const { return (flags & kSecret) != 0; }
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;
  std::string_view constraints;  // table constraints, empty when none
};

struct Index {
  std::string_view name;
  std::string_view table;
  std::string_view columns;  // as written inside the parentheses
  bool unique = false;
  std::string_view where = {};  // the condition of a partial index, empty for none
};

// A stored CREATE statement holding `marker` is a layout the check rebuilds.
struct OldLayout {
  std::string_view table;
  std::string_view marker;
};

// The 22 tables in creation order.
const std::vector<Table>& tables();

// Kept history totals: one row per scope ("all" with scope_id 0, "user" per
// user_id, "section" per section_id) holding what a history page of that
// scope reads without scanning the history: its rows, its distinct non-null
// reference_ids, and its play seconds (the sum and count of the non-null
// stopped - started of stopped rows, and the paused seconds). Derived data:
// the triggers below keep it in step with every write to session_history,
// and the database check refills it whenever it cannot vouch for it.
inline constexpr std::string_view HISTORY_TOTALS = "history_totals";
const Table& history_totals_table();

struct Trigger {
  std::string_view name;
  std::string sql;  // the whole CREATE TRIGGER statement, as SQLite stores it
};
// The triggers on session_history that keep history_totals.
const std::vector<Trigger>& triggers();
// The kept month chart: what the plays-per-month chart counts, per local
// month of the zone it was counted in. Derived data, filled by the chart
// itself; every write to session_history or to a metadata row's live flag
// notes the UTC day of the row's start in chart_changes (by the triggers
// below), and the chart counts the months of those days again before it
// reads them. chart_months holds the months counted, with the local bounds
// they were counted for: other bounds (another zone, new zone rules) count
// the month again. chart_month_plays holds, per month, user (-1: all users)
// and media series, the plays and their seconds grouped by reference_id
// (plays, seconds) and row by row (row_plays, row_seconds).
inline constexpr std::string_view CHART_MONTHS = "chart_months";
inline constexpr std::string_view CHART_MONTH_PLAYS = "chart_month_plays";
inline constexpr std::string_view CHART_CHANGES = "chart_changes";
const std::vector<Table>& chart_month_tables();
const std::vector<Trigger>& chart_month_triggers();
// The rows the kept months cannot vouch for (a stop before the start, times
// or a user id that are not integers): their condition, as the partial index
// idx_session_history_chart_odd holds it, and that index.
std::string_view chart_odd_rows_condition();
const Index& chart_odd_rows_index();

// Kept history groups: one row per group of the history page (the history
// rows of one non-null reference_id that have their metadata and media info
// rows),
// keyed by the id of its latest row, with what the page sorts and searches
// by: the group's times and paused seconds, and its latest row's item
// length, user name, address, platform, product, player and title. `uniform`
// says whether every row of the group has one and the same user_id and
// section_id (a page of one user or library then holds the whole group).
// Derived data: the triggers below compute a group again on every write to
// its rows, their metadata and media info rows, or its user; the search
// list holds the values of the searched columns (one per class of values
// equal but for ASCII case, as LIKE and NOCASE compare them) with the number
// of kept groups that show each, and the search
// index (FTS5, trigram) the values of the list (values only come, until the
// next refill, and the search adds those it has not indexed yet before it
// looks: SQLite lets no trigger write a virtual table on a connection that
// does not trust the schema, as an import's does), so that a search finds the
// values that hold its text and then their groups through the indexes of the
// sorted columns (case-blind, as the page sorts). Values no group holds any
// more stay in the list (counted 0) until the next refill; they find no group.
inline constexpr std::string_view HISTORY_GROUPS = "kept_history_groups";
inline constexpr std::string_view HISTORY_VALUES = "kept_history_values";
inline constexpr std::string_view HISTORY_SEARCH = "kept_history_search";
// The kept groups' combinations of user, library and searched values but the
// title, each with the number of kept groups that show it (kept by triggers
// on the kept groups; a combination no group shows goes).
inline constexpr std::string_view HISTORY_WHO = "kept_history_who";
const Table& history_groups_table();
const Table& history_who_table();
// The columns of a combination, in the order of its key.
std::span<const std::string_view> history_who_columns();
const Table& history_values_table();
const std::vector<Index>& history_groups_indexes();
const std::vector<std::string_view>& history_groups_sorted_columns();
const std::vector<Index>& history_groups_sort_indexes();
const std::vector<Trigger>& history_groups_triggers();
std::span<const std::string_view> history_search_columns();
// The statements that fill the kept groups from the history, the value list
// from the kept groups and the search index from the list (each on an empty
// table), and the one that creates the index.
std::string history_groups_fill_statement();
std::string history_values_fill_statement();
std::string history_search_fill_statement();
std::string history_who_fill_statement();
// Adds the values of the list that the search index does not hold yet.
std::string history_search_catch_up_statement();
std::string history_search_create_statement();

// The 35 indexes in creation order (the last seven serve the history
// table's search and its user and library pages).
const std::vector<Index>& indexes();
const std::vector<OldLayout>& old_layouts();

// The table of that name, or nullptr.
const Table* find_table(std::string_view name);
// The column of that table, or nullptr.
const Column* find_column(std::string_view table, std::string_view column);

// "CREATE TABLE IF NOT EXISTS <as_name> (...)" with every column that belongs
// in the statement; `as_name` defaults to the table's own name (a rebuild
// creates "<name>_temp").
std::string create_statement(const Table& table, std::string_view as_name = {});
std::string create_index_statement(const Index& index);

// The names of `columns` that the table does not have (all of them when the
// table is unknown); empty when every one is in the catalog.
std::vector<std::string> unknown_columns(std::string_view table, const std::vector<std::string>& columns);

}  // namespace vornix::schema
