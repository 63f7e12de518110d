// Shared pieces of zem::stations: station maps, the one-time warning flags
// and the testing hooks.
#include "zem/stations/stations.hpp"

#include <mutex>
#include <set>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

namespace {
template <class Entries>
auto* find_entry(Entries& values, std::string_view key) {
    for (auto& [name, entry] : values) {
        if (name == key) return &entry;
    }
    return static_cast<decltype(&values.front().second)>(nullptr);
}
}  // namespace

const ValueEntry* StationEntry::find(std::string_view key) const { return find_entry(values, key); }
ValueEntry* StationEntry::find(std::string_view key) { return find_entry(values, key); }

namespace detail {
bool& spatial_flag() {
    static bool shown = false;
    return shown;
}
bool& temporal_flag() {
    static bool shown = false;
    return shown;
}
namespace {
struct WarnedTexts {
    std::mutex mu;
    std::set<std::string> seen;
};
WarnedTexts& warned_texts() {
    static WarnedTexts state;
    return state;
}
}  // namespace
void warn_once(const std::string& message) {
    auto& state = warned_texts();
    {
        std::lock_guard<std::mutex> lock(state.mu);
        if (!state.seen.insert(message).second) return;
    }
    log::warning("{}", message);
}
testing::Callees& callees() {
    static testing::Callees c;
    return c;
}
}  // namespace detail

bool _spatial_interp_warning_shown() { return detail::spatial_flag(); }
bool _temporal_interp_warning_shown() { return detail::temporal_flag(); }

namespace testing {
void reset_flags() {
    detail::spatial_flag() = false;
    detail::temporal_flag() = false;
    auto& warned = detail::warned_texts();
    std::lock_guard<std::mutex> lock(warned.mu);
    warned.seen.clear();
}
void set_callees(Callees c) { detail::callees() = std::move(c); }
void reset_callees() { detail::callees() = Callees{}; }
}  // namespace testing

}  // namespace zem::stations
