/*
 * Checks labelled arrays with named dimensions, from selecting, reordering, masking and reducing
 * to stacking, interpolating and joining them, and their conversion from tables and back. Many
 * cases start from grid(), whose values spell out their own position, so expected lists can be
 * worked out by hand: 123 is time 1, lat 2, lon 3. In-place and moving forms are compared with the
 * copying form on equal input, and the copying form is pinned to literal values in tests of its
 * own. Several refused calls are followed by a comparison with an untouched dataset. Each grid()
 * call builds a new dataset, so the tests share no state.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/netcdf_fixture.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"

using namespace zem;

namespace {

// The result of make_timestamp is dereferenced directly, so `d` must be a real day of January 2000
// and `hour` a valid hour.
Timestamp day(int d, int hour = 0) { return *make_timestamp(2000, 1, d, hour); }

// A (time 2, lat 3, lon 4) field: value = 100 * t + 10 * i + j, with the
// 1-D coordinates lat 10, 20, 30 and lon 0, 1, 2, 3.
// Same variables, dimensions and cells.
void expect_same(const Dataset& a, const Dataset& b) {
    // The name lists are compared as vectors, so their order counts too. Attributes and encodings
    // are not read here; a test that cares about them has to compare them itself.
    EXPECT_EQ(a.dim_names(), b.dim_names());
    EXPECT_EQ(a.coord_names(), b.coord_names());
    EXPECT_EQ(a.data_var_names(), b.data_var_names());
    EXPECT_EQ(a.to_table(), b.to_table());
}

// Setting o3 before the coordinates fixes the order of variable_names() that
// KeepsDimensionsRolesAndOrder expects. The loops push lon fastest, as the shape {2, 3, 4} needs:
// the value for (t, i, j) lies at 12 * t + 4 * i + j, so position 23 holds 123.
Dataset grid() {
    Dataset ds;
    std::vector<double> v;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) v.push_back(100.0 * t + 10.0 * i + j);
    ds.set_data_var("o3", Variable({"time", "lat", "lon"}, {2, 3, 4}, v, Value{{"units", "ppb"}}));
    ds.set_coord("time", Variable("time", std::vector<OptTime>{day(1), day(2)}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{10, 20, 30}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 1, 2, 3}));
    return ds;
}

// NaN is unequal to itself, so without the second half each expected kNaN would fail. Otherwise
// the comparison is exact, with no tolerance.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares the values as one flat list in storage order, whatever the dimensions are. The size
// check must be an ASSERT, since the loop would otherwise read past the end of a short result; it
// leaves this helper only, and the calling test goes on.
void expect_values(const Variable& v, const std::vector<double>& want) {
    const auto got = v.to_doubles();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << i << ": " << got[i];
}

}  // namespace

TEST(Dataset, KeepsDimensionsRolesAndOrder) {
    Dataset ds = grid();
    EXPECT_EQ(ds.dim_names(), (std::vector<std::string>{"time", "lat", "lon"}));
    EXPECT_EQ(ds.variable_names(), (std::vector<std::string>{"o3", "time", "lat", "lon"}));
    EXPECT_EQ(ds.data_var_names(), std::vector<std::string>{"o3"});
    EXPECT_EQ(ds.coord_names(), (std::vector<std::string>{"time", "lat", "lon"}));
    // o3 has already fixed the length of lat at 3, so a variable with two values along lat is
    // refused.
    EXPECT_THROW(ds.set_data_var("bad", Variable("lat", std::vector<double>{1, 2})), ValueError);
    // Caught by hand because the message is checked as well as the type. rfind with start position
    // 0 can match only at the beginning, so the message may go on after the quoted part.
    try {
        (void)ds["no2"];
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("No variable named 'no2'.", 0), 0u) << e.what();
    }
    // A dimension without a coordinate variable reads as its positions.
    ds.set_data_var("flag", Variable("site", std::vector<std::int64_t>{7, 8, 9}));
    expect_values(ds.index("site"), {0, 1, 2});
    EXPECT_FALSE(ds.contains("site"));
    // Dropping the last user of a dimension removes it; replacing a
    // variable may resize a dimension nothing else uses.
    ds.set_data_var("flag", Variable("site", std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ds.dim_size("site"), 2u);
    ds.drop_vars({"flag"});
    EXPECT_FALSE(ds.has_dim("site"));
    // Once flag is dropped, o3 is the one data variable left, so giving it the coordinate role
    // empties the list.
    ds.set_coords({"o3"});
    EXPECT_TRUE(ds.data_var_names().empty());
}

TEST(Dataset, IselByPositionAndFromTheEnd) {
    const Dataset ds = grid();
    const Dataset last = ds.isel("lat", -1);
    EXPECT_FALSE(last.has_dim("lat"));
    EXPECT_TRUE(last.has_coord("lat"));  // kept as a scalar coordinate
    EXPECT_EQ(last["lat"].ndim(), 0u);
    EXPECT_EQ(last["lat"].number_at(0), 30.0);
    // Position -1 is lat position 2, whose values are 20 + j at the first time and 120 + j at the
    // second.
    expect_values(last["o3"], {20, 21, 22, 23, 120, 121, 122, 123});
    EXPECT_EQ(last["o3"].attrs["units"], "ppb");
    // With a length of 3 the valid positions run from -3 to 2, so 3 and -4 are the first ones
    // outside at either end. level is no dimension of grid().
    EXPECT_THROW(ds.isel("lat", 3), ValueError);
    EXPECT_THROW(ds.isel("lat", -4), ValueError);
    EXPECT_THROW(ds.isel("level", 0), ValueError);
    // Selecting by a list keeps the dimension, unlike a single position, and follows the order of
    // the list: lon 3 comes before lon 0 in each row.
    const Dataset picked = ds.isel("lon", std::vector<std::size_t>{3, 0});
    EXPECT_EQ(picked.dim_size("lon"), 2u);
    expect_values(picked["lon"], {3, 0});
    expect_values(picked.isel("time", 0)["o3"], {3, 0, 13, 10, 23, 20});
}

TEST(Dataset, PermuteInPlaceEqualsIselOfAllPositions) {
    const Dataset ds = grid();
    // These are the last, middle and first dimensions of o3, so neighbours along them lie 1, 4 and
    // 12 values apart in storage.
    for (const std::string& dim : {std::string("lon"), std::string("lat"), std::string("time")}) {
        const std::size_t n = ds.dim_size(dim);
        // reversed, and rotated (moved in two pieces) by one and by all but one
        std::vector<std::size_t> reversed(n), by_one(n), by_most(n);
        // For lon (n = 4) by_one is 1, 2, 3, 0 and by_most is 3, 0, 1, 2. For time (n = 2) all
        // three orders come out as 1, 0.
        for (std::size_t i = 0; i < n; ++i) {
            reversed[i] = n - 1 - i;
            by_one[i] = (i + 1) % n;
            by_most[i] = (i + n - 1) % n;
        }
        for (const auto& order : {reversed, by_one, by_most}) {
            Dataset permuted = ds;
            permuted.permute(dim, order);
            zem_test::expect_same(permuted, ds.isel(dim, order));
        }
    }
    Dataset bad = ds;
    // The first order has the right length but repeats 0 and lacks 3, and the second is too short.
    // All three refusals act on the same object, so the comparison after them shows that none left
    // a partial change behind.
    EXPECT_THROW(bad.permute("lon", {0, 0, 1, 2}), ValueError);
    EXPECT_THROW(bad.permute("lon", {0, 1}), ValueError);
    EXPECT_THROW(bad.permute("level", {0}), ValueError);
    zem_test::expect_same(bad, ds);
}

// Keeping rising positions in place holds what the copying selection
// holds, along every dimension, the first and last positions among those
// left out; positions that do not rise or lie past the end are refused and
// leave the dataset as it was.
TEST(Dataset, KeepingPositionsInPlaceEqualsIselOfThem) {
    const Dataset ds = grid();
    for (const std::string& dim : {std::string("lon"), std::string("lat"), std::string("time")}) {
        const std::size_t n = ds.dim_size(dim);
        // `ends` rises only when n is at least 2, which holds for each dimension of grid(); for
        // time it equals `all`. `none` stays empty and asks for a dimension of length zero.
        std::vector<std::size_t> all(n), but_last(n - 1), but_first(n - 1), ends{0, n - 1}, none;
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            but_last[i] = i;
            but_first[i] = i + 1;
        }
        for (const auto& keep : {all, but_last, but_first, ends, none}) {
            SCOPED_TRACE(dim + " keeping " + std::to_string(keep.size()));
            Dataset kept = ds;
            kept.keep_positions(dim, keep);
            zem_test::expect_same(kept, ds.isel(dim, keep));
        }
    }
    Dataset bad = ds;
    // The positions fall, then repeat, then go past the end: lon has length 4, so 3 is its last
    // position.
    EXPECT_THROW(bad.keep_positions("lon", {1, 0}), ValueError);
    EXPECT_THROW(bad.keep_positions("lon", {0, 0}), ValueError);
    EXPECT_THROW(bad.keep_positions("lon", {0, 4}), ValueError);
    EXPECT_THROW(bad.keep_positions("level", {0}), ValueError);
    zem_test::expect_same(bad, ds);
}

TEST(Dataset, MovingSelectionTranspositionAndRenamingEqualTheCopyingOnes) {
    // grid() with a level dimension of length one and a variable encoding.
    Dataset ds = grid();
    // Quarters from 0 to 5.75 are exact in binary, so equal results compare equal without a
    // tolerance.
    std::vector<double> v(2 * 3 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) / 4;
    Variable field({"time", "level", "lat", "lon"}, {2, 1, 3, 4}, v, Value{{"units", "K"}});
    field.encoding = Value{{"dtype", "float32"}};
    ds.set_data_var("t", std::move(field));
    ds.set_coord("level", Variable("level", std::vector<double>{1000}, Value{{"units", "hPa"}}));
    using Op = std::function<Dataset(Dataset&&)>;
    // Each case takes its dataset as an rvalue, so the overload that may reuse the values is the
    // one called. Level has length one, so removing it leaves the order of the values alone, while
    // taking one lat of three has to pick values out.
    const std::vector<std::pair<std::string, Op>> cases = {
        {"isel level", [](Dataset&& d) { return std::move(d).isel("level", 0); }},
        {"isel level from the end", [](Dataset&& d) { return std::move(d).isel("level", -1); }},
        {"isel lat (copied)", [](Dataset&& d) { return std::move(d).isel("lat", 1); }},
        {"transpose lon first", [](Dataset&& d) { return std::move(d).transpose({"lon"}); }},
        {"transpose in order", [](Dataset&& d) { return std::move(d).transpose({"time"}); }},
        {"rename", [](Dataset&& d) { return std::move(d).rename({{"t", "ta"}, {"lat", "latitude"}, {"lon", "lon"}}); }},
    };
    for (const auto& [name, op] : cases) {
        SCOPED_TRACE(name);
        // Calling through a const reference selects the copying overloads for the expected
        // results.
        const Dataset& copied_from = ds;
        Dataset copy = ds;
        const Dataset moved = op(std::move(copy));
        Dataset expected;
        // The expected result is chosen from the case's name, so a new case needs a name that
        // reaches the right branch: one that starts with neither isel nor transpose is compared
        // with the renaming. Position -1 shares the expectation of position 0 because level has
        // length one.
        if (name.rfind("isel", 0) == 0) {
            expected = name == "isel lat (copied)" ? copied_from.isel("lat", 1) : copied_from.isel("level", 0);
        } else if (name.rfind("transpose", 0) == 0) {
            expected = copied_from.transpose({name == "transpose lon first" ? "lon" : "time"});
        } else {
            expected = copied_from.rename({{"t", "ta"}, {"lat", "latitude"}, {"lon", "lon"}});
        }
        zem_test::expect_same(moved, expected);
        for (const auto& n : expected.variable_names()) EXPECT_EQ(moved[n].encoding, expected[n].encoding) << n;
    }
    // Refused operations leave the dataset as it was.
    Dataset kept = ds;
    // std::move is only a cast, so `kept` can be used again after each call as long as a refusal
    // takes nothing out of it. Level has just position 0, the name o3 is already in use, and
    // station is no dimension.
    EXPECT_THROW((void)std::move(kept).isel("level", 1), ValueError);
    EXPECT_THROW((void)std::move(kept).rename({{"t", "o3"}}), ValueError);
    EXPECT_THROW((void)std::move(kept).transpose({"station"}), ValueError);
    zem_test::expect_same(kept, ds);
    EXPECT_EQ(kept["t"].encoding, ds["t"].encoding);
}

TEST(Dataset, SelExactAndNearest) {
    const Dataset ds = grid();
    // lat 20 is position 1 and lon 2 is position 2, which gives 12 at the first time and 112 at
    // the second.
    EXPECT_EQ(ds.sel({{"lat", 20.0}, {"lon", 2.0}})["o3"].to_doubles(), (std::vector<double>{12, 112}));
    EXPECT_THROW(ds.sel({{"lat", 21.0}}), KeyError);
    // Nearest picks the closest grid point in each dimension.
    const Dataset near = ds.sel({{"lat", 26.0}, {"lon", 0.4}}, "nearest");
    // 26 is 4 away from 30 and 6 away from 20, and 0.4 is closest to lon 0, so the values are
    // those of lat position 2, lon position 0.
    EXPECT_EQ(near["o3"].to_doubles(), (std::vector<double>{20, 120}));
    EXPECT_EQ(near["lat"].number_at(0), 30.0);
    EXPECT_EQ(ds.locate("lon", 1.5, "nearest"), 1u);  // a tie takes the first position
    EXPECT_EQ(ds.sel({{"time", day(2)}})["o3"].number_at(0), 100.0);
    // The label lies 20 hours after the last time, and nearest still settles on that last
    // position.
    EXPECT_EQ(ds.locate("time", day(2, 20), "nearest"), 1u);
    // A plain number given for a time coordinate is an error of type, not a missing key. The
    // unknown method in the next check is refused even though 20 is an exact label.
    EXPECT_THROW(ds.sel({{"time", 1.0}}), TypeError);
    EXPECT_THROW(ds.sel({{"lat", 20.0}}, "pad"), ValueError);
}

TEST(Dataset, SelRangeFollowsTheStoredOrder) {
    Dataset up;
    up.set_coord("lat", Variable("lat", std::vector<double>{10, 30, 50, 70, 90}));
    expect_values(up.sel_range("lat", 30.0, 70.0)["lat"], {30, 50, 70});
    Dataset down;
    down.set_coord("lat", Variable("lat", std::vector<double>{90, 70, 50, 30, 10}));
    // The range runs from the first bound to the second in stored order. In a descending
    // coordinate 30 comes after 70, so nothing lies between them and the result is empty, not an
    // error.
    EXPECT_EQ(down.sel_range("lat", 30.0, 70.0).dim_size("lat"), 0u);
    expect_values(down.sel_range("lat", 70.0, 30.0)["lat"], {70, 50, 30});
    // Times may repeat and be unsorted: every time inside the range stays, NaT never.
    Dataset obs;
    obs.set_coord("time", Variable("time", std::vector<OptTime>{day(3), day(1), OptTime(), day(3), day(5), day(2)}));
    obs.set_data_var("v", Variable("time", std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Days 3, 3 and 2 at positions 0, 3 and 5 stay, in stored order; days 1 and 5 fall outside the
    // bounds.
    expect_values(obs.sel_range("time", day(2), day(3))["v"], {1, 4, 6});
}

TEST(Dataset, RenameMovesDimensionsWithTheirCoordinates) {
    const Dataset ds = grid();
    // Mapping time to itself is accepted and changes nothing. Renaming lat has to change the
    // dimension lists of the other variables as well, which the check on var shows.
    const Dataset r = ds.rename({{"lat", "latitude"}, {"o3", "var"}, {"time", "time"}});
    EXPECT_TRUE(r.has_dim("latitude"));
    EXPECT_TRUE(r.has_coord("latitude"));
    EXPECT_EQ(r["var"].dims(), (std::vector<std::string>{"time", "latitude", "lon"}));
    // lon already exists, so the new name would clash; the next call names something the dataset
    // does not have.
    EXPECT_THROW(ds.rename({{"lat", "lon"}}), ValueError);
    EXPECT_THROW(ds.rename({{"height", "h"}}), ValueError);
    // A dimension without a coordinate can be renamed too.
    Dataset d;
    d.set_data_var("v", Variable("DATEON", std::vector<double>{1, 2}));
    EXPECT_EQ(d.rename({{"DATEON", "time"}})["v"].dims(), std::vector<std::string>{"time"});
    // Renaming a dataset about to be dropped takes its values; a refused
    // rename leaves it whole.
    Dataset moved = grid();
    EXPECT_THROW(std::move(moved).rename({{"lat", "lon"}}), ValueError);
    expect_same(moved, grid());
    const Dataset m = std::move(moved).rename({{"lat", "latitude"}, {"o3", "var"}, {"time", "time"}});
    expect_same(m, r);
}

TEST(Dataset, RenameOfAnRvalueMovesTheValues) {
    const std::vector<std::pair<std::string, std::string>> renames = {{"lat", "latitude"}, {"o3", "var"}};
    const Dataset copied = grid().rename(renames);
    Dataset ds = grid();
    // The address has to be taken before the move. A copy made while ds still holds its buffer
    // would lie elsewhere, so an equal address afterwards shows that the buffer itself was handed
    // over.
    const double* values = ds["o3"].values<double>().data();
    const Dataset moved = std::move(ds).rename(renames);
    EXPECT_EQ(moved["var"].values<double>().data(), values);  // not copied
    EXPECT_EQ(moved.dims(), copied.dims());
    EXPECT_EQ(moved.variable_names(), copied.variable_names());
    EXPECT_EQ(moved.coord_names(), copied.coord_names());
    for (const auto& name : copied.variable_names()) {
        EXPECT_EQ(moved[name].dims(), copied[name].dims()) << name;
        EXPECT_TRUE(moved[name].data() == copied[name].data()) << name;
    }
    // A rename that fails leaves the dataset whole.
    Dataset kept = grid();
    EXPECT_THROW(std::move(kept).rename({{"lat", "lon"}}), ValueError);
    EXPECT_TRUE(kept.contains("o3"));
    EXPECT_EQ(kept["o3"].dims(), grid()["o3"].dims());
}

TEST(Dataset, WhereWithDropKeepsTheBoxAroundAStation) {
    // 0.25-degree grid; a station on a grid point with radius 0.25 keeps a
    // 3 x 3 block (bounds included).
    Dataset ds;
    std::vector<double> lat, lon;
    for (int i = 0; i < 8; ++i) lat.push_back(40 + 0.25 * i);
    for (int j = 0; j < 8; ++j) lon.push_back(10 + 0.25 * j);
    std::vector<std::int64_t> v(2 * 8 * 8);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i);
    ds.set_data_var("x", Variable({"time", "latitude", "longitude"}, {2, 8, 8}, v));
    ds.set_coord("latitude", Variable("latitude", lat));
    ds.set_coord("longitude", Variable("longitude", lon));
    // The grid steps and the radius are multiples of 0.25 and exact in binary, so `<=` takes in
    // the bounds without a tolerance: latitudes 40.25 to 40.75 and longitudes 10.75 to 11.25.
    const double slat = 40.5, slon = 11.0, r = 0.25;
    // The two masks lie along different dimensions, so `&` spreads them into one latitude by
    // longitude mask: 3 times 3 cells.
    const Mask cond = Mask::numbers(ds["latitude"], [&](double x) { return std::fabs(x - slat) <= r; }) &
                      Mask::numbers(ds["longitude"], [&](double x) { return std::fabs(x - slon) <= r; });
    EXPECT_EQ(cond.dims(), (std::vector<std::string>{"latitude", "longitude"}));
    EXPECT_EQ(cond.count(), 9u);
    const Dataset box = ds.where(cond, true);
    EXPECT_EQ(box.dim_size("latitude"), 3u);
    EXPECT_EQ(box.dim_size("longitude"), 3u);
    EXPECT_EQ(box.dim_size("time"), 2u);
    // The int64 values become float64 even though this box has no cell that needs a NaN.
    EXPECT_EQ(box["x"].dtype(), VarType::float64);
    EXPECT_EQ(box["x"].number_at(0), 8.0 + 3);  // latitude 40.25, longitude 10.75
    // Without drop the shape stays and the outside becomes NaN.
    const Dataset masked = ds.where(cond);
    EXPECT_EQ(masked.dim_size("latitude"), 8u);
    EXPECT_TRUE(std::isnan(masked["x"].number_at(0)));
    // The cell that was first in the box, latitude position 1 and longitude position 3, sits at 1
    // * 8 + 3 here and keeps its value.
    EXPECT_EQ(masked["x"].to_doubles()[8 + 3], 11.0);
    // A diagonal mask keeps the rows and columns it touches; the corners of
    // that block that it does not hold become NaN.
    const Mask diag({"latitude", "longitude"}, {8, 8}, [] {
        // In rows of eight, index 0 is cell (0, 0) and index 9 is cell (1, 1), so the box is 2 x 2
        // with two corners outside the mask.
        std::vector<std::uint8_t> m(64, 0);
        m[0] = m[9] = 1;
        return m;
    }());
    expect_values(ds.where(diag, true).isel("time", 0)["x"], {0, kNaN, kNaN, 9});
}

TEST(Dataset, ReductionsSkipNaNWithTheMinCountRule) {
    Dataset ds;
    // Read down the levels, cell 0 holds 1, 2, 3, cell 1 holds only NaN, and cell 2 holds a single
    // 4.
    ds.set_data_var("b", Variable({"level", "cell"}, {3, 3}, std::vector<double>{1, kNaN, kNaN, 2, kNaN, 4, 3, kNaN, kNaN},
                                  Value{{"units", "kg"}}));
    ds.set_coord("level", Variable("level", std::vector<double>{1, 2, 3}));
    ds.set_data_var("name", Variable("level", std::vector<OptString>{"a", "b", "c"}));
    ds.set_data_var("other", Variable("cell", std::vector<double>{5, 6, 7}));
    const Dataset s = ds.sum("level");
    expect_values(s["b"], {6, 0, 4});  // an all-NaN column sums to 0
    EXPECT_EQ(s["b"].attrs["units"], "kg");
    EXPECT_FALSE(s.contains("level"));
    // Summing a whole dataset leaves out a text variable along the summed dimension, while asking
    // that variable for its own mean, at the end of this test, throws. A variable without the
    // dimension passes through unchanged.
    EXPECT_FALSE(s.contains("name"));
    expect_values(s["other"], {5, 6, 7});
    // The last argument is the number of real values a cell needs: with 1 the all-NaN cell gives
    // NaN instead of 0. Passing false on the next line stops the skipping, so cell 2 becomes NaN
    // as well.
    expect_values(ds["b"].sum("level", true, 1), {6, kNaN, 4});
    expect_values(ds["b"].sum("level", false), {6, kNaN, kNaN});
    expect_values(ds.mean("level")["b"], {2, kNaN, 4});
    expect_values(ds["b"].mean("cell"), {1, 3, 3});
    // The mean is taken over the four real values, (1 + 2 + 4 + 3) / 4, and not over the means of
    // the rows.
    EXPECT_EQ(ds["b"].mean_all(), 2.5);
    EXPECT_TRUE(std::isnan(ds["b"].mean_all(false)));
    EXPECT_THROW(ds["name"].mean("level"), TypeError);
}

TEST(Dataset, LargeReductionsEqualEachCellsSumInOrder) {
    // Reductions of millions of values are shared out between threads by
    // cells; every cell must still be the sum of its values in their order
    // along the axis, to the bit: float and double values, cells with some
    // and with only NaN, a reduced axis in the middle and at the front.
    struct Case {
        std::vector<std::string> dims;
        std::vector<std::size_t> shape;
        std::string dim;
    };
    // Both shapes hold 4,202,310 values. The second puts two runs before the reduced axis, so that
    // axis sits in the middle.
    const Case cases[] = {{{"time", "cell"}, {210, 20011}, "time"}, {{"run", "time", "cell"}, {2, 105, 20011}, "time"}};
    for (const Case& c : cases) {
        // This layout needs the reduced axis to be the second to last one: the value of run o,
        // step k and cell i lies at (o * n + k) * inner + i.
        const std::size_t inner = c.shape.back(), n = c.shape[c.shape.size() - 2];
        const std::size_t outer = c.shape.size() == 3 ? c.shape[0] : 1;
        std::vector<float> values(outer * n * inner);
        std::uint64_t state = 12345;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A fixed start value makes the numbers the same in every run; the unsigned product
            // wraps around by definition.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::size_t cell = i % inner;
            // Every 97th cell is missing at each step and so has no value at all. Every 13th cell
            // loses about one value in sixteen, as its top four bits must all be zero.
            const bool missing = cell % 97 == 0 || (cell % 13 == 0 && (state >> 60) == 0);
            // The upper 53 bits scaled by 2^-53 give a number from 0 up to 1, spread here over -20
            // to 80.
            values[i] = missing ? std::numeric_limits<float>::quiet_NaN()
                                : static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 100 - 20);
        }
        std::vector<double> sums(outer * inner, 0.0);
        std::vector<std::size_t> counts(outer * inner, 0);
        std::vector<std::uint8_t> nan_seen(outer * inner, 0);
        // Rounding depends on the order of adding, so each cell's values must be added with k
        // rising, and in double, for the results to match exactly.
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t i = 0; i < inner; ++i) {
                    const double x = values[(o * n + k) * inner + i];
                    if (std::isnan(x)) nan_seen[o * inner + i] = 1;
                    else {
                        sums[o * inner + i] += x;
                        ++counts[o * inner + i];
                    }
                }
        const Variable f(c.dims, c.shape, values);
        // The same numbers stored as double must give the same results, so the float input has to
        // be summed in double too.
        const Variable d(c.dims, c.shape, std::vector<double>(values.begin(), values.end()));
        for (const Variable* v : {&f, &d}) {
            const auto mean = v->mean(c.dim, true).values<double>();
            const auto sum = v->sum(c.dim, true, 1).values<double>();
            const auto strict = v->sum(c.dim, false).values<double>();
            std::size_t wrong = 0;
            // A cell without values expects NaN for the mean and for the sum that needs one value;
            // the strict sum expects NaN as soon as one value is missing. Differences are counted,
            // not reported one by one, since there are up to 40,022 cells.
            for (std::size_t j = 0; j < sums.size(); ++j) {
                const double m = counts[j] ? sums[j] / static_cast<double>(counts[j]) : kNaN;
                const double s1 = counts[j] ? sums[j] : kNaN, s2 = nan_seen[j] ? kNaN : sums[j];
                wrong += !same(mean[j], m) || !same(sum[j], s1) || !same(strict[j], s2);
            }
            EXPECT_EQ(wrong, 0u) << c.dims.size() << " dimensions";
        }
    }
}

TEST(Dataset, TransposeReordersValues) {
    const Dataset ds = grid();
    const Variable t = ds["o3"].transpose({"lon", "time", "lat"});
    EXPECT_EQ(t.shape(), (std::vector<std::size_t>{4, 2, 3}));
    // element (lon 3, time 1, lat 2) = 100 + 20 + 3
    EXPECT_EQ(t.number_at(3 * 6 + 1 * 3 + 2), 123.0);
    // Without arguments the order of the dimensions is reversed.
    EXPECT_EQ(ds["o3"].isel("time", 0).transpose().dims(), (std::vector<std::string>{"lon", "lat"}));
    const Dataset d = ds.transpose({"lon"});
    EXPECT_EQ(d.dim_names(), (std::vector<std::string>{"lon", "time", "lat"}));
    EXPECT_EQ(d["o3"].dims(), (std::vector<std::string>{"lon", "time", "lat"}));
    // A variable needs all of its dimensions named, while the dataset's transpose above takes a
    // part and puts the others behind it in their order.
    EXPECT_THROW(ds["o3"].transpose({"lon", "lat"}), ValueError);
}

TEST(Dataset, StackIsBaseMajor) {
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<OptTime>{day(1, 0), day(1, 12)}));
    ds.set_coord("step", Variable("step", std::vector<OptDuration>{Duration(0), std::chrono::hours(6),
                                                                   std::chrono::hours(12)}));
    // Each value is 10 * time position + step position, stored with step before time, so stacking
    // has to reorder the values and not just relabel them.
    ds.set_data_var("t", Variable({"step", "time", "x"}, {3, 2, 1}, std::vector<double>{0, 10, 1, 11, 2, 12}));
    ds.set_data_var("base_only", Variable("time", std::vector<double>{7, 8}));
    const Dataset s = ds.stack("merged_time", {"time", "step"});
    EXPECT_EQ(s.dim_size("merged_time"), 6u);
    EXPECT_FALSE(s.has_dim("time"));
    EXPECT_EQ(s["t"].dims(), (std::vector<std::string>{"x", "merged_time"}));
    expect_values(s["t"], {0, 1, 2, 10, 11, 12});  // base time slowest
    expect_values(s["base_only"], {7, 7, 7, 8, 8, 8});
    EXPECT_EQ(s["time"].dims(), std::vector<std::string>{"merged_time"});
    // Stacked position 3 is the second time with the first step, and position 4 is the same time
    // with the 6-hour step.
    EXPECT_EQ(s["time"].values<OptTime>()[3], day(1, 12));
    EXPECT_EQ(s["step"].values<OptDuration>()[4], std::chrono::hours(6));
    EXPECT_THROW(ds.stack("merged_time", {"time", "level"}), ValueError);
    // Replacing the stacked labels by valid times and naming the dimension time.
    Dataset v = s;
    // The old time labels must go first, because the dimension could not be renamed to a name
    // still in use.
    v.drop_vars({"time", "step"});
    v.set_coord("merged_time", Variable("merged_time", std::vector<OptTime>(6, day(3))));
    v = v.rename({{"merged_time", "time"}});
    EXPECT_EQ(v["t"].dims(), (std::vector<std::string>{"x", "time"}));
}

TEST(Dataset, InterpolationOnARegularGrid) {
    const Dataset ds = grid();
    // A cell midpoint gives the mean of its four corners.
    const Dataset mid = ds.interp({{"lat", 15.0}, {"lon", 2.5}});
    expect_values(mid["o3"], {(2 + 3 + 12 + 13) / 4.0, 100 + (2 + 3 + 12 + 13) / 4.0});
    EXPECT_EQ(mid["lat"].number_at(0), 15.0);
    expect_values(ds.interp({{"lat", 20.0}, {"lon", 3.0}})["o3"], {13, 113});
    // 35 lies beyond the last latitude, 30; the result is NaN, not an extrapolated value.
    expect_values(ds.interp({{"lat", 35.0}, {"lon", 1.0}})["o3"], {kNaN, kNaN});
    expect_values(ds.interp({{"lat", 16.0}, {"lon", 0.6}}, "nearest")["o3"], {11, 111});
    // A descending coordinate and a missing corner beside a grid point.
    Dataset d;
    d.set_coord("lat", Variable("lat", std::vector<double>{30, 20, 10}));
    d.set_data_var("v", Variable("lat", std::vector<double>{3, kNaN, 1}));
    // The label falls exactly on a grid point, so the NaN beside it must not count: even a weight
    // of zero would turn 3 into NaN. Halfway, at 25, the missing value is needed and the result is
    // NaN.
    expect_values(d.interp({{"lat", 30.0}})["v"], {3});
    expect_values(d.interp({{"lat", 25.0}})["v"], {kNaN});
    EXPECT_THROW(ds.interp({{"lat", 15.0}}, "cubic"), ValueError);
}

TEST(Dataset, ConcatAlongStationsTakesTheUnionOfTimes) {
    // Station A covers days 1-31, station B days 1-15.
    auto station = [](const std::string& id, double lat, int days, double base) {
        // The variables cover the ways a dataset can relate to the joined dimension: o3 lies along
        // it and time, the latitude and name along it alone, and count along time only.
        Dataset ds;
        std::vector<OptTime> t;
        std::vector<double> v;
        for (int d = 1; d <= days; ++d) {
            t.push_back(day(d));
            v.push_back(base + d);
        }
        ds.set_coord("time", Variable("time", t));
        ds.set_data_var("o3", Variable({"station", "time"}, {1, t.size()}, v));
        ds.set_coord("latitude", Variable("station", std::vector<double>{lat}));
        ds.set_coord("station_name", Variable("station", std::vector<OptString>{id}));
        ds.set_data_var("count", Variable("time", std::vector<std::int64_t>(t.size(), 1)));
        ds.attrs["source"] = id;
        return ds;
    };
    // Given in the order B, A the union still runs in time order.
    const Dataset both = Dataset::concat({station("A", 45, 31, 0), station("B", 50, 15, 100)}, "station");
    EXPECT_EQ(both.dim_size("station"), 2u);
    EXPECT_EQ(both.dim_size("time"), 31u);
    EXPECT_EQ(both["o3"].dims(), (std::vector<std::string>{"station", "time"}));
    const auto o3 = both["o3"].to_doubles();
    EXPECT_EQ(o3[30], 31.0);
    // Station B fills the second row of 31 times, so its day 15 is at 31 + 14 and holds 100 + 15.
    // Its days 16 to 31 exist only for station A and are filled with NaN.
    EXPECT_EQ(o3[31 + 14], 115.0);
    for (int d = 16; d <= 31; ++d) EXPECT_TRUE(std::isnan(o3[31 + d - 1])) << d;
    expect_values(both["latitude"], {45, 50});
    EXPECT_EQ(both["station_name"].string_at(1), "B");
    // The attributes come from the first dataset given.
    EXPECT_EQ(both.attrs["source"], "A");
    // A data variable without the station dimension gains it.
    EXPECT_EQ(both["count"].dims(), (std::vector<std::string>{"station", "time"}));
    // Station B has no count for days 16 to 31, and whole numbers cannot hold the NaN for them.
    EXPECT_EQ(both["count"].dtype(), VarType::float64);

    const Dataset swapped = Dataset::concat({station("B", 50, 15, 100), station("A", 45, 31, 0)}, "station");
    EXPECT_EQ(swapped["time"].values<OptTime>().front(), day(1));
    EXPECT_EQ(swapped["time"].values<OptTime>().back(), day(31));
    // With B first, row 0 belongs to B, so index 30 is its missing day 31.
    EXPECT_TRUE(std::isnan(swapped["o3"].to_doubles()[30]));

    Dataset other = station("C", 1, 3, 0);
    other.drop_vars({"o3"});
    other.set_data_var("no2", Variable({"station", "time"}, {1, 3}, std::vector<double>{1, 2, 3}));
    const Dataset mixed = Dataset::concat({station("A", 45, 3, 0), other}, "station");
    // A variable that only one input has gets a row of NaN for the other station.
    expect_values(mixed["no2"], {kNaN, kNaN, kNaN, 1, 2, 3});
    EXPECT_THROW(Dataset::concat({grid()}, "station"), ValueError);
}

TEST(Variable, RefusesInconsistentShapesAndWrongTypes) {
    // The shape asks for four values and three are given; the next case names one dimension twice.
    EXPECT_THROW(Variable({"a", "b"}, {2, 2}, std::vector<double>{1, 2, 3}), ValueError);
    EXPECT_THROW(Variable({"a", "a"}, {1, 1}, std::vector<double>{1}), ValueError);
    const Variable v("a", std::vector<float>{1.5f});
    // values<T>() does not convert: the type must be the stored one. as_float64() is the way to
    // read floats as double.
    EXPECT_THROW(v.values<double>(), TypeError);
    EXPECT_EQ(v.as_float64().values<double>()[0], 1.5);
    EXPECT_EQ(Variable::scalar(std::string("x")).dtype(), VarType::string);
    EXPECT_THROW(Variable("a", std::vector<OptString>{"x"}).to_doubles(), TypeError);
}

TEST(DatasetTable, GridFromTwoIndexColumnsAndBack) {
    // Five records over two stations and three times; S2 lacks the middle time.
    const Table records = Table::from_rows(std::vector<Value>{
        {{"station_id", "S2"}, {"time", "2000-01-01"}, {"o3", 5}, {"site_name", "b"}},
        {{"station_id", "S1"}, {"time", "2000-01-03"}, {"o3", 3}, {"site_name", "a"}},
        {{"station_id", "S1"}, {"time", "2000-01-01"}, {"o3", 1}, {"site_name", "a"}},
        {{"station_id", "S1"}, {"time", "2000-01-02"}, {"o3", 2}, {"site_name", "a"}},
        {{"station_id", "S2"}, {"time", "2000-01-03"}, {"o3", 6}, {"site_name", "b"}},
    });
    Table t = records;
    t.set("time", to_datetime(t["time"]));
    // The labels of each index column are sorted, so S1 comes first although the table opens with
    // S2. The gap, S2 on day 2, lands at 1 * 3 + 1 = 4.
    const Dataset ds = Dataset::from_table(t, {"station_id", "time"});
    EXPECT_EQ(ds.dim_names(), (std::vector<std::string>{"station_id", "time"}));
    EXPECT_EQ(ds["station_id"].values<OptString>(), (Array<OptString>{"S1", "S2"}));
    EXPECT_EQ(ds["time"].values<OptTime>(), (Array<OptTime>{day(1), day(2), day(3)}));
    EXPECT_EQ(ds["o3"].dtype(), VarType::float64);  // a missing cell makes int64 float64
    expect_values(ds["o3"], {1, 2, 3, 5, kNaN, 6});
    EXPECT_EQ(ds["site_name"].values<OptString>()[4], std::nullopt);

    const Table back = ds.to_table();
    EXPECT_EQ(back.columns(), (std::vector<std::string>{"station_id", "time", "o3", "site_name"}));
    // The way back writes the full grid of two stations by three times, one row more than the five
    // records, with NaN in the gap.
    EXPECT_EQ(back.num_rows(), 6u);
    EXPECT_EQ(back.strings("station_id")[3], "S2");
    EXPECT_EQ(back.times("time")[4], day(2));
    EXPECT_TRUE(std::isnan(back.floats("o3")[4]));

    // Taking row 0 again gives S2 on day 1 twice, and one grid cell cannot hold two records.
    Table twice = Table::concat({t, t.take(std::vector<std::size_t>{0})});
    EXPECT_THROW(Dataset::from_table(twice, {"station_id", "time"}), ValueError);
    EXPECT_THROW(Dataset::from_table(t, {"station"}), KeyError);
}

TEST(DatasetTable, OneIndexColumnKeepsRowsAndRepeats) {
    const Table t({{"DATEON", Column(std::vector<Timestamp>{day(2), day(1), day(2)})},
                   {"LATITUDE", Column(std::vector<double>{45, 46, 47})},
                   {"site", Column(std::vector<std::string>{"a", "b", "c"})},
                   {"ok", Column(std::vector<bool>{true, false, true})}});
    const Dataset ds = Dataset::from_table(t, {"DATEON"});
    EXPECT_EQ(ds.dim_names(), std::vector<std::string>{"DATEON"});
    EXPECT_EQ(ds.coord_names(), std::vector<std::string>{"DATEON"});
    EXPECT_EQ(ds.data_var_names(), (std::vector<std::string>{"LATITUDE", "site", "ok"}));
    // With one index column the labels are neither sorted nor required to be unique, unlike the
    // grid made from two columns.
    EXPECT_EQ(ds["DATEON"].values<OptTime>(), (Array<OptTime>{day(2), day(1), day(2)}));
    EXPECT_EQ(ds["ok"].values<std::int64_t>(), (Array<std::int64_t>{1, 0, 1}));
    // A table handed over gives the same dataset.
    expect_same(Dataset::from_table(Table(t), {"DATEON"}), ds);
    // Without index columns the rows are numbered.
    const Dataset plain = Dataset::from_table(t);
    expect_same(Dataset::from_table(Table(t)), plain);
    EXPECT_EQ(plain["index"].values<std::int64_t>(), (Array<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(plain["DATEON"].dims(), std::vector<std::string>{"index"});
}

TEST(DatasetTable, ToTableBroadcastsOverAllDimensions) {
    Dataset ds = grid().isel("lon", std::vector<std::size_t>{0, 1});
    ds.set_coord("level", Variable::scalar(850.0));
    ds.set_data_var("flag", Variable("site", std::vector<std::int64_t>{7, 8}));
    const Table t = ds.to_table();
    // The dimensions come first, then the other variables. site has no coordinate variable, yet
    // gets a column holding its positions 0 and 1.
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"time", "lat", "lon", "site", "o3", "level", "flag"}));
    EXPECT_EQ(t.num_rows(), 2u * 3 * 2 * 2);
    // last dimension fastest: row 1 is (time 0, lat 10, lon 0, site 1)
    EXPECT_EQ(t.ints("site")[1], 1);
    // Row 2 is lon position 1 with site position 0, at the first time and lat, so lon and o3 both
    // read 1. Row 3 differs only in its site, which gives the second flag, 8.
    EXPECT_EQ(t.floats("lon")[2], 1.0);
    EXPECT_EQ(t.floats("o3")[2], 1.0);
    EXPECT_EQ(t.floats("level")[5], 850.0);
    EXPECT_EQ(t.ints("flag")[3], 8);
}
