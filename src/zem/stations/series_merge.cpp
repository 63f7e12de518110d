// One station's series joined file by file, the earliest present value of
// each time kept.
#include "zem/stations/series_merge.hpp"

#include "zem/stations/stations_internal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace zem::stations {

namespace {

// Time order: NaT after every time.
bool earlier(const std::optional<Timestamp>& x, const std::optional<Timestamp>& y) { return x && (!y || *x < *y); }
// Packed times: NaT is the largest value.
bool earlier(std::int64_t x, std::int64_t y) { return x < y; }

// A packed NaT must be the largest integer: the plain integer comparison then puts it after every
// real time, the order the optional overload gives.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::max();

// The two overloads let merge_into report a time as an optional Timestamp whichever way the series
// stores it.
const std::optional<Timestamp>& as_time(const std::optional<Timestamp>& t) { return t; }
std::optional<Timestamp> as_time(std::int64_t t) {
    if (t == kNaT) return std::nullopt;
    return Timestamp(std::chrono::nanoseconds(t));
}

// Equal neighbours fail, and so do two NaT in a row, so a series that passes holds at most one
// NaT, at its end. Empty and one-element series pass.
bool strictly_increasing(const Times& times) {
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (!earlier(times[i - 1], times[i])) return false;
    }
    return true;
}

}  // namespace

// Gives a series the strictly increasing times that merge_into relies on. Times 3, 1, 3 with
// values 5, 7, 9 become times 1, 3 with values 7, 5; the 9 is counted in left_out and its time 3
// listed in first.
SeriesSorted sort_series(StationSeries& s) {
    SeriesSorted out;
    if (strictly_increasing(s.times)) return out;
    const bool files = s.files.size() == s.values.size();
    std::vector<std::size_t> order(s.times.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted so that times, values and files move together. The sort must be stable:
    // equal times keep their given order, which is what makes the first present value win below.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return earlier(s.times[a], s.times[b]); });
    StationSeries sorted;
    sorted.times.reserve(order.size());
    sorted.values.reserve(order.size());
    if (files) sorted.files.reserve(order.size());
    for (const std::size_t i : order) {
        if (!sorted.times.empty() && sorted.times.back() == s.times[i]) {
            // A time given again: its first value present.
            if (std::isnan(s.values[i])) continue;
            if (std::isnan(sorted.values.back())) {
                sorted.values.back() = s.values[i];
                if (files) sorted.files.back() = s.files[i];
            } else if (out.left_out++ < SeriesSorted::kShownTimes) {
                // left_out counts every dropped value, but the list of times stops growing at
                // kShownTimes.
                out.first.push_back(s.times[i]);
            }
            continue;
        }
        sorted.times.push_back(s.times[i]);
        sorted.values.push_back(s.values[i]);
        if (files) sorted.files.push_back(s.files[i]);
    }
    s = std::move(sorted);
    return out;
}

namespace {

// Both series must have strictly increasing times: the binary search, the forward walk and the
// backward fill all depend on it. With add_times false, kept gains no times and can only have its
// values filled or replaced.
template <class Series>
SeriesMerged merge_into(Series& kept, Series later, bool add_times,
                        const std::function<void(const SeriesRepeat&)>& repeated) {
    SeriesMerged out;
    const std::size_t m = later.times.size();
    if (m == 0) return out;
    // File numbers are used only if both series have one for each value. An empty kept passes with
    // 0 == 0, so it can take over the later series' numbers.
    const bool files = !later.files.empty() && later.files.size() == m && kept.files.size() == kept.values.size();
    if (!files) later.files.clear();
    if (kept.times.empty()) {
        if (!add_times) {
            out.left_out = m;
        } else {
            kept = std::move(later);
        }
        return out;
    }
    // A partly numbered series would break the match between files and values, so kept loses its
    // numbers when the later series has none to add.
    if (!files) kept.files.clear();
    // The later file's times all after the kept ones (files of consecutive
    // periods in order): appended.
    if (add_times && earlier(kept.times.back(), later.times.front())) {
        kept.times.insert(kept.times.end(), later.times.begin(), later.times.end());
        kept.values.insert(kept.values.end(), later.values.begin(), later.values.end());
        if (files) kept.files.insert(kept.files.end(), later.files.begin(), later.files.end());
        return out;
    }
    // Walk both from the later series' first time on.
    std::size_t i = static_cast<std::size_t>(
        std::lower_bound(kept.times.begin(), kept.times.end(), later.times.front(),
                         [](const auto& x, const auto& y) { return earlier(x, y); }) -
        kept.times.begin());
    // Insertion waits until the walk is over, so index i and the reference k into kept.values stay
    // valid during it.
    std::vector<std::size_t> added;  // positions in `later` of the times `kept` lacks
    for (std::size_t j = 0; j < m; ++j) {
        const auto& t = later.times[j];
        while (i < kept.times.size() && earlier(kept.times[i], t)) ++i;
        if (i == kept.times.size() || kept.times[i] != t) {
            if (add_times) {
                added.push_back(j);
            } else {
                ++out.left_out;
            }
            // i stays where it is, since kept.times[i] may still match a following time of the
            // later series.
            continue;
        }
        const auto v = later.values[j];
        auto& k = kept.values[i];
        if (!std::isnan(v)) {
            if (std::isnan(k)) {
                // Filling a missing value is not a repeat: it is neither counted nor reported, and
                // the file number moves with the value.
                k = v;
                if (files) kept.files[i] = later.files[j];
            } else {
                ++out.repeated;
                // The value of the earlier file stands: kept's, unless the
                // later series gives it from an earlier file (a piece
                // joined after the files that follow it).
                const bool earlier_file = files && later.files[j] < kept.files[i];
                if (repeated) {
                    // Called before kept.files[i] can be overwritten, so both numbers are still
                    // known. Kept from file 5 and later from file 2 reports earlier 2, later 5,
                    // and the value of file 2 then replaces kept's. Without file numbers both are
                    // 0 and kept's value stands.
                    repeated({.earlier = files ? std::min(kept.files[i], later.files[j]) : 0,
                              .later = files ? std::max(kept.files[i], later.files[j]) : 0,
                              .time = as_time(t)});
                }
                if (earlier_file) {
                    k = v;
                    kept.files[i] = later.files[j];
                }
            }
        }
        ++i;
    }
    if (added.empty()) return out;
    // The added times put in place, from the back.
    std::size_t a = kept.times.size(), b = added.size(), w = a + b;
    kept.times.resize(w);
    kept.values.resize(w);
    if (files) kept.files.resize(w);
    // w equals a + b at the top of each pass, so while b is above 0 the slot written lies past the
    // unread kept entries. Kept 1, 4 with 2 added: 4 moves to index 2, 2 goes to index 1, and 1 is
    // already in place when b reaches 0.
    while (b > 0) {
        --w;
        const std::size_t j = added[b - 1];
        if (a > 0 && earlier(later.times[j], kept.times[a - 1])) {
            --a;
            kept.times[w] = kept.times[a];
            kept.values[w] = kept.values[a];
            if (files) kept.files[w] = kept.files[a];
        } else {
            --b;
            kept.times[w] = later.times[j];
            kept.values[w] = later.values[j];
            if (files) kept.files[w] = later.files[j];
        }
    }
    return out;
}

}  // namespace

// The callback may be empty; repeats are then still counted in the result.
SeriesMerged merge_series(StationSeries& kept, StationSeries later, bool add_times,
                          const std::function<void(const SeriesRepeat&)>& repeated) {
    return merge_into(kept, std::move(later), add_times, repeated);
}

SeriesMerged merge_series(PackedObsSeries& kept, PackedObsSeries later, bool add_times,
                          const std::function<void(const SeriesRepeat&)>& repeated) {
    return merge_into(kept, std::move(later), add_times, repeated);
}

SeriesMerged merge_series(PackedModelSeries& kept, PackedModelSeries later, bool add_times,
                          const std::function<void(const SeriesRepeat&)>& repeated) {
    return merge_into(kept, std::move(later), add_times, repeated);
}

namespace {

// Packing keeps the time order, NaT last, so packed series can be merged without unpacking them.
std::vector<std::int64_t> pack_times(const Times& times) {
    std::vector<std::int64_t> out;
    out.reserve(times.size());
    for (const auto& t : times) out.push_back(t ? t->time_since_epoch().count() : kNaT);
    return out;
}

Times unpack_times(std::vector<std::int64_t> packed) {
    Times out;
    out.reserve(packed.size());
    for (const std::int64_t t : packed) out.push_back(as_time(t));
    return out;
}

}  // namespace

// Every value gets the same file number, which lets merge_into pick the earlier file whatever
// order the pieces are joined in. NaN survives the narrowing to float, so missing values stay
// missing.
PackedObsSeries pack_obs_series(const StationSeries& series, std::uint32_t file) {
    PackedObsSeries out;
    out.times = pack_times(series.times);
    out.values.reserve(series.values.size());
    for (const double v : series.values) out.values.push_back(static_cast<float>(v));
    out.files.assign(series.values.size(), file);
    return out;
}

// No file numbers here: when such series are merged, a present value already in kept stands, so
// the order of merging decides.
PackedModelSeries pack_model_series(StationSeries series) {
    return {.times = pack_times(series.times), .values = std::move(series.values), .files = {}};
}

// The file numbers are not carried over, so a merge after unpacking can no longer tell which file
// a value came from.
StationSeries unpack_series(PackedObsSeries packed) {
    StationSeries out;
    out.times = unpack_times(std::move(packed.times));
    out.values.reserve(packed.values.size());
    for (const float v : packed.values) out.values.push_back(detail::to_float32(v));
    return out;
}

StationSeries unpack_series(PackedModelSeries packed) {
    StationSeries out;
    out.times = unpack_times(std::move(packed.times));
    out.values = std::move(packed.values);
    return out;
}

}  // namespace zem::stations
