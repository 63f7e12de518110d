// Shared pieces of zem::stations: station maps, the one-time warning flags
// and the testing hooks.
#include "zem/stations/stations.hpp"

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
    log::testing::forget_warnings_once();
}
void set_callees(Callees c) { detail::callees() = std::move(c); }
void reset_callees() { detail::callees() = Callees{}; }
}  // namespace testing

}  // namespace zem::stations
