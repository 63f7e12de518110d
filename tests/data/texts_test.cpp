/*
 * Checks zem::Texts, a column of optional texts that stores a number per cell, so that equal texts
 * share one number. The tests build columns, then cut, copy, move, join and write to them, and
 * compare the cells with plain vectors of optional strings. They look at the numbers themselves
 * only to see when texts or whole columns share them. The last test runs such columns through the
 * table operations.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zem/data/table.hpp"
#include "zem/data/texts.hpp"

using zem::Texts;
using Cells = std::vector<std::optional<std::string>>;

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
// Exceeds the 15 characters that libstdc++ keeps inside a std::string, so texts with heap storage
// are covered too.
const std::string kLong = "Station with a name longer than fifteen characters";

}  // namespace

TEST(Texts, EachDistinctTextHasOneNumber) {
    const Texts t{"a", kLong, std::nullopt, "a", kLong, "b"};
    EXPECT_EQ(t.size(), 6u);
    EXPECT_EQ(t, (Cells{"a", kLong, std::nullopt, "a", kLong, "b"}));
    EXPECT_EQ(t.code(0), t.code(3));
    EXPECT_EQ(t.code(1), t.code(4));
    EXPECT_NE(t.code(0), t.code(5));
    EXPECT_EQ(t.code(2), 0u);  // the missing cell
    EXPECT_EQ(t.distinct(), 4u);  // missing, "a", the long one, "b"
    EXPECT_EQ(Cells(t.begin(), t.end()), t.to_vector());
    EXPECT_FALSE(t[2].has_value());
}

TEST(Texts, ManyTextsKeepTheirNumbersAsTheIndexGrows) {
    Texts t;
    for (int round = 0; round < 2; ++round) {
        // The second round pushes the same 5000 texts again, so cell i and cell i + 5000 must get
        // the same number.
        for (int i = 0; i < 5000; ++i) t.push_back(std::to_string(i));
    }
    // 5000 texts plus the missing cell's number 0, which counts although no missing cell was
    // pushed.
    EXPECT_EQ(t.distinct(), 5001u);
    for (std::size_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(*t[i], std::to_string(i));
        ASSERT_EQ(t.code(i), t.code(i + 5000));
    }
}

TEST(Texts, AColumnMovedFromTakesNewCells) {
    Texts a{"a", "b"};
    Texts b = std::move(a);
    EXPECT_EQ(b, (Cells{"a", "b"}));
    a.push_back({});  // a missing cell, as on a vector of optional texts
    a.push_back("c");
    a.set(0, "d");
    // Two pushes after the move give exactly two cells, so the move must have left the column
    // empty.
    EXPECT_EQ(a, (Cells{"d", "c"}));
    EXPECT_EQ(b, (Cells{"a", "b"}));
}

TEST(Texts, CutsShareTheNumbersAndCopiesAreTheirOwn) {
    const Texts t{"x", "y", std::nullopt, "x"};
    // Row 3 gives "x", npos gives a missing cell, row 1 gives "y", and row 2 is itself missing.
    const std::vector<std::size_t> rows{3, npos, 1, 2};
    const Texts cut = t.take(rows);
    EXPECT_EQ(cut, (Cells{"x", std::nullopt, "y", std::nullopt}));
    EXPECT_TRUE(cut.shares_numbers(t));

    // Writing into a copy leaves the column it was copied from as it was.
    Texts copy = t;
    copy.set(0, "z");
    copy.push_back("w");
    copy.set(1, std::nullopt);
    EXPECT_EQ(copy, (Cells{"z", std::nullopt, std::nullopt, "x", "w"}));
    EXPECT_EQ(t, (Cells{"x", "y", std::nullopt, "x"}));
    EXPECT_EQ(cut, (Cells{"x", std::nullopt, "y", std::nullopt}));
    EXPECT_FALSE(copy.shares_numbers(t));
}

TEST(Texts, ConcatRenumbersPartsOfOtherColumns) {
    const Texts a{"p", "q"};
    const Texts b{"q", std::nullopt, "r", kLong};
    const Texts a_cut = a.take(std::vector<std::size_t>{1, 0});
    const Texts empty;
    const Texts joined = Texts::concat({&empty, &a, &b, &a_cut});
    EXPECT_EQ(joined, (Cells{"p", "q", "q", std::nullopt, "r", kLong, "q", "p"}));
    EXPECT_EQ(joined.code(1), joined.code(2));
    EXPECT_EQ(joined.code(1), joined.code(6));
    // Missing, "p", "q", "r" and the long text; "q" counts once although three parts hold it.
    EXPECT_EQ(joined.distinct(), 5u);
    EXPECT_EQ(a, (Cells{"p", "q"}));  // the parts stay as they were
    EXPECT_TRUE(Texts::concat({&empty}).empty());
}

TEST(Texts, EqualCellsCompareEqualWhateverTheirNumbers) {
    const Texts a{"b", "a", std::nullopt};
    const Texts b{"a", std::nullopt, "b"};
    // Rows 2, 0, 1 of b give "b", "a", missing: the cells of a, reached through another column's
    // numbers.
    const Texts c = b.take(std::vector<std::size_t>{2, 0, 1});
    EXPECT_FALSE(a.shares_numbers(c));
    EXPECT_EQ(a, c);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == (Texts{"b", "a"}));
}

TEST(Texts, CopiesWrittenOnSeveralThreadsKeepEachOthersCells) {
    const Texts base{"s1", "s2", "s3"};
    std::vector<Texts> copies(8, base);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < copies.size(); ++k) {
        // k is captured by value because the loop changes it; each thread writes to its own
        // element, and the vector is never resized meanwhile.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 2000; ++i) copies[k].push_back(fmt::format("t{}_{}", k, i % 300));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(base, (Cells{"s1", "s2", "s3"}));
    for (std::size_t k = 0; k < copies.size(); ++k) {
        ASSERT_EQ(copies[k].size(), 2003u);
        EXPECT_EQ(*copies[k][2], "s3");
        // Three base cells and 2000 pushes put the last at index 2002; 1999 % 300 is 199, so copy
        // 0 ends with "t0_199".
        EXPECT_EQ(*copies[k][2002], fmt::format("t{}_{}", k, 1999 % 300));
    }
}

// A table's text column keeps its cells through the operations that cut,
// join and fill columns.
TEST(Texts, TableOperationsKeepTheTexts) {
    using zem::Column;
    using zem::Table;
    const Table left{{"id", Column(Cells{"a", "b", std::nullopt, "a"})}, {"v", Column(std::vector<double>{1, 2, 3, 4})}};
    const Table right{{"id", Column(Cells{"b", "c"})}, {"w", Column(Cells{kLong, "w2"})}};
    const Table joined = left.merge(right, {"id"}, zem::Join::left);
    // Only "b" has a match on the right; both "a" rows and the missing id get a missing cell.
    EXPECT_EQ(joined.strings("w"), (Cells{std::nullopt, kLong, std::nullopt, std::nullopt}));
    const Table both = Table::concat({left, right});
    EXPECT_EQ(both.strings("id"), (Cells{"a", "b", std::nullopt, "a", "b", "c"}));
    const Column filled = left["id"].fill_missing(Column(Cells{"x", "y", "z", "w"}));
    // Only row 2 is missing, so it alone takes the cell at its own position, "z".
    EXPECT_EQ(filled.strings(), (Cells{"a", "b", "z", "a"}));
    EXPECT_EQ(left.sort_by({"id"}).strings("id"), (Cells{"a", "a", "b", std::nullopt}));
    EXPECT_EQ(left.drop_duplicates({"id"}).strings("id"), (Cells{"a", "b", std::nullopt}));
    const Table back = zem::read_csv_text(left.to_csv());
    EXPECT_EQ(back.strings("id"), left.strings("id"));
}
