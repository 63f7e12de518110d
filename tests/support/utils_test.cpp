/*
 * Checks the helpers in zem::utils by their results: dates read from file names, decoding and
 * averaging of times, unit labels, station ids, global attributes, line styles and the time axis.
 * Many tests run a table of cases through one loop, with SCOPED_TRACE naming the row that failed.
 * An absent result is an empty optional, while a wrong argument such as an unknown period or
 * operator must throw ValueError. The line-style tests share process-wide state, so they reset it
 * before they start and again when they end.
 */
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/plot/figure.hpp"
#include "zem/support/utils.hpp"
#include "zem/support/version.hpp"

namespace u = zem::utils;
using zem::Timestamp;
using zem::Value;

namespace {

// The optional from make_timestamp is dereferenced without a check, so pass only real calendar
// times. Impossible dates such as 30 February are tested as text in a file name instead.
Timestamp ts(int y, int m, int d, int h = 0, int mi = 0, int s = 0) { return *zem::make_timestamp(y, m, d, h, mi, s); }
using zem::kNaN;

}  // namespace

// Both readers must agree on each name. The end of a range is the start of its last day or hour,
// not its last second: "sconco3_202402.nc" ends at 29 February 00:00. file_name_span, tested next,
// is the one that runs to 23:59:59.
TEST(FileNameDates, FormsTheLoadersUse) {
    struct Case {
        const char* name;
        // First and last day, or first and last hour; nullopt where the name holds no usable date.
        std::optional<std::pair<Timestamp, Timestamp>> expected;
    };
    const Case cases[] = {
        {"exp1_20180101-20181231_O3.nc", std::pair{ts(2018, 1, 1), ts(2018, 12, 31)}},
        {"exp1_20180101-20181231_O3_tavg.nc", std::pair{ts(2018, 1, 1), ts(2018, 12, 31)}},
        {"ebas_O3_20240101-20240131.nc", std::pair{ts(2024, 1, 1), ts(2024, 1, 31)}},
        {"obs_20240101_20240131.csv", std::pair{ts(2024, 1, 1), ts(2024, 1, 31)}},
        // The trailing "_00" is an hour, not a date.
        {"exp1_20181231_00.nc", std::pair{ts(2018, 12, 31), ts(2018, 12, 31)}},
        // Months: whole months, leap February included.
        {"sconco3_202402.nc", std::pair{ts(2024, 2, 1), ts(2024, 2, 29)}},
        {"run_202311-202402.nc", std::pair{ts(2023, 11, 1), ts(2024, 2, 29)}},
        // Undated names and digit runs that are no dates.
        {"exp1_O3.nc", std::nullopt},
        {"stations.csv", std::nullopt},
        // A date with its hour keeps the hour: the 00 and 12 UTC files of a
        // day are two files.
        {"exp1_2018010100.nc", std::pair{ts(2018, 1, 1), ts(2018, 1, 1)}},
        {"exp1_2018010112.nc", std::pair{ts(2018, 1, 1, 12), ts(2018, 1, 1, 12)}},
        {"ctrl_2024070123_go3.nc", std::pair{ts(2024, 7, 1, 23), ts(2024, 7, 1, 23)}},
        {"ctrl_2024070100-2024070718_go3.nc", std::pair{ts(2024, 7, 1), ts(2024, 7, 7, 18)}},
        {"ctrl_2024070124_go3.nc", std::nullopt},   // hour 24
        {"ctrl_20240701001_go3.nc", std::nullopt},  // eleven digits
        {"site_12345678.nc", std::nullopt},    // month 56
        {"x_20180230.nc", std::nullopt},       // 30 February
        {"x_00010101.nc", std::nullopt},       // year outside 1800..2200
        {"x_20181231-20180101.nc", std::pair{ts(2018, 12, 31), ts(2018, 12, 31)}},  // reversed range: first day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(u::extract_date_from_filename(c.name), c.expected);
        // This reader returns a pair of optionals rather than an optional pair, so an undated name
        // must leave both halves empty.
        const auto range = u::extract_date_range_from_filename(c.name, true);
        if (c.expected) {
            EXPECT_EQ(range.first, c.expected->first);
            EXPECT_EQ(range.second, c.expected->second);
        } else {
            EXPECT_FALSE(range.first);
            EXPECT_FALSE(range.second);
        }
    }
}

// What a name covers runs to the end of its last day or hour, and a
// period's end date takes in its day: the 12 UTC file of the last day is
// inside the period, and a file of the hour 00 covers no whole day.
TEST(FileNameDates, SpansAndTheirOverlapWithThePeriod) {
    struct Case {
        const char* name;
        // The second time is the last second covered: 23:59:59 for a day or month, 59:59 past the
        // hour for a name with an hour.
        std::optional<std::pair<Timestamp, Timestamp>> span;
        // Not looked at when span is nullopt, as the loop moves on before the overlap check.
        bool in_period;  // 2024-03-01 to 2024-03-02
    };
    const Case cases[] = {
        {"obs_20240302.nc", std::pair{ts(2024, 3, 2), ts(2024, 3, 2, 23, 59, 59)}, true},
        {"obs_20240303.nc", std::pair{ts(2024, 3, 3), ts(2024, 3, 3, 23, 59, 59)}, false},
        {"obs_20240229.nc", std::pair{ts(2024, 2, 29), ts(2024, 2, 29, 23, 59, 59)}, false},
        {"obs_202402.nc", std::pair{ts(2024, 2, 1), ts(2024, 2, 29, 23, 59, 59)}, false},
        {"obs_202403.nc", std::pair{ts(2024, 3, 1), ts(2024, 3, 31, 23, 59, 59)}, true},
        {"exp1_2024030212_go3.nc", std::pair{ts(2024, 3, 2, 12), ts(2024, 3, 2, 12, 59, 59)}, true},
        {"exp1_2024030300_go3.nc", std::pair{ts(2024, 3, 3), ts(2024, 3, 3, 0, 59, 59)}, false},
        {"exp1_2024022923_go3.nc", std::pair{ts(2024, 2, 29, 23), ts(2024, 2, 29, 23, 59, 59)}, false},
        {"exp1_2024030100-2024030223_go3.nc", std::pair{ts(2024, 3, 1), ts(2024, 3, 2, 23, 59, 59)}, true},
        {"obs_2024-03.csv", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto span = u::file_name_span(c.name);
        // ASSERT stops the test on a mismatch. After it, span and c.span are both set or both
        // empty, so the single check below covers the dereference of each.
        ASSERT_EQ(span.has_value(), c.span.has_value());
        if (!span) continue;
        EXPECT_EQ(span->first, c.span->first);
        EXPECT_EQ(span->last, c.span->second);
        // The period end is passed as 2 March 00:00, yet the 12 UTC file of that day must count as
        // inside, and the 00 UTC file of 3 March must not. At the other end, the hour file of 29
        // February 23 UTC stops at 23:59:59, one second before the period starts.
        EXPECT_EQ(u::file_name_span_overlaps(*span, ts(2024, 3, 1), ts(2024, 3, 2)), c.in_period);
    }
}

// The bounds are compared as given: sharing a single instant is an overlap, and a range ending one
// second before the file's start is not.
TEST(FileNameDates, OverlapIsInclusive) {
    const Timestamp fs = ts(2018, 1, 1), fe = ts(2018, 12, 31);
    EXPECT_TRUE(u::file_overlaps_date_range(fs, fe, ts(2018, 12, 31), ts(2019, 3, 1)));  // touches the end
    EXPECT_TRUE(u::file_overlaps_date_range(fs, fe, ts(2017, 6, 1), ts(2018, 1, 1)));   // touches the start
    EXPECT_TRUE(u::file_overlaps_date_range(fs, fe, ts(2018, 3, 1), ts(2018, 3, 2)));   // inside
    EXPECT_FALSE(u::file_overlaps_date_range(fs, fe, ts(2019, 1, 1), ts(2019, 2, 1)));
    EXPECT_FALSE(u::file_overlaps_date_range(fs, fe, ts(2017, 1, 1), ts(2017, 12, 31, 23, 59, 59)));
}

// The result has one entry per input, so it can still be paired with the values by position. NaN
// becomes an empty entry, and 36 hours after 1 January 00:00 gives 2 January 12:00.
TEST(Times, DecodeObsTimeKeepsOrderAndMarksNaN) {
    const std::vector<double> raw{0.0, kNaN, 36.0};
    const auto t = u::decode_obs_time(raw, "hours since 2020-01-01 00:00:00");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], ts(2020, 1, 1));
    EXPECT_FALSE(t[1]);
    EXPECT_EQ(t[2], ts(2020, 1, 2, 12));
    // A unit text that cannot be read is an error of the whole call, not a list of empty times.
    EXPECT_THROW(u::decode_obs_time(raw, "furlongs"), zem::ValueError);
}

// Unreadable text, null and a bare number each give an empty entry in their own place; nothing is
// dropped and nothing throws.
TEST(Times, NormalizeTimeIndexTurnsBadEntriesIntoNaT) {
    const std::vector<Value> raw{"2020-01-02 03:04:05", "garbage", nullptr, 12, "2020-01-01"};
    const auto t = u::normalize_time_index(raw);
    ASSERT_EQ(t.size(), raw.size());
    EXPECT_EQ(t[0], ts(2020, 1, 2, 3, 4, 5));
    EXPECT_FALSE(t[1]);
    EXPECT_FALSE(t[2]);
    EXPECT_FALSE(t[3]);
    EXPECT_EQ(t[4], ts(2020, 1, 1));
}

TEST(TimeAverage, PeriodsLabelsMeansAndCounts) {
    u::TimeSeries s;
    // 1 January (two values), nothing on 2 January, 3 January (NaN only).
    s.time = {ts(2020, 1, 1, 6), ts(2020, 1, 1, 18), ts(2020, 1, 3, 1), std::nullopt};
    // The 100.0 belongs to the entry without a time. It must not enter any mean: 1 January is (1 +
    // 3) / 2 = 2 with two valid values.
    s.value = {1.0, 3.0, kNaN, 100.0};
    const auto daily = u::compute_time_average(s, "daily");
    ASSERT_TRUE(daily);
    // One row for each day from the first to the last, so the gap on 2 January gets a row with NaN
    // and a count of 0, the same as a day holding only NaN.
    ASSERT_EQ(daily->size(), 3u);
    EXPECT_EQ((*daily)[0].time, ts(2020, 1, 1));
    EXPECT_DOUBLE_EQ((*daily)[0].value, 2.0);
    EXPECT_EQ((*daily)[0].n_valid, 2);
    EXPECT_EQ((*daily)[1].time, ts(2020, 1, 2));
    EXPECT_TRUE(std::isnan((*daily)[1].value));
    EXPECT_EQ((*daily)[1].n_valid, 0);
    EXPECT_TRUE(std::isnan((*daily)[2].value));
    EXPECT_EQ((*daily)[2].n_valid, 0);

    // Labels of the other periods; a Sunday 23:00 belongs to the week ending that Sunday.
    struct Case {
        const char* name;
        Timestamp at;
        // The last day of the week, month or year at 00:00, whatever the time of the value: 10
        // February 2024 is labelled 29 February, the leap day.
        Timestamp label;
    };
    const Case cases[] = {
        {"weekly", ts(2024, 1, 7, 23), ts(2024, 1, 7)},     // Sunday
        {"weekly", ts(2024, 1, 8, 0), ts(2024, 1, 14)},     // Monday starts a new week
        {"monthly", ts(2024, 1, 31, 18), ts(2024, 1, 31)},
        {"monthly", ts(2024, 2, 10), ts(2024, 2, 29)},
        {"annual", ts(2023, 7, 1), ts(2023, 12, 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = u::compute_time_average({{c.at}, {5.0}}, c.name, "mod");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front().time, c.label);
        EXPECT_EQ(r->front().n_valid, 1);
    }
    // Labels do not depend on the data type.
    const auto a = u::compute_time_average(s, "monthly", "ebas");
    const auto b = u::compute_time_average(s, "monthly", "mod");
    // Both results are optionals, so this must stop the test before front() is reached on an empty
    // one.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->front().time, b->front().time);
}

// Wrong arguments throw: an unknown period, a period in the wrong case ("Daily"), or times and
// values of different lengths. Input that is well formed but has no usable time gives an empty
// result instead.
TEST(TimeAverage, RefusesBadInput) {
    EXPECT_THROW(u::compute_time_average({{ts(2020, 1, 1)}, {1.0}}, "hourly"), zem::ValueError);
    EXPECT_THROW(u::compute_time_average({{ts(2020, 1, 1)}, {1.0}}, "Daily"), zem::ValueError);
    EXPECT_THROW(u::compute_time_average({{ts(2020, 1, 1)}, {1.0, 2.0}}, "daily"), zem::ValueError);
    EXPECT_FALSE(u::compute_time_average({{std::nullopt}, {1.0}}, "daily"));
    EXPECT_FALSE(u::compute_time_average({}, "annual"));
}

// The operator may be a symbol or a word, in any case and with blanks around it, and the label
// shows it as a symbol.
TEST(Transform, UnitLabels) {
    EXPECT_EQ(u::get_transformed_unit_label("ppb", "*", 1000.0), "ppb*1000");
    EXPECT_EQ(u::get_transformed_unit_label("kg/kg", "Multiply", 1e9, "O3|go3,*,1e9|O3"), "kg/kg*1e+09");
    EXPECT_EQ(u::get_transformed_unit_label("K", "sub", 273.15), "K-273.15");
    // A whole number after "-" keeps its point: "ppb-5" would read as a power.
    EXPECT_EQ(u::get_transformed_unit_label("ppb", "-", 5.0), "ppb-5.0");
    // 1e9 is written with an exponent, which already cannot be taken for a power of the unit, so
    // no ".0" is added.
    EXPECT_EQ(u::get_transformed_unit_label("kg m-2", "-", 1e9), "kg m-2-1e+09");
    EXPECT_EQ(u::get_transformed_unit_label("ppb", "+", 5.0), "ppb+5");
    EXPECT_EQ(u::get_transformed_unit_label("ppb", " DIV ", 2.5), "ppb/2.5");
    // Multiplying or dividing by 1 and, below, adding or subtracting 0 change nothing, so the unit
    // stays as it was.
    for (const char* op : {"*", "/"}) EXPECT_EQ(u::get_transformed_unit_label("ppb", op, 1.0), "ppb");
    for (const char* op : {"+", "-"}) EXPECT_EQ(u::get_transformed_unit_label("ppb", op, 0.0), "ppb");
    EXPECT_THROW(u::get_transformed_unit_label("ppb", "pow", 2.0), zem::ValueError);
}

// Numbers lose an empty fraction (10.0 gives "10"), and character data loses its padding at the
// end. Integers in an array are character codes, so 72 and 73 give "HI". Null and NaN give an
// empty id rather than the words "null" or "nan".
TEST(Station, SiteIdsAndNames) {
    struct Case {
        Value in;
        std::string id;
    };
    const Case cases[] = {
        // A text is the id as written: blanks, leading zeros, "NA".
        {"  AT0002R ", "  AT0002R "},
        {"007", "007"},
        {"NA", "NA"},
        {"1E3", "1E3"},
        {10, "10"},
        {10.0, "10"},
        {-3.0, "-3"},
        {10.5, "10.5"},
        {Value::binary({'D', 'E', '0', '1', 0, 0}), "DE01"},
        {Value::array({"G", "B", "1", " ", "\u0000"}), "GB1"},
        {Value::array({72, 73}), "HI"},
        {nullptr, ""},
        {std::nan(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(u::normalize_site_id(c.in), c.id);
    }
    // C3 BC is the UTF-8 form of one letter, and the blank at the end is trimmed.
    EXPECT_EQ(u::safe_decode(Value::binary({'Z', 0xC3, 0xBC, 'r', 'i', 'c', 'h', ' '})), "Z\u00fcrich");
    // FF cannot occur in UTF-8, so it becomes one replacement character and the text around it is
    // kept.
    EXPECT_EQ(u::safe_decode(Value::binary({'a', 0xFF, 'b'})), "a\uFFFDb");
    // E2 82 begins a three-byte character whose last byte is absent; each of the two bytes gets
    // its own replacement character.
    EXPECT_EQ(u::safe_decode(Value::binary({'a', 0xE2, 0x82})), "a\uFFFD\uFFFD");  // cut short
    EXPECT_EQ(u::safe_decode(nullptr), "");
    // Plain text is trimmed at both ends here, whereas normalize_site_id keeps the blanks of a
    // text id.
    EXPECT_EQ(u::safe_decode(" Jungfraujoch\t"), "Jungfraujoch");
}

// The id at a position of a dataset's id variable: texts as written, a
// character array without its padding, numbers as digits, nothing for a
// missing text or NaN.
TEST(Station, SiteIdAtAPositionOfADataset) {
    using zem::OptString;
    using zem::Variable;
    const Variable texts("station", std::vector<OptString>{"007", " 12", "NA", std::nullopt, "", "DE01  "});
    Variable chars = texts;
    // The same values, now marked as coming from a character array. Only then are blanks at the
    // end padding: "DE01  " becomes "DE01", while " 12" keeps its leading blank.
    chars.encoding["char_dim"] = "strlen";
    const Variable numbers("station", std::vector<double>{7.0, 12.5, std::nan("")});
    // A long whole number must come out with all its digits, neither rounded nor in exponent form.
    const Variable whole("station", std::vector<std::int64_t>{60371103});
    using Ids = std::vector<std::optional<std::string>>;
    auto ids = [](const Variable& v) {
        Ids out;
        for (std::size_t i = 0; i < v.size(); ++i) out.push_back(u::site_id_at(v, i));
        return out;
    };
    // An empty text counts as missing, the same as nullopt, so no station gets an empty id.
    EXPECT_EQ(ids(texts), (Ids{"007", " 12", "NA", std::nullopt, std::nullopt, "DE01  "}));
    EXPECT_EQ(ids(chars), (Ids{"007", " 12", "NA", std::nullopt, std::nullopt, "DE01"}));
    EXPECT_EQ(ids(numbers), (Ids{"7", "12.5", std::nullopt}));
    EXPECT_EQ(ids(whole), (Ids{"60371103"}));
}

TEST(Station, GlobalAttributesTakeOnlyKnownKeys) {
    // Holds keys that must not pass into the attributes: mars_password, which is not a known key,
    // and obs_type, which is null here.
    const Value config = {{"experiments", Value::array({"exp1", "exp2"})},
                          {"var_spec", "O3|go3,*,1e9|O3|ppb"},
                          {"variable", "O3"},
                          {"start_date", "2018-01-01"},
                          {"end_date", "2018-12-31"},
                          {"plot_region", "EU"},
                          {"mars_password", "secret"},
                          {"obs_type", nullptr}};
    Value a = u::get_global_attributes(config, "Europe: O3");
    // The comparison below is of the whole map, so an extra key fails it too. Experiments are
    // joined with commas, plot_region is stored as region, and var_spec takes the place of the
    // plain variable when both are given.
    const Value expected = {{"title", "ZEM evaluation"},
                            {"subtitle", "Europe: O3"},
                            {"experiments", "exp1,exp2"},
                            {"variable", "O3|go3,*,1e9|O3|ppb"},
                            {"start_date", "2018-01-01"},
                            {"end_date", "2018-12-31"},
                            {"region", "EU"},
                            {"zem_version", std::string(zem::version::ZEM_VERSION)}};
    EXPECT_EQ(a, expected);
    // Each call gives a fresh map.
    a["valid_station_count"] = "3 Sites";
    // The key added to the first result must not show up in a later one, as it would if the calls
    // shared a map.
    EXPECT_FALSE(u::get_global_attributes(config, "Europe: O3").contains("valid_station_count"));
    const Value b = u::get_global_attributes(Value::object());
    EXPECT_EQ(b.size(), 2u);
    EXPECT_FALSE(b.contains("subtitle"));
}

TEST(LineStyle, ObservationsBlackExperimentsCycle) {
    // Styles are remembered per key for the whole process, so keys used by an earlier test would
    // otherwise shift the cycle.
    u::testing::reset_line_styles();
    for (const char* key : {"obs", "O3_obs"}) {
        const Value s = u::get_line_style(key);
        EXPECT_EQ(s["color"], "#000000");
        EXPECT_EQ(s["linestyle"], "-");
    }
    Value first = u::get_line_style("O3_exp1");
    EXPECT_FALSE(first.contains("label"));
    EXPECT_FALSE(first.contains("zorder"));
    first["linewidth"] = 1.5;  // callers change their copy
    // A key keeps its style from call to call, so one experiment looks the same in every chart.
    EXPECT_EQ(u::get_line_style("O3_exp1"), u::get_line_style("O3_exp1"));
    EXPECT_NE(u::get_line_style("O3_exp1")["color"], u::get_line_style("O3_exp2")["color"]);
    // Ten colours, then the cycle repeats dashed.
    std::set<std::string> colours;
    // The two experiment keys above were asked for first, so these ten need not start at the head
    // of the cycle; any ten new keys in a row must still differ in colour.
    for (int i = 0; i < 10; ++i) colours.insert(u::get_line_style(fmt::format("k{}", i))["color"].get<std::string>());
    EXPECT_EQ(colours.size(), 10u);
    // The thirteenth experiment key since the reset, hence past the ten solid styles.
    EXPECT_EQ(u::get_line_style("k10")["linestyle"], "--");
    // The charts hand the settings whole to a line.
    for (const char* key : {"obs", "k3", "k10", "k25"}) {
        zem::plot::line_args args;
        // A style may hold only settings that a line accepts; a key meant for something else would
        // make this throw.
        EXPECT_NO_THROW(zem::plot::apply_line_settings(args, u::get_line_style(key))) << key;
    }
    u::testing::reset_line_styles();
}

// First use of a key assigns its style, so eight threads asking at once must not be given the same
// place in the cycle. Eight keys are fewer than the ten colours, so each colour must be different.
TEST(LineStyle, ConcurrentCallsGiveDistinctColours) {
    u::testing::reset_line_styles();
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element, so the vector needs no
    // lock.
    std::vector<std::string> colours(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] { colours[i] = u::get_line_style(fmt::format("exp{}", i))["color"].get<std::string>(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(colours.begin(), colours.end()).size(), 8u);
    u::testing::reset_line_styles();
}

TEST(TimeAxis, FullYearAndShortInputs) {
    using zem::plot::Figure;
    const std::vector<std::optional<Timestamp>> times{ts(2018, 3, 1), std::nullopt, ts(2018, 9, 1)};
    const std::vector<double> y{1.0, 2.0, 3.0};
    {
        Figure fig;
        auto& ax = fig.axes();
        ax.plot(std::span<const std::optional<Timestamp>>(times), y);
        // With the full-year flag, times from March to September 2018 widen the axis to the whole
        // of 2018; the missing time in the middle is passed over.
        u::apply_time_axis_format(ax, std::span<const std::optional<Timestamp>>(times), Value(true));
        const auto rec = fig.record();
        EXPECT_EQ(rec.axes[0].x.scale, "date");
        EXPECT_DOUBLE_EQ(rec.axes[0].x.lim.first, zem::plot::date_to_num(ts(2018, 1, 1)));
        // Compared with a tolerance, so the axis may end at, or just short of, the new year.
        EXPECT_NEAR(rec.axes[0].x.lim.second, zem::plot::date_to_num(ts(2019, 1, 1)), 1e-3);
    }
    {
        // Times as a file holds them, some unreadable; false/none leaves the limits automatic.
        const std::vector<Value> texts{"2018-03-01 00:00:00", "n/a", "2018-09-01 00:00:00"};
        Figure fig;
        auto& ax = fig.axes();
        ax.plot(std::span<const std::optional<Timestamp>>(times), y);
        const auto before = ax.get_xlim();
        u::apply_time_axis_format(ax, std::span<const Value>(texts), Value());
        // An empty text turns the full-year option off, as the null above does.
        u::apply_time_axis_format(ax, std::span<const Value>(texts), Value("") );
        EXPECT_EQ(ax.get_xlim(), before);
    }
    {
        // Empty and single-time inputs are accepted and change no limits.
        Figure fig;
        auto& ax = fig.axes();
        const std::vector<std::optional<Timestamp>> one{ts(2018, 3, 1)};
        ax.plot(std::span<const std::optional<Timestamp>>(one), std::vector<double>{1.0});
        const auto before = ax.get_xlim();
        // With two times the same flag would widen the axis to the year; with one, the limits stay
        // as the plot set them.
        u::apply_time_axis_format(ax, std::span<const std::optional<Timestamp>>(one), Value(true));
        u::apply_time_axis_format(ax, std::span<const Value>(), Value(true));
        EXPECT_EQ(ax.get_xlim(), before);
    }
}
