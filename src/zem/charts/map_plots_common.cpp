/*
 * Turns plot requests into output paths, display texts, scale factors and colour-bar ticks, and
 * writes finished figures to disk. The helpers keep no state between calls, so a caller can use
 * them separately. For file names, dates and fields are reduced to short texts and joined one by
 * one, with an empty text meaning "leave this field out". For scaling, magnitudes from several
 * sources are pooled and one shared routine picks a power of ten from them. For colour bars, a
 * round step is chosen first, and the widened bounds, major ticks, minor ticks and levels all
 * derive from it.
 */
#include "zem/charts/map_plots_common.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/stats.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Dates and names

std::optional<Timestamp> to_timestamp(const DateArg& d) {
    if (const auto* t = std::get_if<Timestamp>(&d)) return *t;
    const auto* s = std::get_if<std::string>(&d);
    if (!s) return std::nullopt;
    const std::string text = py_strip(*s);
    if (text.empty()) return std::nullopt;
    // The general parser goes first, so only text it rejects reaches the compact-date handling
    // below.
    if (auto t = parse_timestamp(text)) return t;
    // "%Y%m%d", optionally followed by a time of day.
    if (text.size() >= 8 && std::all_of(text.begin(), text.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) {
        // Returning here for exactly eight characters also guarantees that text[8] exists in the
        // branch below.
        if (text.size() == 8) return parse_timestamp(text, "%Y%m%d");
        if (auto t = parse_timestamp(text.substr(0, 8), "%Y%m%d")) {
            if (text[8] == ' ' || text[8] == 'T' || text[8] == '_') {
                // "20240115T06:30" is rebuilt as "2024-01-15 06:30" for the general parser. If the
                // time part cannot be read, the result is none rather than the date with its time
                // silently dropped.
                if (auto full = parse_timestamp(text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) +
                                                " " + py_strip(text.substr(9))))
                    return full;
            }
        }
    }
    return std::nullopt;
}

// The empty string stands for "no date"; date_span and append_field rely on it to leave the field
// out.
std::string date_compact(const DateArg& d) {
    auto t = to_timestamp(d);
    return t ? format_timestamp(*t, "%Y%m%d") : std::string();
}

std::string safe_name_component(const std::string& name) {
    // The dot names are special only as a whole component, so a name that merely contains dots,
    // such as "v1..2", is kept.
    if (name == "." || name == "..") return "_";
    std::string out = name;
    for (char& c : out) {
        // Where char is signed, UTF-8 bytes above 0x7f are negative and would pass the "< 0x20"
        // test; the cast keeps non-ASCII names intact.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f || c == '*' || c == '?' || c == '[' || c == ']') c = '_';
    }
    return out;
}

namespace {

// Splits a base path into its folder part (with the trailing "/") and its
// file-name part.
std::pair<std::string, std::string> split_base(const std::string& base) {
    // "out/run1" gives {"out/", "run1"}, and a base ending in "/" gives an empty name. Joining the
    // two parts restores the base exactly.
    const auto slash = base.rfind('/');
    if (slash == std::string::npos) return {"", base};
    return {base.substr(0, slash + 1), base.substr(slash + 1)};
}

void append_field(std::string& out, const std::string& field) {
    if (field.empty()) return;
    // The separator goes in only between fields, so an empty base name does not leave a leading
    // "_".
    if (!out.empty() && out.back() != '/') out += '_';
    out += field;
}

// A single known date stands alone without the dash; two unknown dates give "", which append_field
// skips.
std::string date_span(const DateArg& start, const DateArg& end) {
    const std::string s = date_compact(start), e = date_compact(end);
    if (!s.empty() && !e.empty()) return s + "-" + e;
    return s.empty() ? e : s;
}

}  // namespace

// ---------------------------------------------------------------------------
// File names

std::string construct_map_filename(const construct_map_filename_args& a) {
    auto [folder, name] = split_base(a.output_base);
    std::string out = name;
    append_field(out, safe_name_component(a.model));
    append_field(out, safe_name_component(a.obs_type.value_or("")));
    append_field(out, safe_name_component(a.region));
    append_field(out, safe_name_component(a.variable));
    append_field(out, date_span(a.start_date, a.end_date));
    append_field(out, safe_name_component(a.time_avg));
    append_field(out, safe_name_component(a.plot_type));
    // The experiments are joined first and then appended as one field. Skipping empty names inside
    // the loop avoids a dangling "_vs_": {"a", "", "b"} gives "a_vs_b".
    std::string exps;
    for (const auto& e : a.experiments) {
        const std::string f = safe_name_component(e);
        if (f.empty()) continue;
        exps += exps.empty() ? f : "_vs_" + f;
    }
    append_field(out, exps);
    if (a.use_log_scale) append_field(out, "log");
    if (a.use_normalized_scale) append_field(out, "norm");
    return folder + out;
}

std::string get_plot_file_base(const get_plot_file_base_args& a, std::string_view kind) {
    if (a.output_base.empty()) return "";
    auto [folder, name] = split_base(a.output_base);
    std::string exp = a.exp_name;
    // An explicit exp_name wins; otherwise the first listed experiment alone names the file,
    // unlike construct_map_filename, which joins them all.
    if (exp.empty() && a.experiments && !a.experiments->empty()) exp = a.experiments->front();
    std::string out = safe_name_component(name);
    append_field(out, safe_name_component(exp));
    append_field(out, std::string(kind));
    append_field(out, safe_name_component(a.variable));
    append_field(out, safe_name_component(a.region));
    append_field(out, safe_name_component(a.time_avg));
    append_field(out, date_span(a.start_date, a.end_date));
    return folder + out;
}

// The folder is made once, before any format is written. Formats are saved in order, so an error
// on a later one leaves the earlier files on disk.
void _save_plot_file(plot::Figure& fig, const std::string& base, const std::string& /*suffix*/,
                     const std::vector<std::string>& save_plot_formats, bool publication_style, const Value* config,
                     const std::string& label) {
    const fs::path parent = fs::path(base).parent_path();
    // A base without a folder has an empty parent path, for which there is nothing to create.
    if (!parent.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, so the caller sees a
        // FileNotFoundError naming the folder. A folder that already exists is not an error.
        fs::create_directories(parent, ec);
        if (ec) throw FileNotFoundError(fmt::format("Cannot create folder {}: {}", parent.string(), ec.message()));
    }
    for (const auto& fmt_name : save_plot_formats) {
        const std::string path = base + (publication_style ? "_pub." : ".") + fmt_name;
        plot::save_args sa{.format = fmt_name, .bbox_tight = true};
        // When the style gives no resolution for this format, the default in save_args stays in
        // force.
        if (auto dpi = style::get_plot_dpi(config, fmt_name)) sa.dpi = static_cast<double>(*dpi);
        fig.save(path, sa);
        log::info("Saved {}: {}", label, path);
    }
}

// ---------------------------------------------------------------------------
// Display texts

namespace {
// Empty items are kept here, so "a, ,b" gives {"a", "", "b"}; the caller drops them. A value that
// is neither an array nor a string gives an empty list.
std::vector<std::string> list_or_csv(const Value& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const auto& x : v) out.push_back(x.is_string() ? py_strip(x.get<std::string>()) : py_str(x));
    } else if (v.is_string()) {
        for (const auto& part : py_split(v.get<std::string>(), ",")) out.push_back(py_strip(part));
    }
    return out;
}
}  // namespace

std::string _get_experiment_label(const std::string& exp, const Value* config) {
    if (!config || !config->is_object()) return exp;
    std::vector<std::string> exps = list_or_csv(get(*config, "experiments"));
    std::vector<std::string> labels;
    for (auto& l : list_or_csv(get(*config, "exp_labels")))
        if (!l.empty()) labels.push_back(std::move(l));
    // Both lists lose their empty items before pairing, so positions count only real entries:
    // experiments "a,,b" with labels "A,B" pair b with B.
    std::erase_if(exps, [](const std::string& e) { return e.empty(); });
    // The shorter list ends the search, so experiments beyond the last label keep their own names.
    // With a repeated experiment the first position wins.
    for (std::size_t i = 0; i < exps.size() && i < labels.size(); ++i)
        if (exps[i] == exp) return labels[i];
    return exp;
}

std::string format_variable_name(const std::string& variable) {
    // Particulate matter: "PM2.5", "PM10", "PM1".
    if (variable.size() > 2 && variable.compare(0, 2, "PM") == 0) {
        const std::string rest = variable.substr(2);
        // The dot in "PM2.5" would fail the formula test below, hence this separate case. A
        // leading or trailing dot is refused, and a name refused here still goes on to the formula
        // test.
        const bool numeric = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || c == '.';
                             }) && rest.front() != '.' && rest.back() != '.';
        if (numeric) return "PM$_{" + rest + "}$";
    }
    // A chemical formula (element symbols with counts): digits become subscripts.
    bool formula = !variable.empty(), has_digit = false;
    // Each pass consumes one capital, an optional small letter and any digits after it: "NO2"
    // reads as N, then O2. Only this pattern is checked, not whether the symbol is a real element.
    // A name such as "temp2" fails at its first letter.
    for (std::size_t i = 0; i < variable.size() && formula;) {
        if (variable[i] < 'A' || variable[i] > 'Z') {
            formula = false;
            break;
        }
        ++i;
        if (i < variable.size() && variable[i] >= 'a' && variable[i] <= 'z') ++i;
        while (i < variable.size() && variable[i] >= '0' && variable[i] <= '9') {
            has_digit = true;
            ++i;
        }
    }
    // "CO" fits the pattern but has nothing to lower, so it comes back unchanged, as does any name
    // that does not fit.
    if (!formula || !has_digit) return variable;
    std::string out;
    for (std::size_t i = 0; i < variable.size();) {
        if (variable[i] >= '0' && variable[i] <= '9') {
            std::size_t j = i;
            while (j < variable.size() && variable[j] >= '0' && variable[j] <= '9') ++j;
            const std::string digits = variable.substr(i, j - i);
            // Without braces, math text would lower only the first of several digits; "C10H16"
            // becomes "C$_{10}$H$_{16}$".
            out += digits.size() == 1 ? "$_" + digits + "$" : "$_{" + digits + "}$";
            i = j;
        } else {
            out += variable[i++];
        }
    }
    return out;
}

std::string format_unit_scientific(const std::optional<std::string>& unit) {
    return style::format_unit_scientific(unit);
}

// ---------------------------------------------------------------------------
// Scale factors

namespace {

// Consumes its argument: entries are removed and the rest may be reordered, so callers pass a
// scratch pool. Dropping zeros keeps large empty areas from pulling the percentile down, and using
// the 99th percentile keeps a few extreme values from setting the scale.
double factor_of(std::vector<double>& magnitudes) {
    std::erase_if(magnitudes, [](double v) { return !std::isfinite(v) || v == 0.0; });
    if (magnitudes.empty()) return 1.0;
    const double p99 = data::stats::percentile_inplace(magnitudes, 99.0);
    // Written as a negation so that a NaN percentile also ends here, before log10 is taken.
    if (!(p99 > 0.0) || !std::isfinite(p99)) return 1.0;
    // For p99 = 3e-8, log10 is about -7.52, so k = floor(9.52) = 9 and the scaled value is 30,
    // inside (10, 100]. For p99 = 10, k = 1 gives exactly 100, which still belongs to the range.
    int k = static_cast<int>(std::floor(2.0 - std::log10(p99)));
    // Guard the rounding of log10 near powers of ten.
    while (p99 * std::pow(10.0, k) > 100.0) --k;
    while (p99 * std::pow(10.0, k) <= 10.0) ++k;
    return std::pow(10.0, k);
}

void add_magnitudes(std::vector<double>& out, std::span<const double> values) {
    out.reserve(out.size() + values.size());
    // Absolute values let fields with negative values, such as differences, scale by size. NaN
    // passes through here and is removed later by factor_of.
    for (double v : values) out.push_back(std::fabs(v));
}

}  // namespace

std::optional<double> calculate_unified_scaling_factor_from_experiments(
    const calculate_unified_scaling_factor_from_experiments_args& a) {
    std::vector<double> pool;
    // Records that a source was found, not that it held usable values: a field of only NaN gives
    // 1.0 from factor_of, while no field at all gives none.
    bool any = false;
    if (a.datasets_mod_by_exp) {
        for (const auto& exp : a.experiments) {
            auto it = a.datasets_mod_by_exp->find(exp);
            if (it == a.datasets_mod_by_exp->end() || it->second.empty()) continue;
            const Dataset& ds = it->second.begin()->second;
            const Variable* v = find_field(ds, a.variable);
            if (!v || !v->is_numeric()) continue;
            // All values enter one pool with equal weight, so an experiment with more cells counts
            // for more in the percentile.
            add_magnitudes(pool, v->to_doubles());
            any = true;
        }
    }
    if (a.station_timeseries_obs) {
        const Table& t = *a.station_timeseries_obs;
        // For variable "O3" and experiment "a" the columns are "O3_obs" and "O3_a". Columns the
        // table lacks are skipped, so a partly filled table still contributes.
        std::vector<std::string> cols{a.variable + "_obs"};
        for (const auto& exp : a.experiments) cols.push_back(a.variable + "_" + exp);
        for (const auto& c : cols) {
            if (!t.has_column(c)) continue;
            add_magnitudes(pool, t[c].to_doubles());
            any = true;
        }
    }
    if (!any) {
        if (a.debug) log::debug("No data for a unified scaling factor of {}", a.variable);
        return std::nullopt;
    }
    const double f = factor_of(pool);
    if (a.debug) log::debug("Unified scaling factor for {}: {:.2e}", a.variable, f);
    return f;
}

// Unlike the version for experiments, this returns 1.0 rather than none when there are no arrays
// or no usable values.
double calculate_unified_scaling_factor_from_data(const std::vector<std::span<const double>>& arrays,
                                                  const std::string& variable, bool debug) {
    std::vector<double> pool;
    for (const auto& arr : arrays) add_magnitudes(pool, arr);
    const double f = factor_of(pool);
    if (debug) log::debug("Unified scaling factor for {}: {:.2e}", variable, f);
    return f;
}

double _get_scaling_factor_for_normalization(std::span<const double> values, const std::string& variable,
                                             bool debug) {
    std::vector<double> pool;
    // The magnitudes are copied because factor_of alters the vector it is given.
    add_magnitudes(pool, values);
    const double f = factor_of(pool);
    if (debug) log::debug("Normalisation factor for {}: {:.2e}", variable, f);
    return f;
}

// ---------------------------------------------------------------------------
// Colour-bar ticks and levels

namespace {

// Evenly spaced values lo, lo + step, ..., up to hi (inclusive), computed
// from their index and rounded so that 0.30000000000000004 reads 0.3.
std::vector<double> steps(double lo, double hi, double step) {
    std::vector<double> out;
    // Rounding to the nearest whole number absorbs a quotient such as 4.999999999. This counts
    // intervals, so the result has n + 1 values: 0 to 1 by 0.2 gives n = 5 and six values.
    const auto n = static_cast<long>(std::llround((hi - lo) / step));
    // Dividing by an exact power of ten rounds correctly.
    const double p10 = std::pow(10.0, std::clamp(6.0 - std::floor(std::log10(step)), 0.0, 300.0));
    for (long i = 0; i <= n; ++i) {
        double v = lo + static_cast<double>(i) * step;
        // For step 0.05, p10 is 1e8, so 3 * 0.05 = 0.15000000000000002 becomes 15000000 / 1e8 =
        // 0.15.
        v = std::round(v * p10) / p10;
        if (v == 0.0) v = 0.0;  // no "-0"
        out.push_back(v);
    }
    return out;
}

// The nice step (1, 2, 2.5 or 5 times a power of ten) that puts the number
// of ticks inside lo..hi closest to `target`, a tick short counting twice
// as much as one too many, the larger step on a tie; a step whose bounds
// widened to its multiples would hold more than `target` + 2 ticks is not
// taken. The ticks inside the values' own range are the ones a colour bar
// over that range shows (rounding the step up alone can leave two of them);
// a bar over the widened bounds shows them all.
double nice_step(double lo, double hi, int target) {
    // Needs lo < hi and a positive target, since the logarithm of raw is taken next. The caller
    // ensures both.
    const double raw = (hi - lo) / target;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double best = 0;
    long best_miss = 0;
    // raw lies between mag and 10 * mag, so the candidates reach past it on both sides. For 0..97
    // and target 5, raw is 19.4 and mag is 10: steps 5 and 10 hold too many ticks, 20 puts exactly
    // five inside and wins, and 25 has four, a miss of 2. The rising order matters for the tie
    // rule below.
    for (double m : {0.5, 1.0, 2.0, 2.5, 5.0, 10.0, 20.0}) {
        const double step = m * mag;
        // Counts the multiples of step within lo..hi. The 1e-9 allowance keeps a bound that is a
        // multiple apart from rounding, such as 0.3 / 0.1 = 2.9999999999999996.
        const long inside =
            static_cast<long>(std::floor(hi / step + 1e-9)) - static_cast<long>(std::ceil(lo / step - 1e-9)) + 1;
        const long widened =
            static_cast<long>(std::ceil(hi / step - 1e-9)) - static_cast<long>(std::floor(lo / step + 1e-9)) + 1;
        // The largest candidate is exempt from the limit, so at least one step is taken and the
        // result cannot stay 0.
        if (widened > target + 2 && m < 20.0) continue;
        const long miss = inside < target ? 2 * (target - inside) : inside - target;
        // "<=" together with the rising candidates makes the larger step win a tie.
        if (best == 0 || miss <= best_miss) {
            best = step;
            best_miss = miss;
        }
    }
    return best;
}

}  // namespace

NormalizedScaleTicks _get_normalized_scale_ticks_and_contours() {
    return NormalizedScaleTicks{.major = steps(0, 100, 20), .levels = steps(0, 100, 5), .minor = steps(0, 100, 10),
                                .vmin = 0.0, .vmax = 100.0};
}

ColorbarTicks _calculate_colorbar_ticks_and_levels(const _calculate_colorbar_ticks_and_levels_args& a) {
    double lo = a.vmin, hi = a.vmax;
    // With no finite bound the range is 0..1. With one, both bounds take its value and the
    // widening below opens a range around it. This must precede the comparisons, which NaN would
    // make false.
    if (!std::isfinite(lo) && !std::isfinite(hi)) {
        lo = 0.0;
        hi = 1.0;
    } else if (!std::isfinite(lo)) {
        lo = hi;
    } else if (!std::isfinite(hi)) {
        hi = lo;
    }
    if (lo > hi) std::swap(lo, hi);
    if (hi - lo <= std::max(std::fabs(lo), std::fabs(hi)) * 1e-12) {
        // One value: widen around it.
        const double half = lo == 0.0 ? 1.0 : std::fabs(lo) * 0.1;
        lo -= half;
        hi += half;
    }
    // A target of zero or less would break the division in nice_step.
    const int target = std::max(a.target_num_ticks, 2);
    const double step = nice_step(lo, hi, target);
    // Moves the bounds outward to multiples of the step: 0..97 with step 20 becomes 0..100. The
    // allowance stops a bound already on a multiple from being pushed out by a whole extra step.
    double vlo = std::floor(lo / step + 1e-9) * step;
    double vhi = std::ceil(hi / step - 1e-9) * step;
    if (vhi <= vlo) vhi = vlo + step;
    ColorbarTicks out;
    out.major = steps(vlo, vhi, step);
    // Levels divide the same step from the same start, so each major tick falls on a level edge:
    // step 20 gives levels every 5, or every 2.5 in publication mode.
    out.levels = steps(vlo, vhi, step / (a.publication_mode ? 8.0 : 4.0));
    if (a.show_minor_ticks) out.minor = steps(vlo, vhi, step / 2.0);
    // Taken from the rounded ticks rather than vlo and vhi, so the range ends exactly on the first
    // and last tick.
    out.vmin_adj = out.major.front();
    out.vmax_adj = out.major.back();
    return out;
}

namespace {
std::string superscript(int k) {
    // Each superscript takes several bytes in UTF-8, so the table holds strings, not chars; -12
    // gives "⁻¹²".
    static const char* digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    std::string out = k < 0 ? "⁻" : "";
    for (char c : std::to_string(std::abs(k))) out += digits[c - '0'];
    return out;
}
}  // namespace

void _format_colorbar_label_and_ticks(const _format_colorbar_label_and_ticks_args& a) {
    std::string label = format_variable_name(a.variable);
    if (!a.unit_label.empty()) label += " [" + a.unit_label + "]";
    if (a.scale_factor_for_label && std::isfinite(*a.scale_factor_for_label) && *a.scale_factor_for_label > 0 &&
        *a.scale_factor_for_label != 1.0) {
        // The sign is reversed because the plotted values were multiplied by the factor: with 1e9,
        // a value of 3e-8 is drawn as 30 and the label reads "(×10⁻⁹)". Rounding absorbs a
        // logarithm that falls just beside a whole number.
        const int k = static_cast<int>(std::lround(-std::log10(*a.scale_factor_for_label)));
        label += " (×10" + superscript(k) + ")";
    }
    a.cbar.set_label(label);
    if (!a.tick_positions_temp.empty()) {
        // shortest text of each (already rounded) tick: "2.5", "20", "1e-07"
        std::vector<std::string> labels;
        for (double t : a.tick_positions_temp) {
            std::string s = fmt::format("{:g}", t);
            // Only a leading hyphen becomes a true minus sign; the one in an exponent such as
            // "1e-07" stays.
            if (s.rfind('-', 0) == 0) s = "\u2212" + s.substr(1);
            labels.push_back(s);
        }
        a.cbar.set_ticks(a.tick_positions_temp, labels);
    }
    // Absent minor positions leave the colour bar's minor ticks untouched, just as an empty major
    // list skips set_ticks above.
    if (a.minor_tick_positions) a.cbar.set_minor_ticks(*a.minor_tick_positions);
    if (a.debug)
        log::debug("Colour bar: {} ({} ticks, range {} .. {})", label, a.tick_positions_temp.size(), py_str(a.vmin),
                   py_str(a.vmax));
}

// ---------------------------------------------------------------------------
// The field of a variable in a model dataset: the variable itself, else the
// model name of a variable string, else the user name, else the only data
// variable with more than one dimension.
const Variable* find_field(const Dataset& ds, const std::string& variable) {
    // An exact name wins before any parsing. The returned pointer refers into the dataset, so it
    // must not outlive it.
    if (!variable.empty() && ds.has_data_var(variable)) return &ds[variable];
    if (!variable.empty()) {
        try {
            // Text that cannot be parsed as a variable string is not an error here; the search
            // goes on to the last resort below.
            const Value spec = style::parse_variable_spec_extended(variable);
            for (const char* key : {"model_var", "user_var", "obs_var"}) {
                const Value v = get(spec, key);
                if (v.is_string() && ds.has_data_var(v.get<std::string>())) return &ds[v.get<std::string>()];
            }
        } catch (const std::exception&) {
        }
    }
    const Variable* only = nullptr;
    int count = 0;
    for (const auto& name : ds.data_var_names()) {
        const Variable& v = ds[name];
        // One-dimensional and non-numeric variables do not count as candidates. Two or more
        // candidates give null, so an ambiguous dataset is never resolved by picking one.
        if (v.ndim() >= 2 && v.is_numeric()) {
            only = &v;
            ++count;
        }
    }
    return count == 1 ? only : nullptr;
}

}  // namespace zem::map_plots
