// Stations whose observations meet no time of a model's values, and the
// warning that names them.
#include "zem/stations/unmet_times.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/text.hpp"

namespace zem::stations {

namespace {

// The stations named in the warning; the rest are counted.
constexpr std::size_t kNamed = 5;

// Row r's station as a number, stations numbered in order of first row;
// none for a row without one. Text columns are read by their cells'
// numbers, other columns by their text.
class StationNumbers {
public:
    // texts_ points into the id column and is null for a column of another type, so its nullness
    // decides which of the two lookups at() takes. It is initialised from the parameter, not from
    // ids_, and so does not hang on member order.
    explicit StationNumbers(const Column& ids) : ids_(ids), texts_(ids.dtype() == DType::string ? &ids.strings() : nullptr) {
        // One entry per distinct text, kNone until a row with that text is met, so repeated ids
        // cost an array read and no string hashing.
        if (texts_) by_code_.assign(texts_->distinct(), kNone);
    }

    // Numbers are dense and depend only on the rows asked for and their order. Two objects that
    // walk the same column in the same way therefore agree on them, which the single-table search
    // relies on for its second pass.
    std::optional<std::size_t> at(std::size_t r) {
        if (ids_.is_missing(r)) return std::nullopt;
        if (texts_) {
            // A reference, so that a new number is stored in by_code_ itself. Text numbers 2, 0, 2
            // in successive rows give stations 0, 1, 0.
            std::size_t& s = by_code_[texts_->code(r)];
            if (s == kNone) s = add(*(*texts_)[r]);
            return s;
        }
        const std::string id = ids_.text(r);
        const auto it = by_text_.find(id);
        if (it != by_text_.end()) return it->second;
        const std::size_t s = add(id);
        by_text_.emplace(id, s);
        return s;
    }

    const std::string& name(std::size_t s) const { return names_[s]; }
    std::size_t size() const { return names_.size(); }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // The new number is the id's position in names_, which is what lets name() index directly.
    // Callers must check first that the id is new, since a second call would give it a second
    // number.
    std::size_t add(const std::string& id) {
        names_.push_back(id);
        return names_.size() - 1;
    }

    // Held by reference: the column must outlive this object.
    const Column& ids_;
    const Texts* texts_;
    std::vector<std::size_t> by_code_;
    std::unordered_map<std::string, std::size_t> by_text_;
    std::vector<std::string> names_;
};

// A timestamp cell comes back as it is, with a missing one already none. In a column of another
// type the missing check has to come before the text is parsed.
std::optional<Timestamp> time_at(const Column& times, std::size_t r) {
    if (times.dtype() == DType::timestamp) return times.times()[r];
    if (times.is_missing(r)) return std::nullopt;
    return parse_timestamp(times.text(r));
}

// The stations named, each with the least distance from one of its
// observed times to one of its model times, sorted by their ids.
std::vector<UnmetStation> with_offsets(std::vector<std::string> names,
                                       const std::vector<std::vector<std::int64_t>>& obs_times,
                                       std::vector<std::vector<std::int64_t>> mod_times) {
    std::vector<UnmetStation> out;
    out.reserve(names.size());
    // The three lists run in parallel: index k is the same station in each. That is why the result
    // is sorted by id only after this loop.
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::vector<std::int64_t>& m = mod_times[k];
        std::sort(m.begin(), m.end());
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (const std::int64_t t : obs_times[k]) {
            // In the sorted model times the nearest to t is either the first one not before it or
            // the one just ahead of that, so two comparisons are enough. With model times 0 and 60
            // and t = 40, they give 20 and 40, and least becomes 20. The end checks cover a t
            // after the last or not after the first model time.
            const auto it = std::lower_bound(m.begin(), m.end(), t);
            if (it != m.end()) least = std::min(least, *it - t);
            if (it != m.begin()) least = std::min(least, t - *std::prev(it));
        }
        out.push_back({std::move(names[k]), Duration(least)});
    }
    // Ids compare as text, so "10" comes before "9".
    std::sort(out.begin(), out.end(), [](const UnmetStation& a, const UnmetStation& b) { return a.site_id < b.site_id; });
    return out;
}

// Zero takes the plural too: "0 stations", "1 station", "2 stations".
std::string plural(std::int64_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::vector<UnmetStation> stations_meeting_no_model_time(const Table& table, const std::string& obs_column,
                                                         const std::string& model_column) {
    // A table lacking one of the columns gives the same empty list as a table where nothing is
    // unmet.
    if (!table.has_column("site_id") || !table.has_column("time") || !table.has_column(obs_column) ||
        !table.has_column(model_column)) {
        return {};
    }
    const Column& times = table["time"];
    const Column& obs = table[obs_column];
    const Column& mod = table[model_column];
    const std::size_t n = table.num_rows();
    // Per station: has an observed value, a model value, both in one row.
    constexpr std::uint8_t kObs = 1, kMod = 2, kMet = 4;
    StationNumbers stations(table["site_id"]);
    std::vector<std::uint8_t> seen;
    for (std::size_t r = 0; r < n; ++r) {
        // The station is numbered before the time is looked at, so a row without a time still uses
        // up a number. The second pass must number its rows in this same order.
        const auto s = stations.at(r);
        if (!s || times.is_missing(r)) continue;
        // The array grows only for rows that have a time, so it can end shorter than the number of
        // stations; numbers skipped over are filled with 0.
        if (*s >= seen.size()) seen.resize(*s + 1, 0);
        const bool o = !obs.is_missing(r), m = !mod.is_missing(r);
        // Flags add up over a station's rows, but kMet needs both values in the same row. A row
        // with an observation alone (1) and another with a model value alone (2) add up to 3,
        // which is unmet; a single row with both gives 7.
        seen[*s] |= static_cast<std::uint8_t>((o ? kObs : 0) | (m ? kMod : 0) | (o && m ? kMet : 0));
    }
    std::vector<std::size_t> unmet;
    for (std::size_t s = 0; s < seen.size(); ++s) {
        if ((seen[s] & (kObs | kMod)) == (kObs | kMod) && !(seen[s] & kMet)) unmet.push_back(s);
    }
    if (unmet.empty()) return {};
    // Their observed and model times, read again for these stations alone.
    std::vector<std::size_t> slot(stations.size(), unmet.size());
    // Maps a station number to its place in unmet, with unmet.size() marking the others. For unmet
    // stations 1 and 3 out of four, slot is 2, 0, 2, 1.
    for (std::size_t k = 0; k < unmet.size(); ++k) slot[unmet[k]] = k;
    std::vector<std::vector<std::int64_t>> obs_times(unmet.size()), mod_times(unmet.size());
    // A fresh numbering of the same column from row 0, which gives the same numbers as the first
    // pass, so slot can be indexed with them.
    StationNumbers again(table["site_id"]);
    for (std::size_t r = 0; r < n; ++r) {
        const auto s = again.at(r);
        if (!s || slot[*s] == unmet.size()) continue;
        const auto t = time_at(times, r);
        if (!t) continue;
        const std::int64_t ns = t->time_since_epoch().count();
        // A row feeds at most one of the two lists here: had it held both values, its station
        // would have been marked met and have no slot.
        if (!obs.is_missing(r)) obs_times[slot[*s]].push_back(ns);
        if (!mod.is_missing(r)) mod_times[slot[*s]].push_back(ns);
    }
    std::vector<std::string> names;
    for (const std::size_t st : unmet) names.push_back(stations.name(st));
    return with_offsets(std::move(names), obs_times, std::move(mod_times));
}

std::vector<UnmetStation> stations_meeting_no_model_time(const Table& obs, const std::string& obs_column,
                                                         const Table& model, const std::string& model_column,
                                                         const std::string& id_column) {
    // Both tables need the station and time columns before the value columns are looked at;
    // lacking any of them means an empty result, not an error.
    for (const auto* t : {&obs, &model}) {
        if (!t->has_column(id_column) || !t->has_column("time")) return {};
    }
    if (!obs.has_column(obs_column) || !model.has_column(model_column)) return {};
    // The observed (station, time) pairs with a value, sorted.
    StationNumbers stations(obs[id_column]);
    std::vector<std::pair<std::size_t, std::int64_t>> observed;
    {
        const Column& values = obs[obs_column];
        const Column& times = obs["time"];
        for (std::size_t r = 0; r < obs.num_rows(); ++r) {
            // Checked before at(), so that only stations with an observed value get a number.
            // Model rows of other stations then find no match and drop out.
            if (values.is_missing(r)) continue;
            const auto s = stations.at(r);
            const auto t = s ? time_at(times, r) : std::nullopt;
            if (t) observed.emplace_back(*s, t->time_since_epoch().count());
        }
    }
    // Ordered by station, then time. The binary search below requires this order.
    std::sort(observed.begin(), observed.end());
    // The model's rows with a value at those stations: met or not.
    std::unordered_map<std::string, std::size_t> station_of;
    // The way back from id to number. Both tables' ids are matched by their text, so the two id
    // columns need not have the same type.
    for (std::size_t st = 0; st < stations.size(); ++st) station_of.emplace(stations.name(st), st);
    constexpr std::uint8_t kMod = 1, kMet = 2;
    std::vector<std::uint8_t> seen(stations.size(), 0);
    const Column& ids = model[id_column];
    const Column& times = model["time"];
    const Column& values = model[model_column];
    // A text column's stations looked up once per distinct text.
    constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max(), kNoStation = kUnknown - 1;
    const Texts* id_texts = ids.dtype() == DType::string ? &ids.strings() : nullptr;
    std::vector<std::size_t> by_code(id_texts ? id_texts->distinct() : 0, kUnknown);
    // Looks up a model row's station among the observed ones. kUnknown means a text not searched
    // for yet, kNoStation one searched for and not found; without the second, ids that have no
    // observations would be searched for again at each of their rows.
    const auto station_at = [&](std::size_t r) -> std::optional<std::size_t> {
        if (ids.is_missing(r)) return std::nullopt;
        std::size_t* cached = id_texts ? &by_code[id_texts->code(r)] : nullptr;
        if (!cached || *cached == kUnknown) {
            const auto it = station_of.find(ids.text(r));
            const std::size_t s = it == station_of.end() ? kNoStation : it->second;
            if (!cached) return s == kNoStation ? std::nullopt : std::optional<std::size_t>(s);
            *cached = s;
        }
        return *cached == kNoStation ? std::nullopt : std::optional<std::size_t>(*cached);
    };
    for (std::size_t r = 0; r < model.num_rows(); ++r) {
        if (values.is_missing(r)) continue;
        const auto s = station_at(r);
        const auto t = s ? time_at(times, r) : std::nullopt;
        if (!t) continue;
        seen[*s] |= kMod;
        // Station and time must both be equal; a time that differs by a single tick does not count
        // as met.
        if (std::binary_search(observed.begin(), observed.end(), std::pair{*s, t->time_since_epoch().count()})) {
            seen[*s] |= kMet;
        }
    }
    std::vector<std::size_t> unmet;
    // stations.size() marks a station that is not unmet. The final length of unmet is not known
    // while slot is being filled, and no place in unmet can reach stations.size().
    std::vector<std::size_t> slot(stations.size(), stations.size());
    for (std::size_t st = 0; st < seen.size(); ++st) {
        // Equality, not a bit test: a met station holds 3, and one without a model value holds 0.
        if (seen[st] == kMod) {
            slot[st] = unmet.size();
            unmet.push_back(st);
        }
    }
    if (unmet.empty()) return {};
    std::vector<std::vector<std::int64_t>> obs_times(unmet.size()), mod_times(unmet.size());
    for (const auto& [st, t] : observed) {
        if (slot[st] != stations.size()) obs_times[slot[st]].push_back(t);
    }
    // The model is read a second time so that times are kept for the unmet stations alone, not for
    // its full length.
    for (std::size_t r = 0; r < model.num_rows(); ++r) {
        if (values.is_missing(r)) continue;
        const auto s = station_at(r);
        if (!s || slot[*s] == stations.size()) continue;
        if (const auto t = time_at(times, r)) mod_times[slot[*s]].push_back(t->time_since_epoch().count());
    }
    std::vector<std::string> names;
    for (const std::size_t st : unmet) names.push_back(stations.name(st));
    return with_offsets(std::move(names), obs_times, std::move(mod_times));
}

// Names the largest unit and the one below it, and drops the rest without rounding: 93784 seconds
// is 1 day, 2 hours, 3 minutes and 4 seconds and reads "1 day 2 hours". If the second unit is zero
// it is left out, so 1 day and 30 minutes reads "1 day".
std::string offset_words(Duration d) {
    using std::chrono::duration_cast;
    const std::int64_t s = duration_cast<std::chrono::seconds>(d).count();
    const std::int64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60, seconds = s % 60;
    if (days > 0) return hours > 0 ? plural(days, "day") + " " + plural(hours, "hour") : plural(days, "day");
    if (hours > 0) return minutes > 0 ? plural(hours, "hour") + " " + plural(minutes, "minute") : plural(hours, "hour");
    if (minutes > 0) return seconds > 0 ? plural(minutes, "minute") + " " + plural(seconds, "second")
                                        : plural(minutes, "minute");
    if (seconds > 0) return plural(seconds, "second");
    // Reached only below one whole second: a quarter of a second reads "250 milliseconds".
    return fmt::format("{} milliseconds", duration_cast<std::chrono::milliseconds>(d).count());
}

std::string unmet_times_warning(const std::string& what,
                                const std::vector<std::pair<std::string, std::vector<UnmetStation>>>& by_exp) {
    std::vector<std::string> parts;
    std::size_t stations = 0;
    for (const auto& [exp, unmet] : by_exp) {
        if (unmet.empty()) continue;
        // The largest count of any one experiment, not the sum, since the same station can be
        // listed under several. It only picks the singular or plural ending.
        stations = std::max(stations, unmet.size());
        Duration least = unmet.front().off, most = unmet.front().off;
        for (const auto& u : unmet) {
            least = std::min(least, u.off);
            most = std::max(most, u.off);
        }
        // When all offsets are equal the distance is said once for the group and the ids stand
        // alone; otherwise each named station carries its own.
        const bool one_offset = least == most;
        std::vector<std::string> named;
        for (std::size_t k = 0; k < unmet.size() && k < kNamed; ++k) {
            named.push_back(one_offset ? bounded_repr(unmet[k].site_id)
                                       : fmt::format("{} {}", bounded_repr(unmet[k].site_id), offset_words(unmet[k].off)));
        }
        // Seven stations give five names and "and 2 more".
        if (unmet.size() > kNamed) named.push_back(fmt::format("and {} more", unmet.size() - kNamed));
        // parts is still empty for the first experiment reported, which introduces "the
        // observations"; later ones refer back with "those".
        parts.push_back(fmt::format("{} of {} meet no time of {}, off by {} ({})", parts.empty() ? "the observations" : "those",
                                    plural(static_cast<std::int64_t>(unmet.size()), "station"), exp,
                                    one_offset ? offset_words(least) : offset_words(least) + " to " + offset_words(most),
                                    join(named, ", ")));
    }
    if (parts.empty()) return {};
    return fmt::format("{}: {}; times are paired exactly, so {} no pair there", what, join(parts, "; "),
                       stations == 1 ? "that station has" : "these stations have");
}

}  // namespace zem::stations
