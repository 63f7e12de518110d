/*
 * Draws Taylor diagrams that compare model experiments with observations, using a polar half disc
 * where the angle is the arc cosine of the correlation and the radius is the standard deviation.
 * plot_taylor_experiments checks its arguments, cuts the collocated table to the region, pairs
 * each experiment's column with the observation column, and hands the resulting statistics to
 * _create_taylor_diagram, which draws and saves the figure. Model values on that path come from
 * columns of the table, so the observations and experiments share the same rows.
 * _extract_experiment_data and _extract_observation_data are not part of that path; they return
 * plain value vectors from a dataset or a table under the same kind of region bounds.
 */
#include "zem/taylor_charts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/chart_data.hpp"
#include "zem/data/stats.hpp"
#include "zem/map_plots.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/style.hpp"

namespace zem::taylor_charts {

namespace {

constexpr double kPi = std::numbers::pi;

// Correlations of the rays; the heavier ones; the angular grid; the angle labels.
constexpr std::array<double, 12> kCorrelations = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99};
constexpr std::array<double, 8> kLabelCorrelations = {0.0, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.99};
// Holds the same twelve values as kAllLabelCorrelations in reverse order. The first list places
// the grid lines and the second the numbers at their ends, so a value changed in one list must be
// changed in the other too.
constexpr std::array<double, 12> kThetaTicksCorr = {1.0, 0.9, 0.8, 0.7, 0.5, 0.3, 0.0, -0.3, -0.5, -0.7, -0.9, -1.0};
constexpr std::array<double, 12> kAllLabelCorrelations = {-1.0, -0.9, -0.7, -0.5, -0.3, 0.0,
                                                          0.3,  0.5,  0.7,  0.8,  0.9,  1.0};
// Where along its valid points each arc of equal centred RMS difference is labelled.
constexpr std::array<double, 4> kLabelPositions = {0.15, 0.35, 0.55, 0.75};

struct MarkerStyle {
    const char* color;
    const char* marker;
};
// Taken by experiment index modulo the size, so a ninth experiment gets the red circle of the
// first again.
constexpr std::array<MarkerStyle, 8> kMarkerCycle = {{{"#e41a1c", "o"},
                                                      {"#377eb8", "s"},
                                                      {"#4daf4a", "^"},
                                                      {"#984ea3", "v"},
                                                      {"#ff7f00", "D"},
                                                      {"#ffff33", "p"},
                                                      {"#a65628", "*"},
                                                      {"#f781bf", "h"}}};

// An empty object counts as no configuration, just as a value that is not an object does.
bool config_nonempty(const Value& config) { return config.is_object() && !config.empty(); }

// A missing key and a null both give def, but an empty text that is present is returned as it is.
// Callers that want a fallback for empty text have to test the result themselves. Numbers and
// other non-text values are converted with py_str.
std::string config_text(const Value& config, std::string_view key, const std::string& def = "") {
    if (!config.is_object()) return def;
    auto it = config.find(std::string(key));
    if (it == config.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>();
    return py_str(*it);
}

// The setting is one comma-separated text: "png, pdf," gives {"png", "pdf"}, because pieces are
// stripped and empty ones dropped. A text with nothing but commas or spaces gives an empty list,
// and then the diagram is drawn without being written to disk. A value that is not text raises
// TypeError.
std::vector<std::string> split_formats(const Value& config) {
    Value raw = get(config, "save_plot_format", "png");
    if (!raw.is_string())
        throw TypeError(fmt::format("save_plot_format must be a text, got {}", value_type_name(raw)));
    std::vector<std::string> out;
    for (const auto& piece : py_split(raw.get<std::string>(), ",")) {
        std::string f = py_strip(piece);
        if (!f.empty()) out.push_back(std::move(f));
    }
    return out;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::size_t count_nan(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }));
}

bool blank(const std::string& s) { return py_strip(s).empty(); }

// The region box: latitudes as given, negative longitude bounds moved to
// 0..360 when the longitudes they are compared with are on 0..360, a box
// whose western bound lies east of its eastern one wrapping through 0/360.
struct RegionBox {
    double lat_min, lat_max, lon_min, lon_max;
    // With bounds -10..40 moved to 350..40 the western bound is the larger, so a longitude matches
    // on either side of 0: 355 and 20 are inside, 180 is not. Both ends are inclusive. The negated
    // latitude test also rejects NaN, for which every comparison is false, and a NaN longitude
    // fails the comparisons below in the same way.
    bool contains(double lat, double lon) const {
        if (!(lat >= lat_min && lat <= lat_max)) return false;
        if (lon_min > lon_max) return lon >= lon_min || lon <= lon_max;
        return lon >= lon_min && lon <= lon_max;
    }
};

// Checks the length and nothing else, so that b[0] to b[3] can be indexed afterwards; the order
// within the pairs is not examined. In plot_taylor_experiments the ValueError reaches the caller,
// while the two extraction functions catch it and return nullopt.
std::vector<double> unpack_bounds(const std::vector<double>& bounds) {
    if (bounds.size() != 4)
        throw ValueError(fmt::format(
            "region_bounds must hold 4 values (lat_min, lat_max, lon_min, lon_max), got {}", bounds.size()));
    return bounds;
}

// Must be asked before box_0_360 is applied. Bounds of -180..180 would become 180..180 there, a
// box holding a single meridian, whereas here their span of 360 marks them as global and the
// filter is skipped. The thresholds leave some slack, so -85..85 by -170..170 also counts as
// global.
bool is_global(const std::vector<double>& b) { return b[1] - b[0] >= 170 && b[3] - b[2] >= 340; }

// Each negative bound is shifted on its own: -10..40 becomes 350..40, which contains() reads as
// wrapping, and -30..-10 becomes 330..350, which does not wrap.
RegionBox box_0_360(const std::vector<double>& b) {
    return {b[0], b[1], b[2] < 0 ? b[2] + 360 : b[2], b[3] < 0 ? b[3] + 360 : b[3]};
}

// A bare file name has an empty parent path, and there is no folder to create for it. Folders that
// already exist are left as they are.
void make_parent_folder(const std::string& base) {
    const auto parent = std::filesystem::path(base).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

// The title cannot be built without both dates, so a missing one raises TypeError. date_arg below
// accepts the same missing date for the file name and passes it on as an empty alternative.
std::string format_date(const std::optional<Timestamp>& t) {
    if (!t) throw TypeError("the diagram title needs a start and an end date");
    return format_timestamp(*t, "%Y-%m-%d");
}

map_plots::DateArg date_arg(const std::optional<Timestamp>& t) {
    if (!t) return std::monostate{};
    return *t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

std::optional<TaylorStats> _calculate_taylor_statistics(const std::vector<double>& ref_data,
                                                        const std::vector<double>& exp_data,
                                                        const std::string& exp_name, bool debug) {
    try {
        if (ref_data.size() != exp_data.size()) {
            log::error("CRITICAL ERROR: Data arrays have different lengths: ref={}, exp={}", ref_data.size(),
                       exp_data.size());
            throw ValueError(fmt::format("Data length mismatch in collocation mode: ref={}, exp={}", ref_data.size(),
                                         exp_data.size()));
        }
        const double std_ref = data::stats::std_pop(ref_data);
        const double std_exp = data::stats::std_pop(exp_data);
        const double mean_ref = data::stats::mean(ref_data);
        const double mean_exp = data::stats::mean(exp_data);
        // A correlation needs at least two pairs. With one pair it is NaN, yet the statistics are
        // still returned; the drawing code later leaves out the marker for such an entry.
        const double correlation =
            ref_data.size() >= 2 ? data::stats::pearson_r(ref_data, exp_data) : std::numeric_limits<double>::quiet_NaN();
        // Each series is centred on its own mean first, so a constant offset counts in the bias
        // and not in the RMS difference. For ref {1, 2, 3} and exp {2, 4, 6} the means are 2 and
        // 4, the differences are -1, 0 and 1, and crmse is sqrt(2/3), about 0.816, with a bias of
        // 2.
        double sq = 0;
        for (std::size_t i = 0; i < ref_data.size(); ++i) {
            const double d = (exp_data[i] - mean_exp) - (ref_data[i] - mean_ref);
            sq += d * d;
        }
        const double crmse = std::sqrt(sq / static_cast<double>(ref_data.size()));
        const double bias = mean_exp - mean_ref;
        // std_ref is not stored here but only logged. The radius of the reference in the diagram
        // comes from the caller, which computes it over the observations as a whole and not per
        // experiment.
        TaylorStats s{.std = std_exp,
                      .correlation = correlation,
                      .crmse = crmse,
                      .bias = bias,
                      .n_points = static_cast<std::int64_t>(ref_data.size())};
        log::info(
            "[{}] Taylor statistics: N={}, Corr={:.4f}, R2={:.4f}, STD_ref={:.4f}, STD_exp={:.4f}, Bias={:.4f}, "
            "CRMSE={:.4f}",
            exp_name, s.n_points, correlation, correlation * correlation, std_ref, std_exp, bias, crmse);
        return s;
    } catch (const std::exception& e) {
        log::error("Error calculating Taylor statistics for {}: {}", exp_name, e.what());
        if (debug) log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Drawing

std::vector<double> _radial_ticks(double plot_max_std) {
    if (!(plot_max_std > 0) || !std::isfinite(plot_max_std)) return {};
    double step = plot_max_std / 5;
    if (step >= 1) step = std::ceil(step);
    else if (step >= 0.1) step = std::ceil(step * 10) / 10;
    else step = std::ceil(step * 100) / 100;
    std::vector<double> ticks;
    // The limit lies half a step past the edge, so the last tick can fall slightly outside the
    // radius: with 2.8 and a step of 0.6 the bound is 3.1, which admits 3.0. Multiplying k by the
    // step avoids the rounding error that repeated addition would build up.
    for (int k = 1; k * step < plot_max_std + step / 2; ++k) ticks.push_back(k * step);
    return ticks;
}

// The points at distance level from the reference point (angle 0, radius ref_std) follow from the
// law of cosines: s^2 - 2*ref_std*s*cos(theta) + ref_std^2 = level^2, solved for s at evenly
// spaced angles from 0 to pi. The result has one entry per angle, and NaN marks an angle without a
// usable radius, so an index still identifies its angle. n_angles must be at least 2, since the
// spacing divides by n_angles - 1.
std::vector<double> _crmse_arc(double ref_std, double level, double plot_max_std, std::size_t n_angles) {
    std::vector<double> out(n_angles, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n_angles; ++i) {
        const double theta = kPi * static_cast<double>(i) / static_cast<double>(n_angles - 1);
        const double b = -2 * ref_std * std::cos(theta);
        const double c = ref_std * ref_std - level * level;
        const double d = b * b - 4 * c;
        // A negative discriminant means that the ray at this angle misses the circle. That happens
        // when level is smaller than ref_std and the ray points too far away from the reference
        // point.
        if (d < 0) continue;
        // The larger root is taken, so an angle yields at most one radius. With ref_std 1, level
        // 0.3 and theta 0, b is -2, c is 0.91 and d is 0.36, giving 1.3. With level 0.8 the same
        // angle gives 1.8, which is dropped when the disc ends at 1.4.
        const double s = (-b + std::sqrt(d)) / 2;
        if (s >= 0 && s <= plot_max_std) out[i] = s;
    }
    return out;
}

// Works from the back of the picture to the front: rays, reference arc, difference arcs, markers,
// frame and texts, with zorder settling overlaps. Files are written last, so an exception raised
// earlier, for example by a missing date in the title, leaves neither a new folder nor a file
// behind.
void _create_taylor_diagram(const _create_taylor_diagram_args& args) {
    const bool pub = args.publication_style;
    const double ref_std = args.ref_std;

    plot::Figure fig(plot::figure_args{.figsize = std::array<double, 2>{8, 8}});
    if (pub) {
        plot::update_style(Value{{"font.family", "serif"},
                                 {"font.size", 12},
                                 {"axes.labelsize", 14},
                                 {"axes.titlesize", 16},
                                 {"xtick.labelsize", 12},
                                 {"ytick.labelsize", 12},
                                 {"legend.fontsize", 12}});
    }
    plot::Axes& ax = fig.axes(0);
    // Half a circle is enough because acos maps correlations from 1 to -1 onto 0 to 180 degrees,
    // with 0 at 90.
    ax.set_polar(plot::polar_args{.thetamin = 0, .thetamax = 180});

    // The scale covers the reference and the experiments alike. Values that are not finite are
    // passed over, since a single infinity would make the whole diagram unscaled. With a reference
    // of 1.0 and experiments at 0.8 and 2.0 the largest is 2.0 and the disc ends at 2.8, leaving
    // room outside the outermost marker.
    double max_std = std::isfinite(ref_std) ? ref_std : 0.0;
    for (const auto& s : args.taylor_stats)
        if (std::isfinite(s.std)) max_std = std::max(max_std, s.std);
    const double plot_max_std = 1.4 * max_std;
    // Without any spread there is no radius scale: the frame is drawn on a
    // unit radius, without radial ticks and arcs.
    const bool scaled = plot_max_std > 0 && std::isfinite(plot_max_std);
    if (!scaled)
        log::warning("Taylor diagram: every standard deviation is 0 or not finite; drawn without radial ticks and "
                     "arcs");
    const double outer = scaled ? plot_max_std : 1.0;

    // Correlation rays.
    for (double c : kCorrelations) {
        const double theta = std::acos(c);
        // Exact comparison of doubles works here because both arrays spell the values with the
        // same literals. A computed entry such as 3 * 0.1 would not be found, and its ray would be
        // drawn thin.
        const bool strong = std::find(kLabelCorrelations.begin(), kLabelCorrelations.end(), c) != kLabelCorrelations.end();
        const std::vector<double> th = {theta, theta}, r = {0.0, outer};
        ax.plot(th, r,
                plot::line_args{.color = "black",
                                .linewidth = strong ? 0.7 : 0.4,
                                .linestyle = "-",
                                .alpha = strong ? 0.4 : 0.25});
    }

    // Reference arc.
    if (scaled) {
        std::vector<double> th(100), r(100, ref_std);
        // The divisor is 99 for 100 points, so that the last one lands on pi and the arc closes
        // the half disc.
        for (int i = 0; i < 100; ++i) th[i] = kPi * i / 99.0;
        ax.plot(th, r,
                plot::line_args{.color = "#FF6B35",
                                .linewidth = 3.0,
                                .linestyle = "-",
                                .alpha = 0.8,
                                .label = fmt::format("OBS STD={:.3f}", ref_std),
                                .zorder = 12});

        // Arcs of equal centred RMS difference.
        constexpr std::size_t kAngles = 200;
        for (std::size_t i = 0; i < 4; ++i) {
            // The four levels are 0.3, 0.8, 1.3 and 1.8 times the reference deviation, so the arcs
            // keep their proportions whatever the unit of the variable.
            const double level = ref_std * (0.3 + 0.5 * static_cast<double>(i));
            const auto vals = _crmse_arc(ref_std, level, plot_max_std, kAngles);
            std::vector<double> th, r;
            // NaN entries are removed before plotting, and the angle is rebuilt from k with the
            // same formula as in _crmse_arc; the two must stay in step. Joining the remaining
            // points makes no false bridge across a gap, because the radius shrinks as the angle
            // grows and the usable angles therefore form a single run.
            for (std::size_t k = 0; k < kAngles; ++k)
                if (!std::isnan(vals[k])) {
                    th.push_back(kPi * static_cast<double>(k) / static_cast<double>(kAngles - 1));
                    r.push_back(vals[k]);
                }
            if (th.empty()) continue;
            ax.plot(th, r,
                    plot::line_args{.color = "blue", .linewidth = 0.9, .linestyle = "--", .alpha = 0.5, .zorder = 1});
            // Very short arcs stay unlabelled, as the text would cover them. The positions are
            // fractions below 1, so the index stays inside the arc: 0.75 of 80 points gives point
            // 60. Different fractions per level keep the labels from lining up.
            if (th.size() > 10 && i < kLabelPositions.size()) {
                const auto at = static_cast<std::size_t>(kLabelPositions[i] * static_cast<double>(th.size()));
                const std::string text = level < 0.01 ? fmt::format("{:.1e}", level)
                                         : level < 1  ? fmt::format("{:.2f}", level)
                                                      : fmt::format("{:.1f}", level);
                ax.text(th[at], r[at], text,
                        plot::text_args{.ha = "center",
                                        .va = "center",
                                        .fontsize = 9,
                                        .color = "#0066cc",
                                        .alpha = 0.8,
                                        .zorder = 4,
                                        .bbox = plot::box_args{.boxstyle = "round",
                                                               .facecolor = "white",
                                                               .edgecolor = "none",
                                                               .alpha = 0.7,
                                                               .linewidth = 0,
                                                               .pad = 0.3}});
            }
        }
    }

    // Reference point and experiment markers.
    if (std::isfinite(ref_std)) {
        // The reference correlates perfectly with itself, so it sits at angle 0. The distance from
        // this point to a marker is what the dashed arcs measure.
        const std::vector<double> th = {0.0}, r = {ref_std};
        ax.plot(th, r,
                plot::line_args{.linestyle = "none",
                                .marker = "o",
                                .markersize = 14,
                                .markerfacecolor = "white",
                                .markeredgecolor = "black",
                                .markeredgewidth = 1.5,
                                .label = "OBS (Reference)",
                                .zorder = 15});
    }
    for (std::size_t i = 0; i < args.taylor_stats.size(); ++i) {
        const auto& s = args.taylor_stats[i];
        // Without a correlation there is no angle, and without a finite deviation no radius. Since
        // the legend entry comes with the marker, such an experiment is missing from the legend as
        // well and appears only in the log.
        if (std::isnan(s.correlation) || !std::isfinite(s.std)) {
            log::warning("Taylor diagram: {} has no defined correlation (constant values); it gets no marker",
                         s.label);
            continue;
        }
        // Rounding can push a perfect correlation slightly above 1, for which acos returns NaN;
        // the clamp keeps that marker at angle 0.
        const double theta = std::acos(std::clamp(s.correlation, -1.0, 1.0));
        const auto& style = kMarkerCycle[i % kMarkerCycle.size()];
        const std::vector<double> th = {theta}, r = {s.std};
        ax.plot(th, r,
                plot::line_args{.color = style.color,
                                .marker = style.marker,
                                .markersize = 12,
                                .markerfacecolor = style.color,
                                .markeredgecolor = "black",
                                .markeredgewidth = 1.0,
                                .label = s.label,
                                .zorder = 15});
        if (args.debug)
            log::debug("Plotting {}: theta={:.3f}, r={:.3e}, corr={:.3f}", s.label, theta, s.std, s.correlation);
    }

    // Frame.
    ax.set_ylim(0.0, outer);
    ax.grid(true, plot::grid_args{.color = "gray", .linestyle = "--", .linewidth = 0.7, .alpha = 0.5});
    if (scaled) {
        ax.set_yticks(_radial_ticks(plot_max_std));
    } else {
        ax.set_yticks({}, {});
    }
    ax.set_rlabel_position(22.5);
    std::vector<double> degrees;
    for (double c : kThetaTicksCorr) degrees.push_back(std::acos(c) * 180 / kPi);
    // The grid lines get empty labels because the axis would otherwise print degrees. The
    // correlation values are written as separate texts in the loop below.
    ax.set_thetagrids(degrees, std::vector<std::string>(degrees.size(), ""));
    for (double c : kAllLabelCorrelations)
        ax.text(std::acos(c), 1.08 * outer, fmt::format("{:.1f}", c),
                plot::text_args{.ha = "center", .va = "bottom", .fontsize = 11, .color = "#202020"});
    ax.text(kPi / 2, 1.2 * outer, "Correlation Coefficient",
            plot::text_args{.ha = "center", .va = "center", .fontsize = 13, .weight = "bold", .color = "#202020"});
    ax.set_ylabel("Standard Deviation",
                  plot::label_args{.fontsize = 14, .labelpad = 35.0, .weight = "bold", .color = "#202020"});
    if (scaled)
        ax.text(0.62 * kPi, 0.52 * plot_max_std, "Centered RMSE",
                plot::text_args{.ha = "center",
                                .va = "center",
                                .rotation = -35,
                                .fontsize = 11,
                                .style = "italic",
                                .color = "#0066cc",
                                .alpha = 0.7});

    // Title, legend, unit label.
    const std::string var_formatted = map_plots::format_variable_name(args.variable);
    const std::string unit_formatted = args.unit.empty() ? std::string() : map_plots::format_unit_scientific(args.unit);
    const std::string region_label = style::get_readable_region_name(args.region);
    const std::string date_str = format_date(args.start_date) + " to " + format_date(args.end_date);
    // A missing averaging period and an empty one both give plain "average"; "monthly" would give
    // "monthly average".
    const std::string time_label =
        args.time_avg && !args.time_avg->empty() ? *args.time_avg + " average" : std::string("average");
    const std::string plot_type_label = args.use_burden ? "Burden" : "Surface";
    const std::string title =
        region_label + ": " + plot_type_label + " Taylor Diagram\n(" + date_str + ", " + time_label + ")";
    ax.set_title(title, plot::title_args{.fontsize = 16, .pad = 30.0, .weight = "bold", .family = "serif"});
    // The legend sits beside the half disc's upper right corner, past the
    // "1.0" label, where it hides neither markers nor angle labels.
    ax.legend(plot::legend_args{.loc = "upper left",
                                .bbox_to_anchor = std::pair{1.1, 1.0},
                                .fontsize = 11,
                                .framealpha = 0.95,
                                .edgecolor = "gray",
                                .fancybox = true,
                                .shadow = true});
    const std::string var_unit_label =
        unit_formatted.empty() ? var_formatted : var_formatted + " [" + unit_formatted + "]";
    // Below the radius tick labels of the disc's diameter.
    const auto frame = fig.record().axes.at(0).position;
    fig.text(0.5, frame[1] - 0.075, "Standard Deviation     " + var_unit_label,
             plot::text_args{.ha = "center", .va = "bottom", .fontsize = 13, .color = "#202020"});

    // With no formats requested no folder is created either.
    if (!args.save_plot_formats.empty()) make_parent_folder(args.plot_file_base);
    for (const auto& fmt_name : args.save_plot_formats) {
        // The suffix keeps the two styles apart on disk: for the base "a/b" and the format "png"
        // the names are "a/b_pub.png" and "a/b.png".
        const std::string output_file = args.plot_file_base + (pub ? "_pub." : ".") + fmt_name;
        plot::save_args save{.bbox_tight = true};
        // Without a resolution for this format the default in save_args stays in force.
        if (auto dpi = style::get_plot_dpi(args.config, fmt_name)) save.dpi = *dpi;
        fig.save(output_file, save);
        log::info("Saved Taylor diagram: {}", output_file);
    }
}

// ---------------------------------------------------------------------------
// The entry

void plot_taylor_experiments(const plot_taylor_experiments_args& args) {
    const Value& config = args.config;
    const bool debug = args.debug;
    const std::string& variable = args.variable;

    log::info("=== START plot_taylor_experiments ===");
    log::info("Experiments: {}, ref_exp: {}, use_collocation: {}", py_repr(args.experiments),
              args.ref_exp ? *args.ref_exp : std::string("None"), bool_text(args.use_collocation));
    log::info("Variable: {}, region: {}, use_burden: {}", variable, args.region, bool_text(args.use_burden));
    // var_spec serves the unit lookups, while the table's columns are found through variable. The
    // two differ only when the configuration sets var_spec.
    const std::string var_spec = config_nonempty(config) ? config_text(config, "var_spec", variable) : variable;
    log::frame_start(debug, "plot_taylor_experiments");

    if (!args.use_collocation || !args.ref_exp || *args.ref_exp != "OBS") {
        log::warning("Taylor diagrams currently only support collocation mode (use_collocation=True, ref_exp='OBS')");
        return;
    }
    const Table* table = args.station_timeseries_obs;
    // The table may still be null at this point. The check that ends the call for a null table
    // comes further down, so the unit validation has to be guarded here.
    if (table)
        style::validate_collocation_units({.station_data = *table,
                                           .config = &config,
                                           .variable = variable,
                                           .experiments = args.experiments,
                                           .context = "Taylor diagram",
                                           .debug = debug});

    // Empty names are removed before any column name is built from them; "o3_" plus nothing would
    // name no experiment. From here on the cleaned list is used, also for the file name.
    std::vector<std::string> experiments;
    for (const auto& e : args.experiments)
        if (!e.empty()) experiments.push_back(e);
    if (experiments.size() < args.experiments.size())
        log::warning("Filtered out {} invalid experiment values from Taylor plot. Original: {}, Cleaned: {}",
                     args.experiments.size() - experiments.size(), py_repr(args.experiments), py_repr(experiments));
    if (experiments.empty()) {
        log::error("EXIT: No valid experiments provided for Taylor plot");
        return;
    }

    const bool publication_style = config.is_object() && config.contains("publication_style")
                                       ? truthy(config["publication_style"])
                                       : false;
    const std::vector<std::string> save_plot_formats = split_formats(config);

    // The datasets act as a gate here: they must be present and not empty, but their values are
    // not read, since the model data comes from the table's columns.
    if (!args.datasets_mod_by_exp || args.datasets_mod_by_exp->empty()) {
        log::error("EXIT: No model datasets available for Taylor plots");
        return;
    }
    log::info("Filtering collocated data by region bounds");
    if (!table) {
        log::error("EXIT: No observation data available for Taylor plots");
        return;
    }

    // Region filter of the collocated rows.
    Table df_filtered = *table;
    if (args.region_bounds) {
        const auto b = unpack_bounds(*args.region_bounds);
        if (!is_global(b) && table->has_column("lat") && table->has_column("lon")) {
            // The box is moved to 0..360 without looking at the range of the table's lon column,
            // so negative bounds rely on lon being on 0..360.
            const RegionBox box = box_0_360(b);
            const auto lat = (*table)["lat"].to_doubles();
            const auto lon = (*table)["lon"].to_doubles();
            std::vector<bool> keep(lat.size());
            for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = box.contains(lat[i], lon[i]);
            df_filtered = table->filter(keep);
            log::info("Filtered by region: {} rows remain (from {} total)", df_filtered.num_rows(), table->num_rows());
        }
    }

    // Observations.
    log::info("Extracting observation data for Taylor diagram");
    const std::string obs_column_name = variable + "_obs";
    std::string obs_column;
    // The suffixed column wins when both exist: for "o3" that is "o3_obs" before "o3". The bare
    // name is the fallback for tables without the suffix.
    if (df_filtered.has_column(obs_column_name)) obs_column = obs_column_name;
    else if (df_filtered.has_column(variable)) obs_column = variable;
    else {
        log::error("Neither '{}' nor '{}' found in observation data", obs_column_name, variable);
        log::error("Available columns: {}", py_repr(df_filtered.columns()));
        return;
    }
    const std::vector<double> ref_data = df_filtered[obs_column].to_doubles();
    log::info("Extracted {} observation values (including {} NaNs)", ref_data.size(), count_nan(ref_data));
    if (ref_data.empty()) {
        log::error("EXIT: No observation data after region filtering");
        return;
    }

    // Unit: the one the collocation gave the table's values; when that
    // names none, the model crosswalk, "unit_to", the observation crosswalk.
    std::optional<std::string> model_name;
    if (config_nonempty(config)) model_name = get_opt_string(config, "model");
    const std::string obs_type_for_unit =
        config_nonempty(config) ? config_text(config, "obs_type", "ebas") : "ebas";
    std::string unit = chart_data::collocated_unit(
        {.config = config, .var_spec = var_spec, .region = args.region, .obs_type = obs_type_for_unit,
         .model_name = model_name});
    // blank() also treats a text of spaces as no unit, so such a value moves on to the next source
    // instead of ending up in the label. Each later source is consulted only while the unit is
    // still blank, and if all of them fail the axis caption shows the variable without brackets.
    if (blank(unit)) {
        Value mod_mapping = style::get_var_crosswalk(
            {.data_type = std::string("mod"), .variable = var_spec, .region = args.region, .model_name = model_name});
        unit = get_string(mod_mapping, "unit");
    }
    if (blank(unit)) unit = config_nonempty(config) ? config_text(config, "unit_to") : std::string();
    if (blank(unit)) {
        Value obs_mapping =
            style::get_var_crosswalk({.data_type = obs_type_for_unit, .variable = var_spec, .region = args.region});
        unit = get_string(obs_mapping, "unit");
    }
    log::info("Taylor diagram unit: '{}' (from variable spec or config)", unit);

    // Statistics per experiment.
    std::vector<TaylorStats> taylor_stats;
    for (const auto& exp : experiments) {
        log::info("Processing experiment {} for Taylor diagram", exp);
        const std::string model_column = variable + "_" + exp;
        // A missing column costs only this experiment; the others are still drawn.
        if (!df_filtered.has_column(model_column)) {
            log::error("Column '{}' not found in collocated data. Available columns: {}", model_column,
                       py_repr(df_filtered.columns()));
            log::error("This suggests the collocated file doesn't have model data for {}.", exp);
            log::error("Make sure collocation was run with all experiments before plotting!");
            continue;
        }
        const std::vector<double> exp_data_raw = df_filtered[model_column].to_doubles();
        log::info("Extracted {} model values for {} from collocated data (including {} NaNs)", exp_data_raw.size(), exp,
                  count_nan(exp_data_raw));
        if (exp_data_raw.size() != ref_data.size()) {
            log::error("CRITICAL ERROR: Data length mismatch after same-DataFrame extraction! obs={}, model={}",
                       ref_data.size(), exp_data_raw.size());
            continue;
        }
        // NaN rows are dropped pair by pair, because removing them from each series separately
        // would shift the rows against each other. For obs {1, NaN, 3} and model {2, 5, NaN} just
        // the pair (1, 2) remains. The selection is made anew per experiment, so the number of
        // points can differ between markers.
        std::vector<double> obs, mod;
        for (std::size_t i = 0; i < ref_data.size(); ++i)
            if (!std::isnan(ref_data[i]) && !std::isnan(exp_data_raw[i])) {
                obs.push_back(ref_data[i]);
                mod.push_back(exp_data_raw[i]);
            }
        if (mod.empty()) {
            log::error("No valid paired data points for {} (all contain NaN in obs or model)", exp);
            continue;
        }
        log::info("After joint NaN filtering: {} valid paired data points for {}", mod.size(), exp);
        if (debug) log::debug("[{}] Using pre-collocated model data (no unit conversion needed)", exp);
        auto stats = _calculate_taylor_statistics(obs, mod, exp, debug);
        if (!stats) continue;
        stats->label = map_plots::_get_experiment_label(exp, &config);
        if (debug)
            log::debug("[{}] Taylor stats: std={:.3e}, corr={:.3f}, crmse={:.3e}", exp, stats->std, stats->correlation,
                       stats->crmse);
        taylor_stats.push_back(std::move(*stats));
    }
    if (taylor_stats.empty()) {
        log::error("EXIT: No valid experiment data for Taylor diagram");
        return;
    }

    std::string obs_type = config_text(config, "obs_type");
    // An empty obs_type falls back to obs_dataset_type, and the file name may end up with neither.
    // The unit lookup above uses "ebas" instead when the key is absent.
    if (obs_type.empty()) obs_type = config_text(config, "obs_dataset_type");
    // The name is built from the cleaned list of requested experiments, including those that
    // produced no statistics, so missing data does not change where the file goes.
    const std::string plot_file_base = map_plots::construct_map_filename({
        .output_base = args.output_base,
        .model = config_text(config, "model"),
        .region = args.region,
        .station_suffix = config_text(config, "station_suffix"),
        .variable = variable,
        .start_date = date_arg(args.start_date),
        .end_date = date_arg(args.end_date),
        .time_avg = args.time_avg.value_or(""),
        .obs_type = obs_type,
        .experiments = experiments,
        .plot_type = args.use_burden ? "burden_collocation_taylor" : "surface_collocation_taylor",
        .is_diff = false,
        .use_collocation = true,
        .use_log_scale = false,
        .use_normalized_scale = false,
        .config = &config,
    });

    // Taken over all observations in the region that are not NaN, including rows where some
    // experiment has no value. This gives one reference radius for the whole diagram, which can
    // differ from the STD_ref logged for an individual experiment.
    const double ref_std_value = data::stats::nanstd_pop(ref_data);
    log::info("Reference (OBS) standard deviation: {:.4f}", ref_std_value);

    _create_taylor_diagram({.taylor_stats = std::move(taylor_stats),
                            .ref_std = ref_std_value,
                            .variable = variable,
                            .unit = unit,
                            .config = &config,
                            .plot_file_base = plot_file_base,
                            .save_plot_formats = save_plot_formats,
                            .publication_style = publication_style,
                            .use_burden = args.use_burden,
                            .region = args.region,
                            .start_date = args.start_date,
                            .end_date = args.end_date,
                            .time_avg = args.time_avg,
                            .debug = debug});
    log::frame_end(debug, "plot_taylor_experiments");
}

// ---------------------------------------------------------------------------
// Extraction

std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args& args) {
    const std::string& exp_name = args.exp_name;
    const std::string& variable = args.variable;
    try {
        log::info("Extracting data for experiment: {}, variable: {}", exp_name, variable);
        if (!args.datasets_mod_by_exp || !args.datasets_mod_by_exp->contains(exp_name)) {
            log::warning("Experiment {} not found in datasets_mod_by_exp", exp_name);
            return std::nullopt;
        }
        const auto& datasets = args.datasets_mod_by_exp->at(exp_name);
        if (datasets.empty()) {
            log::warning("No datasets found for experiment {}", exp_name);
            return std::nullopt;
        }
        // Where an experiment has several datasets, the first in the container's order is used and
        // the rest are ignored.
        const Dataset& ds = datasets.begin()->second;
        if (!ds.contains(variable)) {
            log::warning("Variable {} not found in dataset for {}", variable, exp_name);
            return std::nullopt;
        }
        Dataset field = ds.subset({variable});
        // Captures field by reference, so it reports the dimensions left after the reductions made
        // so far and not those of the original dataset.
        auto has_dim = [&](const std::string& d) { return field[variable].has_dim(d); };
        // A burden sums the whole column. A surface field takes a single layer, from opposite
        // ends: index 0 along "level" but the last index along "plev". If both dimensions exist,
        // "level" is the one reduced.
        if (args.use_burden) {
            if (has_dim("level")) field = field.sum("level", true, 1);
            else if (has_dim("plev")) field = field.sum("plev", true, 1);
        } else if (has_dim("level")) {
            field = field.isel("level", 0);
        } else if (has_dim("plev")) {
            field = field.isel("plev", -1);
        }
        if (has_dim("time")) field = field.mean("time", true);

        if (args.region_bounds) {
            const auto b = unpack_bounds(*args.region_bounds);
            // Accepts the short name first, then the long one. A scalar coordinate cannot select
            // cells, and one that depends on a dimension already reduced away no longer fits the
            // field, so both are refused. If latitude or longitude finds no match, the region
            // filter is skipped and the full field is used.
            auto coord_name = [&](const char* a, const char* c) -> std::optional<std::string> {
                for (const char* n : {a, c}) {
                    if (!field.has_coord(n) || field[n].ndim() == 0) continue;
                    bool ok = true;
                    for (const auto& d : field[n].dims()) ok = ok && has_dim(d);
                    if (ok) return std::string(n);
                }
                return std::nullopt;
            };
            const auto lat = coord_name("lat", "latitude");
            const auto lon = coord_name("lon", "longitude");
            if (lat && lon && !is_global(b)) {
                const auto lons = field[*lon].to_doubles();
                double lon_lo = std::numeric_limits<double>::infinity(), lon_hi = -lon_lo;
                for (double v : lons)
                    if (!std::isnan(v)) {
                        lon_lo = std::min(lon_lo, v);
                        lon_hi = std::max(lon_hi, v);
                    }
                // Longitudes on 0..360 take the box on 0..360 too.
                RegionBox box{b[0], b[1], b[2], b[3]};
                // The bounds are moved only if the data has no negative longitude and at least one
                // bound is negative. On data from 0 to 359, bounds of -10..40 become 350..40; on
                // data from -180 to 179 they stay as given and match directly.
                if (lon_lo >= 0 && (b[2] < 0 || b[3] < 0)) {
                    box = box_0_360(b);
                    log::info("[{}] Converting lon bounds from [{}, {}] to [{}, {}] (data is 0-360)", exp_name, b[2],
                              b[3], box.lon_min, box.lon_max);
                }
                // Latitude and longitude are tested separately because they may lie along
                // different dimensions, and the two masks are then combined. Passing box.lat_min
                // as the latitude makes that half of contains() succeed for ordered bounds, so the
                // second mask depends on longitude alone and reuses the wrapping rule.
                Mask m = Mask::numbers(field[*lat], [&](double v) { return v >= box.lat_min && v <= box.lat_max; }) &
                         Mask::numbers(field[*lon], [&](double v) { return box.contains(box.lat_min, v); });
                field = field.where(m, true);
            }
        }
        std::vector<double> out;
        // Dropping NaN also removes masked cells that are still in the field. The positions in the
        // result no longer say which cell a value came from, so two experiments cannot be paired
        // by index.
        for (double v : field[variable].to_doubles())
            if (!std::isnan(v)) out.push_back(v);
        log::info("Extracted {} valid data points for {}", out.size(), exp_name);
        return out;
    } catch (const std::exception& e) {
        log::error("Error extracting data for {}: {}", exp_name, e.what());
        log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

// Unlike _extract_experiment_data this keeps NaN values, and it returns nullopt rather than an
// empty vector when no row is left. A column that holds nothing but NaN therefore still counts as
// data. Column choice and region filter follow the same rules as in plot_taylor_experiments.
std::optional<std::vector<double>> _extract_observation_data(const Table* station_timeseries_obs,
                                                             const std::string& variable,
                                                             const std::optional<std::vector<double>>& region_bounds,
                                                             bool debug) {
    try {
        if (!station_timeseries_obs || station_timeseries_obs->num_rows() == 0) {
            log::warning("No observation data available");
            return std::nullopt;
        }
        const Table& df = *station_timeseries_obs;
        const std::string obs_col = variable + "_obs";
        std::string column;
        if (df.has_column(obs_col)) column = obs_col;
        else if (df.has_column(variable)) column = variable;
        else {
            log::error("Neither '{}' nor '{}' found in observation data", obs_col, variable);
            log::error("Available columns: {}", py_repr(df.columns()));
            return std::nullopt;
        }
        const std::vector<double> values = df[column].to_doubles();
        // Starts with every row kept, so missing bounds, global bounds or absent coordinate
        // columns leave the selection complete.
        std::vector<bool> keep(values.size(), true);
        if (region_bounds) {
            const auto b = unpack_bounds(*region_bounds);
            if (!is_global(b) && df.has_column("lat") && df.has_column("lon")) {
                const RegionBox box = box_0_360(b);
                const auto lat = df["lat"].to_doubles();
                const auto lon = df["lon"].to_doubles();
                for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = box.contains(lat[i], lon[i]);
            }
        }
        std::vector<double> out;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (keep[i]) out.push_back(values[i]);
        if (out.empty()) {
            log::warning("No observation values for {}", column);
            return std::nullopt;
        }
        log::info("Extracted {} observation values (including {} NaNs)", out.size(), count_nan(out));
        return out;
    } catch (const std::exception& e) {
        log::error("Error extracting observation data: {}", e.what());
        // The trace is written only in debug mode here, whereas _extract_experiment_data always
        // logs it.
        if (debug) log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

}  // namespace zem::taylor_charts
