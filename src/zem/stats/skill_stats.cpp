#include "zem/stats/skill_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/base/time.hpp"
#include "zem/data/stats.hpp"

namespace zem::skill_stats {

namespace {

namespace st = zem::data::stats;

using Row = Table::Row;

// The comparison statistics of a row, which the observation row leaves empty.
constexpr const char* kComparisonNames[] = {"R", "R2", "RMSE", "MB", "Bias"};
// Every statistic of a row, in table order ("Count" aside).
constexpr const char* kStatisticNames[] = {"R",   "R2",  "RMSE",    "MB",    "Bias",  "STD_dev",
                                           "Mean", "Min", "Max", "Average", "Median"};

void check_metadata(const Value& station_metadata) {
    if (!station_metadata.is_object()) {
        throw TypeError(fmt::format("station_metadata must be a map, got {}", value_type_name(station_metadata)));
    }
}

// The cell of a metadata key: its value as given, none when the key is absent.
Cell metadata_cell(const Value& metadata, const char* key) {
    const auto it = metadata.find(key);
    if (it == metadata.end()) return std::monostate{};
    return Cell(*it);
}

void add_metadata(Row& row, const Value& metadata, const std::string& variable, const std::string& tavg) {
    for (const char* key : {"SID", "NAME", "LAT", "LON", "ELE"}) row.emplace_back(key, metadata_cell(metadata, key));
    row.emplace_back("Variable", variable);
    for (const char* key : {"SDATE", "EDATE"}) row.emplace_back(key, metadata_cell(metadata, key));
    row.emplace_back("plAVG", tavg);
}

// "Mean" to "Median" of values that hold no NaN; `values` is reordered.
void add_descriptive(Row& row, std::span<double> values) {
    const double mean = st::mean(values);
    row.emplace_back("Mean", mean);
    row.emplace_back("Min", st::min(values));
    row.emplace_back("Max", st::max(values));
    row.emplace_back("Average", mean);
    row.emplace_back("Median", st::percentile_inplace(values, 50.0));
}

// The full row of the pairs (obs, mod); both buffers are used up.
Row full_row(const std::string& experiment, std::vector<double>& obs, std::vector<double>& mod) {
    Row row;
    row.emplace_back("Experiment", experiment);
    const double r = compute_pearson_r(obs, mod);
    row.emplace_back("R", r);
    row.emplace_back("R2", std::isnan(r) ? kNaN : r * r);
    std::vector<double>& diff = obs;  // mod - obs, in place
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = mod[i] - obs[i];
    const double mb = st::mean(diff);
    // obs - mod is exactly the negated mod - obs, so its mean is exactly -MB
    // and its spread that of the differences.
    const double std_dev = st::std_pop(diff);
    for (double& d : diff) d *= d;
    row.emplace_back("RMSE", std::sqrt(st::mean(diff)));
    row.emplace_back("MB", mb);
    row.emplace_back("Bias", -mb);
    row.emplace_back("STD_dev", std_dev);
    const auto n = static_cast<std::int64_t>(mod.size());
    add_descriptive(row, mod);
    row.emplace_back("Count", n);
    return row;
}

Row count_only_row(const std::string& experiment, std::size_t n) {
    Row row;
    row.emplace_back("Experiment", experiment);
    row.emplace_back("Count", static_cast<std::int64_t>(n));
    for (const char* name : kStatisticNames) row.emplace_back(name, kNaN);
    return row;
}

// The observation row (named `name`: "obs", or the observations an
// experiment is paired with); `obs` is reordered.
Row observation_row(const std::string& name, std::vector<double>& obs) {
    Row row;
    row.emplace_back("Experiment", name);
    for (const char* name : kComparisonNames) row.emplace_back(name, kNaN);
    row.emplace_back("STD_dev", st::std_pop(obs));
    const auto m = static_cast<std::int64_t>(obs.size());
    add_descriptive(row, obs);
    row.emplace_back("Count", m);
    return row;
}

// ---- collocated data read in place ------------------------------------------

// One part of a collocated table, read where it lies: a whole table, or one
// station of a region with its times converted when they were not
// timestamps yet. A region's stations, one after the other, are its pooled
// table without the copy.
struct Piece {
    const Table* table;
    std::optional<Column> converted_time = std::nullopt;

    // KeyError when there is no "time" column.
    const Column& time() const { return converted_time ? *converted_time : (*table)["time"]; }
};

bool has_column(const std::vector<Piece>& pieces, const std::string& name) {
    return std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.table->has_column(name); });
}

// The cells of a numeric column as doubles: the column's own cells when it
// holds float64, else a converted copy.
class Numbers {
public:
    explicit Numbers(const Column& column) {
        if (column.dtype() == DType::float64) {
            view_ = column.floats();
        } else {
            copy_ = column.to_doubles();
            view_ = copy_;
        }
    }
    Numbers(Numbers&&) noexcept = default;
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;

    std::span<const double> view() const { return view_; }

private:
    std::vector<double> copy_;
    std::span<const double> view_;  // into copy_'s buffer, which a move keeps
};

// The observations of collocated pieces and the rows that have both a time
// and an observation, for pairing them with each experiment in turn. A
// piece without the observation column has none.
class Pairing {
public:
    Pairing(const std::vector<Piece>& pieces, const std::string& obs_column) : pieces_(pieces) {
        static const Column none{std::vector<double>{}};
        for (const Piece& piece : pieces) {
            const Column& time = piece.time();
            Numbers obs(piece.table->has_column(obs_column) ? (*piece.table)[obs_column] : none);
            const auto o = obs.view();
            std::vector<char> usable(piece.table->num_rows(), 0);
            for (std::size_t i = 0; i < o.size(); ++i) usable[i] = !std::isnan(o[i]) && !time.is_missing(i);
            rows_ += o.size();
            usable_.push_back(std::move(usable));
            obs_.push_back(std::move(obs));
        }
    }

    // Whether `values` are the observations that have a time, in row order.
    bool are_observations(std::span<const double> values) const {
        std::size_t k = 0;
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            const auto obs = obs_[p].view();
            for (std::size_t i = 0; i < obs.size(); ++i) {
                if (!usable_[p][i]) continue;
                if (k == values.size() || values[k] != obs[i]) return false;
                ++k;
            }
        }
        return k == values.size();
    }

    // The observations that have a time, in row order, into `out`.
    void observations(std::vector<double>& out) const {
        out.clear();
        out.reserve(rows_);
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            const auto obs = obs_[p].view();
            for (std::size_t i = 0; i < obs.size(); ++i) {
                if (usable_[p][i]) out.push_back(obs[i]);
            }
        }
    }

    // The pairs of an experiment column, in row order: the rows where the
    // time, the observation and the model value are all present. Pieces
    // without the column have no pairs.
    void pairs(const std::string& column, std::vector<double>& o, std::vector<double>& m) const {
        o.clear();
        m.clear();
        o.reserve(rows_);
        m.reserve(rows_);
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            if (!pieces_[p].table->has_column(column)) continue;
            const Numbers numbers((*pieces_[p].table)[column]);
            const auto mod = numbers.view();
            const auto obs = obs_[p].view();
            for (std::size_t i = 0; i < mod.size(); ++i) {
                if (usable_[p][i] && !std::isnan(mod[i])) {
                    o.push_back(obs[i]);
                    m.push_back(mod[i]);
                }
            }
        }
    }

private:
    const std::vector<Piece>& pieces_;
    std::size_t rows_ = 0;
    std::vector<std::vector<char>> usable_;
    std::vector<Numbers> obs_;
};

// What a statistics table is made of besides its data.
struct Request {
    const Value& station_metadata;
    const std::string& variable;
    const std::vector<std::string>& experiments;
    const std::string& tavg;
    bool debug;
};

// Large buffers shared by the experiments of one call, so that a region of
// millions of rows allocates them once.
struct Buffers {
    std::vector<double> a;
    std::vector<double> b;
};

// The statistics table of collocated pieces, one row per experiment. The
// observation pairing is made once, when the first experiment column is
// found, and stays in `pairing` for the caller. With `paired_rows`, an
// experiment whose pairs do not hold exactly the observations (it misses
// some of them, or is paired with the observations of the times it holds)
// is preceded by a row of the observations it is paired with, named
// "obs_paired_<experiment>" and of the experiment's form (descriptive, or
// count-only), so that its Mean less theirs is its MB.
Table experiment_table(const std::vector<Piece>& pieces, const Request& request, std::optional<Pairing>& pairing,
                       Buffers& buffers, bool paired_rows = false) {
    log::frame_start(request.debug, "compute_statistics_from_collocated_df");
    const std::string obs_column = request.variable + "_obs";
    if (!has_column(pieces, obs_column)) {
        throw ValueError(fmt::format("Observation column '{}' not found in DataFrame.", obs_column));
    }
    std::vector<Row> rows;
    for (const std::string& experiment : request.experiments) {
        const std::string column = request.variable + "_" + experiment;
        if (!has_column(pieces, column)) {
            log::warning("{} not found in DataFrame. Skipping.", column);
            continue;
        }
        // Of period means, the observations' over the times the experiment holds.
        const std::string held = paired_observation_column(request.variable, experiment);
        if (has_column(pieces, held)) {
            Pairing(pieces, held).pairs(column, buffers.a, buffers.b);
        } else {
            if (!pairing) pairing.emplace(pieces, obs_column);
            pairing->pairs(column, buffers.a, buffers.b);
        }
        const std::size_t n = buffers.a.size();
        if (request.debug) log::debug("{}: After dropna: {} rows", experiment, n);
        if (paired_rows) {
            if (!pairing) pairing.emplace(pieces, obs_column);
            if (!pairing->are_observations(buffers.a)) {
                const std::string name = "obs_paired_" + experiment;
                std::vector<double> paired = buffers.a;
                Row obs_row = n > 2 ? observation_row(name, paired) : count_only_row(name, n);
                add_metadata(obs_row, request.station_metadata, request.variable, request.tavg);
                rows.push_back(std::move(obs_row));
            }
        }
        Row row = n > 2 ? full_row(experiment, buffers.a, buffers.b) : count_only_row(experiment, n);
        add_metadata(row, request.station_metadata, request.variable, request.tavg);
        rows.push_back(std::move(row));
    }
    log::frame_end(request.debug, "compute_statistics_from_collocated_df");
    return Table::from_rows(rows);
}

// The same with the observation row first.
Table table_with_observation_row(const std::vector<Piece>& pieces, const Request& request) {
    log::frame_start(request.debug, "compute_statistics_from_collocated_df_with_obs_entry");
    std::optional<Pairing> pairing;
    Buffers buffers;
    Table experiments = experiment_table(pieces, request, pairing, buffers, true);
    if (!pairing) pairing.emplace(pieces, request.variable + "_obs");
    pairing->observations(buffers.a);
    Table result;
    if (buffers.a.empty()) {
        result = std::move(experiments);
    } else {
        Row row = observation_row("obs", buffers.a);
        add_metadata(row, request.station_metadata, request.variable, request.tavg);
        Table obs_table = Table::from_rows(std::vector<Row>{std::move(row)}).drop_all_missing_columns();
        if (experiments.num_rows() == 0) {
            result = std::move(obs_table);
        } else {
            result = Table::concat({std::move(obs_table), experiments.drop_all_missing_columns()});
        }
    }
    log::frame_end(request.debug, "compute_statistics_from_collocated_df_with_obs_entry");
    return result;
}

Request request_of(const compute_statistics_from_collocated_df_args& args) {
    return {args.station_metadata, args.variable, args.experiments, args.tavg, args.debug};
}

// ---- regional pooling -----------------------------------------------------

bool is_experiment_key(const std::string& key, const std::string& prefix, const std::string& obs_key) {
    return key.starts_with(prefix) && key != obs_key &&
           !is_paired_observation_column(key, std::string_view(prefix).substr(0, prefix.size() - 1));
}

// The stations that have the observation column, as pieces of the pooled
// table ("time", the observation column, then the station's experiment
// columns). Every station's time is converted first, also when the station
// is passed over, so unreadable times always fail.
std::vector<Piece> stations_with_observations(const StationWiseDictionary& data, const std::string& obs_key) {
    std::vector<Piece> stations;
    for (const auto& [id, station] : data) {
        const Column& time = station.series["time"];
        std::optional<Column> converted;
        if (time.dtype() != DType::timestamp) converted = to_datetime(time, std::nullopt, false);
        if (station.series.has_column(obs_key)) stations.push_back({&station.series, std::move(converted)});
    }
    return stations;
}

void drop_empty_stations(std::vector<Piece>& stations) {
    std::erase_if(stations, [](const Piece& s) { return s.table->num_rows() == 0; });
}

// The experiments of the pooled columns (the union of the stations' columns
// in order of first appearance), named without the leading variable and "_".
std::vector<std::string> experiment_names(const std::vector<Piece>& stations, const std::string& variable,
                                          const std::string& obs_key) {
    const std::string prefix = variable + "_";
    std::vector<std::string> names;
    for (const Piece& s : stations) {
        for (const std::string& key : s.table->columns()) {
            if (!is_experiment_key(key, prefix, obs_key)) continue;
            std::string name = key.substr(prefix.size());
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
    }
    return names;
}

// The pseudo-station of the pooled rows (only those with an observation
// when `observed_only`). Its period spans their valid times; without any,
// "SDATE" and "EDATE" are none.
Value regional_metadata(const std::vector<Piece>& stations, const std::string& obs_key, bool observed_only) {
    std::optional<Timestamp> first, last;
    for (const Piece& s : stations) {
        const auto& times = s.time().times();
        const Column& obs = (*s.table)[obs_key];
        for (std::size_t i = 0; i < times.size(); ++i) {
            const auto& t = times[i];
            if (!t || (observed_only && obs.is_missing(i))) continue;
            if (!first || *t < *first) first = t;
            if (!last || *t > *last) last = t;
        }
    }
    const auto day = [](const std::optional<Timestamp>& t) {
        return t ? Value(format_timestamp(*t, "%Y-%m-%d")) : Value();
    };
    Value metadata = Value::object();
    metadata["SID"] = "REGIONAL";
    metadata["NAME"] = "Regional Mean";
    metadata["LAT"] = kNaN;
    metadata["LON"] = kNaN;
    metadata["ELE"] = kNaN;
    metadata["SDATE"] = day(first);
    metadata["EDATE"] = day(last);
    return metadata;
}

// ---- explicit Pearson formula ---------------------------------------------

struct PearsonTerms {
    double obs_mean = kNaN;
    double mod_mean = kNaN;
    double numerator = 0.0;
    double denominator = 0.0;
};

PearsonTerms pearson_terms(std::span<const double> o, std::span<const double> m) {
    PearsonTerms t;
    t.obs_mean = st::mean(o);
    t.mod_mean = st::mean(m);
    std::vector<double> products(o.size()), xx(o.size()), yy(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) {
        const double dx = o[i] - t.obs_mean;
        const double dy = m[i] - t.mod_mean;
        products[i] = dx * dy;
        xx[i] = dx * dx;
        yy[i] = dy * dy;
    }
    t.numerator = st::sum(products);
    t.denominator = std::sqrt(st::sum(xx)) * std::sqrt(st::sum(yy));
    return t;
}

// The positions where neither value is NaN, as two arrays.
std::pair<std::vector<double>, std::vector<double>> valid_pairs(std::span<const double> obs,
                                                                 std::span<const double> mod) {
    if (obs.size() != mod.size()) {
        throw ValueError(fmt::format("obs_vals and mod_vals must have the same length ({} and {})", obs.size(),
                                     mod.size()));
    }
    std::pair<std::vector<double>, std::vector<double>> out;
    for (std::size_t i = 0; i < obs.size(); ++i) {
        if (!std::isnan(obs[i]) && !std::isnan(mod[i])) {
            out.first.push_back(obs[i]);
            out.second.push_back(mod[i]);
        }
    }
    return out;
}

// ---- time-indexed series --------------------------------------------------

// The row label of a one-column series (row positions when it has none).
Column series_index(const Table& series) {
    if (const Column* index = series.index()) return *index;
    std::vector<std::int64_t> positions(series.num_rows());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    return Column(std::move(positions));
}

const Column& series_values(const Table& series, const char* name) {
    if (series.num_columns() != 1) {
        throw ValueError(fmt::format("{} must have exactly one column, not {}", name, series.num_columns()));
    }
    return series.column(0);
}

}  // namespace

// ---- the observations an experiment is compared with ----------------------

std::string paired_observation_column(std::string_view variable, std::string_view experiment) {
    return fmt::format("{}_obs_paired_{}", variable, experiment);
}

bool is_paired_observation_column(std::string_view column, std::string_view variable) {
    return !variable.empty() && column.starts_with(fmt::format("{}_obs_paired_", variable));
}

std::string observation_column_for(const Table& table, std::string_view variable,
                                   std::string_view experiment_column) {
    const std::string prefix = fmt::format("{}_", variable);
    if (experiment_column.starts_with(prefix)) {
        const std::string paired = paired_observation_column(variable, experiment_column.substr(prefix.size()));
        if (table.has_column(paired)) return paired;
    }
    return prefix + "obs";
}

// ---- statistics tables ----------------------------------------------------

Table compute_statistics_from_collocated_df(const compute_statistics_from_collocated_df_args& args) {
    check_metadata(args.station_metadata);
    const std::vector<Piece> pieces{Piece{&args.df}};
    std::optional<Pairing> pairing;
    Buffers buffers;
    return experiment_table(pieces, request_of(args), pairing, buffers);
}

Table compute_statistics_from_collocated_df_with_obs_entry(
    const compute_statistics_from_collocated_df_with_obs_entry_args& args) {
    check_metadata(args.station_metadata);
    return table_with_observation_row({Piece{&args.df}}, request_of(args));
}

// The regional functions hand their stations to the statistics as they lie,
// instead of stacking them into one pooled table first: the statistics read
// the same rows, and a region of millions of rows is not copied. No
// statistic depends on the order of the rows, so they are not sorted by time.

Table compute_regional_statistics(const StationWiseDictionary& data, const std::string& variable,
                                  const std::string& tavg, bool debug) {
    log::frame_start(debug, "compute_regional_statistics");
    const std::string obs_key = variable + "_obs";
    std::vector<Piece> combined = stations_with_observations(data, obs_key);
    if (combined.empty()) {
        log::warning("No valid station data found for regional statistics.");
        return Table();
    }
    drop_empty_stations(combined);
    if (combined.empty()) {
        log::warning("All station DataFrames are empty after filtering.");
        return Table();
    }
    const std::vector<std::string> experiments = experiment_names(combined, variable, obs_key);
    const Value metadata = regional_metadata(combined, obs_key, false);
    log::frame_end(debug, "compute_regional_statistics");
    return table_with_observation_row(combined, {metadata, variable, experiments, tavg, debug});
}

Table compute_regional_statistics_from_collocated_dict(const StationWiseDictionary& data,
                                                       const std::string& variable, const std::string& tavg,
                                                       bool debug) {
    log::frame_start(debug, "compute_regional_statistics_from_collocated_dict");
    const std::string obs_key = variable + "_obs";
    std::vector<Piece> valid_dfs = stations_with_observations(data, obs_key);
    drop_empty_stations(valid_dfs);
    if (valid_dfs.empty()) {
        log::warning("No valid station data to concatenate in compute_regional_statistics_from_collocated_dict.");
        return Table();
    }
    // Rows without an observation form no pair; they only leave the period.
    const std::vector<std::string> experiments = experiment_names(valid_dfs, variable, obs_key);
    const Value metadata = regional_metadata(valid_dfs, obs_key, true);
    std::optional<Pairing> pairing;
    Buffers buffers;
    Table stats_df = experiment_table(valid_dfs, {metadata, variable, experiments, tavg, debug}, pairing, buffers);
    log::frame_end(debug, "compute_regional_statistics_from_collocated_dict");
    return stats_df;
}

// ---- correlations -----------------------------------------------------------

double compute_pearson_r(std::span<const double> obs, std::span<const double> mod) {
    if (obs.size() < 2 || mod.size() < 2) return kNaN;
    return st::pearson_r(obs, mod);
}

double compute_pearson_r_with_shift(const Table& obs_series, const Table& mod_series, int shift) {
    Column obs_index = series_index(obs_series);
    if (shift != 0) {
        std::vector<std::optional<Timestamp>> moved = obs_index.times();
        for (auto& t : moved) {
            if (!t) continue;
            const auto shifted = add_months(*t, shift);
            if (!shifted) {
                throw ValueError(fmt::format("{} shifted by {} months is out of the time range",
                                             format_timestamp(*t), shift));
            }
            t = shifted;
        }
        obs_index = Column(std::move(moved));
    }
    const Table left{{"time", std::move(obs_index)}, {"obs", series_values(obs_series, "obs_series")}};
    const Table right{{"time", series_index(mod_series)}, {"mod", series_values(mod_series, "mod_series")}};
    const Table joined = left.merge(right, {"time"}, Join::inner);
    if (joined.num_rows() < 2) return kNaN;
    return compute_pearson_r(joined["obs"].to_doubles(), joined["mod"].to_doubles());
}

double compute_pearson_r_with_shift2(std::span<const double> obs_vals, std::span<const double> mod_vals,
                                     int shift) {
    auto [o, m] = valid_pairs(obs_vals, mod_vals);
    if (o.size() < 3) return kNaN;
    // Pair the j-th observation with the model value at j + shift.
    const std::size_t k = std::min(static_cast<std::size_t>(shift < 0 ? -static_cast<std::int64_t>(shift) : shift),
                                   o.size());
    const auto n = static_cast<std::ptrdiff_t>(o.size() - k);
    const auto kk = static_cast<std::ptrdiff_t>(k);
    std::span<const double> os(o), ms(m);
    if (shift > 0) {
        os = os.subspan(0, n);
        ms = ms.subspan(kk, n);
    } else if (shift < 0) {
        os = os.subspan(kk, n);
        ms = ms.subspan(0, n);
    }
    const PearsonTerms t = pearson_terms(os, ms);
    if (t.denominator == 0.0) return kNaN;
    return t.numerator / t.denominator;
}

double compute_pearson_r2(std::span<const double> obs_vals, std::span<const double> mod_vals) {
    const auto [o, m] = valid_pairs(obs_vals, mod_vals);
    if (o.size() < 3) return kNaN;
    const PearsonTerms t = pearson_terms(o, m);
    if (t.denominator == 0.0) return kNaN;
    const double r = t.numerator / t.denominator;
    std::vector<double> flipped(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) flipped[i] = (o[i] - t.obs_mean) * (-m[i] - t.mod_mean);
    const double flipped_r = st::sum(flipped) / t.denominator;
    std::cout << "Mean(obs)=" << py_str(t.obs_mean) << ", Mean(mod)=" << py_str(t.mod_mean) << "\n"
              << "Numerator=" << py_str(t.numerator) << ", Denominator=" << py_str(t.denominator) << "\n"
              << "Pearson R=" << py_str(r) << "\n"
              << "Flipped Pearson R=" << py_str(flipped_r) << std::endl;
    return r;
}

// ---- one-row statistics file ------------------------------------------------

void save_stats(const std::map<std::string, double, std::less<>>& stats, const std::string& output_csv) {
    std::vector<std::pair<std::string, Column>> columns;
    columns.emplace_back("", Column(std::vector<std::string>{"dateTime"}));
    for (const char* key : {"R", "R_squared", "RMSE", "MB", "Bias", "STD_dev"}) {
        const auto it = stats.find(key);
        if (it == stats.end()) throw KeyError(py_repr(key));
        columns.emplace_back(key, Column(std::vector<double>{it->second}));
    }
    // Only a trailing ".csv" is replaced; any other path would name the
    // input itself, which the statistics must not overwrite.
    constexpr std::string_view ending = ".csv";
    if (!output_csv.ends_with(ending)) {
        throw ValueError(fmt::format("save_stats: {} does not end in '.csv'; refusing to write the statistics over it",
                                     py_repr(output_csv)));
    }
    const std::string path = output_csv.substr(0, output_csv.size() - ending.size()) + "_stats.csv";
    Table(std::move(columns)).to_csv(path);
    std::cout << "Statistics saved to " << path << std::endl;
}

}  // namespace zem::skill_stats
