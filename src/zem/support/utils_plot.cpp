// Line styles and date axes of the series charts.
#include <map>
#include <mutex>

#include "zem/base/text.hpp"
#include "zem/plot/figure.hpp"
#include "zem/support/utils.hpp"

namespace zem::utils {

namespace {

constexpr const char* kLineColors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                       "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
constexpr std::size_t kLineColorCount = std::size(kLineColors);
constexpr const char* kLineStyles[] = {"-", "--", ":"};

// The mutex guards `slots`. Entries are never removed singly, so the map's size is always the next
// free slot.
struct LineStyleRegistry {
    std::mutex mutex;
    std::map<std::string, std::size_t, std::less<>> slots;  // key -> order of first sight
};

LineStyleRegistry& line_style_registry() {
    static LineStyleRegistry registry;
    return registry;
}

// Case does not matter, and the length test keeps a bare "_obs" from counting as an observation.
bool is_observation_key(const std::string& key) {
    const std::string k = py_lower(key);
    return k == "obs" || (k.size() > 4 && k.ends_with("_obs"));
}

}  // namespace

// Observation keys return before the registry is touched, so they use up no slot and do not shift
// the models' colours.
Value get_line_style(const std::string& key) {
    if (is_observation_key(key)) {
        return Value{{"color", "#000000"}, {"linestyle", "-"}, {"linewidth", 2.0}};
    }
    std::size_t slot;
    {
        auto& reg = line_style_registry();
        std::lock_guard lock(reg.mutex);
        // The size is read before the insertion, so new keys get 0, 1, 2 and so on; a known key
        // keeps its slot.
        slot = reg.slots.try_emplace(key, reg.slots.size()).first->second;
    }
    // Colours run through first, then the line style changes: slot 12 is the third colour, dashed.
    // Slot 30 looks like slot 0 again.
    return Value{{"color", kLineColors[slot % kLineColorCount]},
                 {"linestyle", kLineStyles[(slot / kLineColorCount) % std::size(kLineStyles)]},
                 {"linewidth", 1.5}};
}

void apply_time_axis_format(plot::Axes& ax, std::span<const std::optional<Timestamp>> times,
                            const Value& force_full_year) {
    ax.tick_params({.axis = "x", .rotation = 45.0, .ha = "right"});
    std::optional<Timestamp> earliest;
    std::size_t valid = 0;
    for (const auto& t : times) {
        if (!t) continue;
        ++valid;
        if (!earliest || *t < *earliest) earliest = t;
    }
    // The tick format above applies regardless; the limits need two valid times and span the
    // earliest one's calendar year.
    if (valid < 2 || !truthy(force_full_year)) return;
    const int year = split_timestamp(*earliest).year;
    const auto first = make_timestamp(year, 1, 1);
    const auto last = make_timestamp(year, 12, 31, 23, 59, 59);
    if (first && last) ax.set_xlim(*first, *last);
}

void apply_time_axis_format(plot::Axes& ax, std::span<const Value> times, const Value& force_full_year) {
    const auto parsed = normalize_time_index(times);
    // The explicit span type selects the overload for parsed times.
    apply_time_axis_format(ax, std::span<const std::optional<Timestamp>>(parsed), force_full_year);
}

namespace testing {
void reset_line_styles() {
    auto& reg = line_style_registry();
    std::lock_guard lock(reg.mutex);
    reg.slots.clear();
}
}  // namespace testing

}  // namespace zem::utils
