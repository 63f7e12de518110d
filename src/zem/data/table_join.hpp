#pragma once
// zem::keyed_join: the full outer join of tables keyed by a station and a
// time, the columns "site_id" and "time" (the join of station files).
// Table::merge joins on any key columns, cell by cell; this join reads each
// table's keys once into numbers and builds the joined table from them.
//
// Keys. A row's station is the text of its "site_id" cell; its time is the
// "time" cell (a time, or a text: "YYYY-MM-DD HH:MM:SS" read directly, other
// forms as parse_timestamp reads them). A row with a missing station or
// time, or a time text that does not read, has no key and takes no part in
// the join.
//
// The joined table. One row per key found in any table, sorted by the
// station's text, then by time; its columns: each table's columns in order
// of first appearance; "site_id" as texts, "time" as times; any other column
// holds the first table's cell, where that is missing the next table's, and
// so on (missing where no table has the key or the column).
//
// Three ways to build it, for tables in three states:
//   join_aligned   every table holds the same keys in the same rows, every
//                  row with a key, already in the join's order
//                  (aligned_in_join_order): the tables' columns are moved
//                  over as they stand.
//   join_ordered   no table repeats a key (repeated_keys is 0): the tables'
//                  rows are merged station by station.
//   join_general   any tables: Table::merge (outer) one after another. A key
//                  repeated within a table is paired with every matching row
//                  of the others, and rows come in Table::merge's order: sort
//                  by site_id and time for the join's order.
// For tables the first two accept, the three give the same table (the last
// sorted) when the tables hold their stations as texts; join_general keeps a
// station column of numbers as numbers, sorted as numbers.
//
// join_aligned and join_ordered read no key column of the tables: the keys
// stand for them, and a table may have let them go (join_aligned takes
// "site_id" from the first table when it holds texts). The builders move the
// tables' columns into the join (each table's column is let go once taken);
// table_keys reads large tables in row ranges on several threads. Nothing
// here throws but for want of memory and Table::merge's own errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zem/data/table.hpp"

namespace zem::keyed_join {

// The keys of one table: per row, its station's number and its time in
// ticks of Duration; station -1 for a row without a key.
struct JoinKeys {
    std::vector<std::int32_t> sid;
    std::vector<std::int64_t> t;
};

// The keys of one table with its stations' texts (`names[s]` is station s),
// the stations numbered in order of first appearance.
struct TableKeys {
    JoinKeys keys;
    std::vector<std::string> names;

    bool operator==(const TableKeys& o) const {
        return keys.sid == o.keys.sid && keys.t == o.keys.t && names == o.names;
    }
};

// The keys of a table from its station and time columns (same length).
TableKeys table_keys(const Column& site, const Column& time);

// Whether every row of `k` with a key has its key among the rows of
// `first`: the join then takes none of that table's cells of a column that
// `first` holds without a missing cell (each of its rows finds the first
// table's row).
bool keys_within(const TableKeys& k, const TableKeys& first);

// The number of (site_id, time) pairs that repeat within one table (a pair
// held three times counts two).
std::size_t repeated_keys(const TableKeys& k);

// The keys of all tables, their stations numbered across the tables in order
// of first appearance (`names` gets their texts).
std::vector<JoinKeys> numbered_keys(std::vector<TableKeys> tables, std::vector<std::string>& names);

// True when every table holds the same keys in the same rows, already in
// the order of the join (stations by their text, one block each, times
// rising within a station), every row with a key: each table's rows are
// then the join's rows as they stand. `keys` as numbered_keys gives them.
bool aligned_in_join_order(const std::vector<JoinKeys>& keys, const std::vector<std::string>& names);

// The columns of a join of tables with the columns `tables`: each table's,
// in order of first appearance.
std::vector<std::string> joined_columns(const std::vector<std::vector<std::string>>& tables);

// The joined table of tables whose keys are aligned_in_join_order (`keys`
// the first table's, `names` their stations), with the columns `columns`
// (joined_columns of the tables' columns as read).
Table join_aligned(std::vector<Table> tables, const std::vector<std::string>& columns, const JoinKeys& keys,
                   const std::vector<std::string>& names);

// The joined table of tables without repeated keys (`keys` and `names` as
// numbered_keys gives them, one per table), with the columns `columns`.
Table join_ordered(std::vector<Table> tables, const std::vector<std::string>& columns, std::vector<JoinKeys> keys,
                   const std::vector<std::string>& names);

// The joined table of any tables holding both key columns, rows without a
// station or time dropped, in Table::merge's order (not sorted).
Table join_general(std::vector<Table> tables);

}  // namespace zem::keyed_join
