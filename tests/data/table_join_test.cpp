/*
 * Tests joining tables on the pair of site_id and time. table_keys turns those two columns into
 * station numbers and times for one table, and numbered_keys then puts the keys of several tables
 * on one list of station names. With these, join_aligned serves tables whose rows already match,
 * and join_ordered those without repeated keys. join_general, sorted by key, is the yardstick:
 * where the faster ways apply, they must give the same table, cell for cell.
 */
#include "zem/data/table_join.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "table_checks.hpp"

namespace zem::keyed_join {
namespace {

using testing::ElementsAre;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
using Strs = std::vector<std::optional<std::string>>;
using Times = std::vector<std::optional<Timestamp>>;

using zem_test::texts;
using zem_test::ts;

// Keys each table on its own and keeps the table order, so keys[i] belongs to tables[i]. Station
// numbers from different entries are not comparable until numbered_keys has run.
std::vector<TableKeys> keys_of(const std::vector<Table>& tables) {
    std::vector<TableKeys> keys;
    for (const auto& t : tables) keys.push_back(table_keys(t["site_id"], t["time"]));
    return keys;
}

std::vector<std::string> columns_of(const std::vector<Table>& tables) {
    std::vector<std::vector<std::string>> cols;
    for (const auto& t : tables) cols.push_back(t.columns());
    return joined_columns(cols);
}

// The join of tables without repeated keys, merged station by station.
Table ordered(const std::vector<Table>& tables) {
    std::vector<std::string> names;
    // names is filled by this call and read by the join, so the two stay separate statements; as
    // arguments of one call their order would be unspecified.
    auto keys = numbered_keys(keys_of(tables), names);
    return join_ordered(tables, columns_of(tables), std::move(keys), names);
}

// The join through Table::merge, in the join's order.
Table general(const std::vector<Table>& tables) { return join_general(tables).sort_by({"site_id", "time"}); }

TEST(KeyedJoin, SmallCaseGivesTheExpectedTable) {
    // A row without a time, one whose time does not read and one without a
    // station take no part; "lat" of the second table fills the first's gaps.
    const std::vector<Table> tables{
        Table{{"site_id", Strs{"B", "A", "A", "C", "D", std::nullopt}},
              {"time", Strs{"2024-01-01 00:00:00", "2024-01-02 00:00:00", "2024-01-01 00:00:00", std::nullopt,
                            "soon", "2024-01-01 00:00:00"}},
              {"lat", std::vector<double>{2, NaN, 1, 3, 4, 5}},
              {"o3_obs", std::vector<double>{1, 2, 3, 4, 5, 6}}},
        Table{{"site_id", Strs{"A", "B", "B"}},
              {"time", Times{ts("2024-01-01"), ts("2024-01-01"), ts("2024-01-03")}},
              {"lat", std::vector<double>{1.5, 2.5, 2.5}},
              {"o3_exp", std::vector<double>{10, 20, 30}}},
    };
    // For A on 1 January the first table's lat of 1 wins over 1.5. On 2 January the second table
    // has no such key, so the gap stays NaN, while B on 3 January takes 2.5 from the second and
    // has no o3_obs. The comparisons below need NaN cells to count as equal.
    const Table expected{
        {"site_id", Strs{"A", "A", "B", "B"}},
        {"time", Times{ts("2024-01-01"), ts("2024-01-02"), ts("2024-01-01"), ts("2024-01-03")}},
        {"lat", std::vector<double>{1, NaN, 2, 2.5}},
        {"o3_obs", std::vector<double>{3, 2, 1, NaN}},
        {"o3_exp", std::vector<double>{10, NaN, 20, 30}},
    };
    const auto keys = keys_of(tables);
    // Stations are numbered as they first appear, B as 0 and A as 1. C lacks a time, D has an
    // unreadable one and the last row has no station, so these rows get -1.
    EXPECT_THAT(keys[0].keys.sid, ElementsAre(0, 1, 1, -1, -1, -1));
    // The three rows marked -1 must not count as repeats of one another.
    EXPECT_EQ(repeated_keys(keys[0]), 0u);
    EXPECT_EQ(ordered(tables), expected);
    EXPECT_EQ(general(tables), expected);
}

TEST(KeyedJoin, AlignedKeysGiveTheSameTableEveryWay) {
    const Strs sites{"A", "A", "B"};
    const Strs times{"2024-01-01 00:00:00", "2024-01-01 06:00:00", "2024-01-01 00:00:00"};
    const std::vector<Table> tables{
        Table{{"site_id", sites}, {"time", times}, {"site_name", Strs{"a", std::nullopt, "b"}},
              {"o3_obs", std::vector<double>{1, NaN, 3}}},
        Table{{"site_id", sites}, {"time", times}, {"site_name", Strs{"a2", "a2", "b2"}},
              {"o3_m1", std::vector<double>{10, 20, 30}}},
        Table{{"site_id", sites}, {"time", times}, {"o3_m2", std::vector<std::int64_t>{7, 8, 9}}},
    };
    std::vector<std::string> names;
    const auto keys = numbered_keys(keys_of(tables), names);
    // join_aligned gets the keys of the first table alone, which is right only if every table has
    // the same keys row by row; hence the assertion before the call.
    ASSERT_TRUE(aligned_in_join_order(keys, names));
    const Table aligned = join_aligned(tables, columns_of(tables), keys.front(), names);
    EXPECT_THAT(aligned.columns(), ElementsAre("site_id", "time", "site_name", "o3_obs", "o3_m1", "o3_m2"));
    EXPECT_THAT(texts(aligned["site_name"]), ElementsAre("a", "a2", "b"));
    EXPECT_EQ(aligned, ordered(tables));
    EXPECT_EQ(aligned, general(tables));

    // Keys that are not the join's rows as they stand.
    struct Case {
        const char* what;
        Strs sites, times;
    };
    // One table is enough to fail: stations must ascend, times must strictly ascend within a
    // station, and a row without a key may not occur, since the join would drop it.
    const std::vector<Case> cases{
        {"stations out of order", {"B", "A"}, {"2024-01-01 00:00:00", "2024-01-01 00:00:00"}},
        {"times out of order", {"A", "A"}, {"2024-01-02 00:00:00", "2024-01-01 00:00:00"}},
        {"a time repeated", {"A", "A"}, {"2024-01-01 00:00:00", "2024-01-01 00:00:00"}},
        {"a row without a key", {"A", std::nullopt}, {"2024-01-01 00:00:00", "2024-01-02 00:00:00"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> n;
        const Table t{{"site_id", c.sites}, {"time", c.times}};
        EXPECT_FALSE(aligned_in_join_order(numbered_keys(keys_of({t}), n), n)) << c.what;
    }
    // The same keys in another order in one of the tables.
    std::vector<std::string> n;
    // This table alone is in join order, so the refusal has to come from comparing it with the
    // second.
    const Table first{{"site_id", Strs{"A", "B"}}, {"time", Strs{"2024-01-01 00:00:00", "2024-01-01 00:00:00"}}};
    const Table other{{"site_id", Strs{"B", "A"}}, {"time", Strs{"2024-01-01 00:00:00", "2024-01-01 00:00:00"}}};
    EXPECT_FALSE(aligned_in_join_order(numbered_keys(keys_of({first, other}), n), n));
}

// Tables of `stations` x `times` keys, each keeping some of them, shuffled,
// with a few rows without a key.
std::vector<Table> shuffled_tables(int tables, int stations, int times, unsigned seed) {
    // The generator's numbers are fixed by the standard but the way std::shuffle uses them is not,
    // so row order may differ between libraries. Tests should compare joins with each other, not
    // with stored rows.
    std::mt19937 rng(seed);
    std::vector<Table> out;
    for (int k = 0; k < tables; ++k) {
        std::vector<std::pair<int, int>> rows;
        for (int s = 0; s < stations; ++s) {
            for (int t = 0; t < times; ++t) {
                if (rng() % 4 != 0) rows.emplace_back(s, t);
            }
        }
        std::shuffle(rows.begin(), rows.end(), rng);
        Strs sites, stamps;
        std::vector<double> values, lat;
        for (auto [s, t] : rows) {
            sites.push_back(fmt::format("S{}", s));
            // Hour 29 becomes 05:00 on 2 January. The month is fixed, so times may not exceed 744.
            stamps.push_back(fmt::format("2024-01-{:02d} {:02d}:00:00", 1 + t / 24, t % 24));
            // Table 2, station 3, hour 4 gives 2034. Values can coincide, as station 2, hour 14
            // gives 2034 too, so they help trace a cell but do not identify it.
            values.push_back(k * 1000 + s * 10 + t);
            // About a third are gaps to be filled from other tables. The 0.5 step shows which
            // table supplied a station's value: station 3 has 3, 3.5 and 4 in tables 0, 1 and 2.
            lat.push_back(rng() % 3 == 0 ? NaN : s + 0.5 * k);
        }
        // A row without a station must vanish in the join; its -1 would stand out among the other
        // values, which are not negative.
        sites.push_back(std::nullopt);
        stamps.push_back("2024-01-01 00:00:00");
        values.push_back(-1);
        lat.push_back(-1);
        out.push_back(Table{{"site_id", sites}, {"time", stamps}, {"lat", lat}, {fmt::format("v{}", k), values}});
    }
    return out;
}

TEST(KeyedJoin, ShuffledKeysMergedAsTheGeneralJoin) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const auto tables = shuffled_tables(3, 12, 30, seed);
        // join_ordered requires keys without repeats, which holds because each station and hour
        // pair is drawn at most once per table.
        for (const auto& k : keys_of(tables)) EXPECT_EQ(repeated_keys(k), 0u);
        std::vector<std::string> names;
        EXPECT_FALSE(aligned_in_join_order(numbered_keys(keys_of(tables), names), names));
        const Table joined = ordered(tables);
        EXPECT_EQ(joined, general(tables)) << "seed " << seed;
        EXPECT_THAT(joined.columns(), ElementsAre("site_id", "time", "lat", "v0", "v1", "v2"));
    }
}

TEST(KeyedJoin, RepeatedKeysAreCountedAndPairedWithEveryMatch) {
    const Table obs{{"site_id", Strs{"A", "A", "A", "A", "B"}},
                    {"time", Strs{"2024-01-01 00:00:00", "2024-01-01 00:00:00", "2024-01-01 00:00:00",
                                  "2024-01-02 00:00:00", "2024-01-01 00:00:00"}},
                    {"o3_obs", std::vector<double>{1, 2, 3, 4, 5}}};
    const Table mod{{"site_id", Strs{"B", "A"}},
                    {"time", Strs{"2024-01-01 00:00:00", "2024-01-01 00:00:00"}},
                    {"o3_exp", std::vector<double>{50, 10}}};
    const auto keys = keys_of({obs, mod});
    EXPECT_EQ(repeated_keys(keys[0]), 2u);  // a pair held three times
    EXPECT_EQ(repeated_keys(keys[1]), 0u);
    // The single A row of mod pairs with all three equal keys, giving 10 three times, and 2
    // January finds no match. The expected 1, 2, 3 also requires the sort in general() to leave
    // equal keys in their merged order.
    const Table expected{
        {"site_id", Strs{"A", "A", "A", "A", "B"}},
        {"time", Times{ts("2024-01-01"), ts("2024-01-01"), ts("2024-01-01"), ts("2024-01-02"), ts("2024-01-01")}},
        {"o3_obs", std::vector<double>{1, 2, 3, 4, 5}},
        {"o3_exp", std::vector<double>{10, 10, 10, NaN, 50}},
    };
    EXPECT_EQ(general({obs, mod}), expected);
}

TEST(KeyedJoin, KeysWithinTheFirstTable) {
    const Table first{{"site_id", Strs{"A", "A", "B"}},
                      {"time", Strs{"2024-01-02 00:00:00", "2024-01-01 00:00:00", "2024-01-01 00:00:00"}}};
    struct Case {
        const char* what;
        Strs sites, times;
        bool within;
    };
    const std::vector<Case> cases{
        {"the same rows shuffled", {"B", "A", "A"}, {"2024-01-01 00:00:00", "2024-01-01 00:00:00", "2024-01-02 00:00:00"}, true},
        {"some of them, and a row without a key", {"A", std::nullopt}, {"2024-01-02 00:00:00", "2024-01-05 00:00:00"}, true},
        {"a time the first lacks", {"A"}, {"2024-01-03 00:00:00"}, false},
        {"a station the first lacks", {"C"}, {"2024-01-01 00:00:00"}, false},
    };
    // Numbers are local to a table, so keys_within has to match stations by name. In the last case
    // C is number 0, as A is here, and A does have that time; comparing numbers would wrongly
    // report the key as present.
    const TableKeys f = table_keys(first["site_id"], first["time"]);
    for (const auto& c : cases) {
        const Table t{{"site_id", c.sites}, {"time", c.times}};
        EXPECT_EQ(keys_within(table_keys(t["site_id"], t["time"]), f), c.within) << c.what;
    }
}

TEST(KeyedJoin, LargeTablesNumberStationsAcrossRowRanges) {
    // More rows than one range holds: the stations are numbered in order of
    // first appearance over the whole table, whichever range met them.
    const std::size_t n = (std::size_t{1} << 20) + 12345;
    Strs sites;
    std::vector<std::optional<Timestamp>> times;
    sites.reserve(n);
    times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The first half runs through S0 to S6 in blocks of 1000 rows, the second alternates S7 to
        // S11, so the last five names are unknown until halfway.
        const std::size_t s = i < n / 2 ? (i / 1000) % 7 : 7 + (i % 5);  // later ranges meet new stations
        sites.push_back(fmt::format("S{}", s));
        // Each row gets its own tick count as time, so a row put in the wrong place shows up in
        // keys.t.
        times.push_back(Timestamp(Duration(static_cast<std::int64_t>(i))));
    }
    const Column site_col(std::move(sites)), time_col(std::move(times));
    const TableKeys k = table_keys(site_col, time_col);
    std::vector<std::string> first_seen;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string text = site_col.text(i);
        if (std::find(first_seen.begin(), first_seen.end(), text) == first_seen.end()) first_seen.push_back(text);
        // An assertion rather than an expectation, so that one wrong number does not report up to
        // a million rows.
        ASSERT_EQ(k.names[static_cast<std::size_t>(k.keys.sid[i])], text) << "row " << i;
        ASSERT_EQ(k.keys.t[i], static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(k.names, first_seen);
}

}  // namespace
}  // namespace zem::keyed_join
