// The valid times of an experiment's model field (ValidTimes): which cells
// of which valid time each file gives a value, so that every cell takes
// the value of the first file that has one there, and the warning naming
// the files that give a valid time more than once.
#include "zem/evaluation/field_time_mean.hpp"
#include "zem/evaluation/field_time_mean_internal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"

namespace zem::driver::detail {

using namespace field_cells;

// The cells of the experiment's first file that claims (the field's
// dimensions other than time, with their coordinates), the sets of them
// that valid times hold, and where the cells of the file claimed last lie
// on them.
// A set of cells, as held for a valid time: the lengths of the runs of
// cells alternately outside and inside it (from the first cell, outside),
// or one bit per cell where that is smaller.
struct ValidTimes::CellSet {
    std::vector<std::uint32_t> runs;
    std::vector<std::uint64_t> bits;

    // `bits` (one per cell of `n`) as held.
    static CellSet of(std::vector<std::uint64_t>&& bits, std::size_t n) {
        CellSet set;
        const std::size_t most = bits.size() * 2;  // as many runs as the bits' bytes
        bool inside = false;
        std::size_t run = 0;
        for (std::size_t i = 0; i < n;) {
            const std::size_t within = std::min<std::size_t>(64 - i % 64, n - i);
            const std::uint64_t w = bits[i / 64] >> (i % 64);
            const std::size_t same =
                std::min<std::size_t>(inside ? std::countr_one(w) : std::countr_zero(w), within);
            run += same;
            i += same;
            if (same < within) {
                if (set.runs.size() >= most || run > std::numeric_limits<std::uint32_t>::max()) {
                    set.runs.clear();
                    set.bits = std::move(bits);
                    return set;
                }
                set.runs.push_back(static_cast<std::uint32_t>(run));
                run = 0;
                inside = !inside;
            }
        }
        if (run > std::numeric_limits<std::uint32_t>::max()) {
            set.bits = std::move(bits);
            return set;
        }
        set.runs.push_back(static_cast<std::uint32_t>(run));
        return set;
    }

    // Writes the set as one bit per cell into `out` (`words` words).
    void expand(std::uint64_t* out, std::size_t words) const {
        if (!bits.empty()) {
            std::copy(bits.begin(), bits.end(), out);
            return;
        }
        std::fill(out, out + words, std::uint64_t{0});
        std::size_t at = 0;
        bool inside = false;
        for (const std::uint32_t len : runs) {
            if (inside) {
                for (std::size_t i = at, end = at + len; i < end;) {
                    const std::size_t take = std::min<std::size_t>(64 - i % 64, end - i);
                    const std::uint64_t ones = take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1);
                    out[i / 64] |= ones << (i % 64);
                    i += take;
                }
            }
            at += len;
            inside = !inside;
        }
    }

    std::size_t bytes() const {
        return runs.size() * sizeof(std::uint32_t) + bits.size() * sizeof(std::uint64_t) + sizeof(CellSet);
    }

    bool operator==(const CellSet&) const = default;

    std::size_t hash() const {
        const auto of = [](const auto& v) {
            return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(v.data()),
                                                                  v.size() * sizeof(v[0])));
        };
        return runs.empty() ? of(bits) : of(runs);
    }
};

struct ValidTimes::Cells {
    bool set = false;
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    std::vector<std::vector<double>> coords;
    std::string level;
    data::FieldCoordinates level_kind;
    std::size_t n = 0, words = 0;
    // Per cell of the file claimed last its cell of the layout (-1: off
    // it); none when the file lies on the layout cell for cell.
    std::optional<std::vector<std::int64_t>> map;
    // The sets of cells held, each once, by their hash.
    std::unordered_multimap<std::size_t, std::shared_ptr<const CellSet>> pool;
    std::size_t pruned_at = 0;

    void set_layout(const Dataset& ds, const Variable& v) {
        set = true;
        level = data::field_coordinates(ds, v).level;
        level_kind = level.empty() ? data::FieldCoordinates{} : data::level_kind(ds, level);
        n = 1;
        for (std::size_t k = 0; k < v.ndim(); ++k) {
            if (v.dims()[k] == "time") continue;
            dims.push_back(v.dims()[k]);
            shape.push_back(v.shape()[k]);
            coords.push_back(numeric_coord(ds, v.dims()[k]));
            n *= v.shape()[k];
        }
        words = (n + 63) / 64;
    }

    // Where the cells of `v` (its dimensions other than time, in its order)
    // lie on the layout: by coordinate value (by position without one), a
    // level the layout lacks at its near-surface position, a dimension the
    // layout has and the file lacks at its near-surface position (level) or
    // first one.
    std::optional<std::vector<std::int64_t>> map_of(const Dataset& ds, const Variable& v) const {
        std::vector<std::string> fdims;
        std::vector<std::size_t> fshape;
        for (std::size_t k = 0; k < v.ndim(); ++k) {
            if (v.dims()[k] == "time") continue;
            fdims.push_back(v.dims()[k]);
            fshape.push_back(v.shape()[k]);
        }
        if (fdims == dims && fshape == shape) {
            bool same = true;
            for (std::size_t d = 0; d < dims.size() && same; ++d) same = numeric_coord(ds, dims[d]) == coords[d];
            if (same) return std::nullopt;
        }
        std::vector<std::int64_t> lstride(dims.size(), 1);
        for (std::size_t d = dims.size(); d-- > 1;) lstride[d - 1] = lstride[d] * static_cast<std::int64_t>(shape[d]);
        std::int64_t base = 0;
        for (std::size_t d = 0; d < dims.size(); ++d) {
            if (std::find(fdims.begin(), fdims.end(), dims[d]) != fdims.end()) continue;
            const std::size_t at = dims[d] == level ? near_surface(level_kind, coords[d], shape[d]) : 0;
            base += static_cast<std::int64_t>(at) * lstride[d];
        }
        const std::string flevel = data::field_coordinates(ds, v).level;
        // Per dimension of the file, the offset on the layout of each of its positions (-1: none).
        std::vector<std::vector<std::int64_t>> along(fdims.size());
        for (std::size_t k = 0; k < fdims.size(); ++k) {
            auto& a = along[k];
            a.assign(fshape[k], -1);
            const auto at = std::find(dims.begin(), dims.end(), fdims[k]);
            const std::vector<double> coord = numeric_coord(ds, fdims[k]);
            if (at == dims.end()) {
                const std::size_t p = fdims[k] == flevel
                                          ? near_surface(data::level_kind(ds, fdims[k]), coord, fshape[k])
                                          : 0;
                a[p] = 0;
                continue;
            }
            const std::size_t d = static_cast<std::size_t>(at - dims.begin());
            if (coords[d].empty() || coord.empty()) {
                for (std::size_t i = 0; i < std::min(fshape[k], shape[d]); ++i) {
                    a[i] = static_cast<std::int64_t>(i) * lstride[d];
                }
                continue;
            }
            if (fdims[k] == level && fdims[k] == flevel) {
                // Levels by value in one unit (hPa beside Pa, m beside km).
                a = positions_along(in_level_unit(coords[d], level_kind),
                                    in_level_unit(coord, data::level_kind(ds, flevel)), false);
            } else {
                a = positions_along(std::span(coords[d]).first(shape[d]), std::span(coord).first(fshape[k]),
                                    data::coordinate_role(ds, fdims[k]) == data::CoordinateRole::longitude);
            }
            for (std::int64_t& o : a) {
                if (o >= 0) o *= lstride[d];
            }
        }
        std::size_t fn = 1;
        for (std::size_t s : fshape) fn *= s;
        std::vector<std::int64_t> out(fn);
        std::vector<std::size_t> index(fdims.size(), 0);
        for (std::size_t c = 0; c < fn; ++c) {
            std::int64_t at = base;
            for (std::size_t k = 0; k < fdims.size() && at >= 0; ++k) {
                const std::int64_t o = along[k][index[k]];
                at = o < 0 ? -1 : at + o;
            }
            out[c] = at;
            for (std::size_t k = fdims.size(); k-- > 0;) {
                if (++index[k] < fshape[k]) break;
                index[k] = 0;
            }
        }
        return out;
    }

    // The set of cells `bits` as held: one object for every valid time
    // holding the same cells.
    std::shared_ptr<const CellSet> intern(std::vector<std::uint64_t>&& bits) {
        CellSet set = CellSet::of(std::move(bits), n);
        const std::size_t h = set.hash();
        const auto [first, last] = pool.equal_range(h);
        for (auto it = first; it != last; ++it) {
            if (*it->second == set) return it->second;
        }
        // Sets no valid time holds any more go once the pool has doubled.
        if (pool.size() >= 2 * pruned_at + 16) {
            std::erase_if(pool, [](const auto& e) { return e.second.use_count() == 1; });
            pruned_at = pool.size();
        }
        auto held = std::make_shared<const CellSet>(std::move(set));
        pool.emplace(h, held);
        return held;
    }
};

ValidTimes::ValidTimes(std::string field) : field_(std::move(field)), cells_(std::make_unique<Cells>()) {}
ValidTimes::~ValidTimes() = default;
ValidTimes::ValidTimes(ValidTimes&&) noexcept = default;
ValidTimes& ValidTimes::operator=(ValidTimes&&) noexcept = default;

std::optional<std::string> ValidTimes::left_without_values(const RequestedPeriod& period) const {
    const auto from = held_.lower_bound(period.first);
    const auto to = held_.upper_bound(period.last);
    if (from == to) return kNoValueInPeriod;
    std::size_t partial = 0, steps = 0;
    std::optional<Duration> step;
    std::optional<Timestamp> before;
    // Cells missing at every step alike lack values as much as a part of
    // one step does: they may be a field's own mask (the sea of a land
    // variable), or a part of the grid this file never holds and another
    // file does, which nothing in this file tells apart.
    bool one_mask = true;
    for (auto it = from; it != to; ++it) {
        ++steps;
        partial += it->second.given != nullptr || it->second.off_layout;
        one_mask = one_mask && it->second.given && it->second.given == from->second.given && !it->second.off_layout;
        if (before && (!step || it->first - *before < *step)) step = it->first - *before;
        before = it->first;
    }
    std::vector<std::string> parts;
    if (partial > 0 && one_mask) {
        parts.push_back(fmt::format("the same cells without a value at each of its {} time step{} in the period",
                                    steps, steps == 1 ? "" : "s"));
    } else if (partial > 0) {
        parts.push_back(fmt::format("{} of its {} time step{} in the period without a value in some cells", partial,
                                    steps, steps == 1 ? "" : "s"));
    }
    if (step) {
        std::size_t holes = 0;
        for (auto it = std::next(from), prev = from; it != to; prev = it++) {
            holes += static_cast<std::size_t>((it->first - prev->first) / *step) - 1;
        }
        if (holes > 0) parts.push_back(fmt::format("{} time step{} missing between its first and last", holes,
                                                   holes == 1 ? "" : "s"));
        const Timestamp first = from->first, last = std::prev(to)->first;
        if (first - period.first >= *step) {
            parts.push_back("no value before " + format_timestamp(first, "%Y-%m-%d %H:%M"));
        }
        if (period.last - last >= *step) parts.push_back("no value after " + format_timestamp(last, "%Y-%m-%d %H:%M"));
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, ", ");
}

std::size_t ValidTimes::masks_held() const {
    std::size_t n = 0;
    for (const auto& e : cells_->pool) n += e.second.use_count() > 1;
    return n;
}

std::size_t ValidTimes::mask_bytes() const {
    std::size_t n = 0;
    for (const auto& e : cells_->pool) n += e.second->bytes();
    return n;
}

// One step of the file claimed last, its cell c at values[(c / inner) *
// stride + c % inner]: each value present at a cell that `prior` holds is
// set missing (`repeated`), each other value present is added to `now`.
// Whether the step gives a value.
template <class T>
bool ValidTimes::claim_step(T* values, std::size_t outer, std::size_t stride, std::size_t inner, Held* prior,
                            Held& now, bool& repeated) {
    const Cells& L = *cells_;
    const std::int64_t* map = L.map ? L.map->data() : nullptr;
    constexpr T kMissing = std::numeric_limits<T>::quiet_NaN();
    if (!prior && !map) {
        // The usual step: every value present, or none.
        std::size_t missing = 0;
        for (std::size_t o = 0; o < outer; ++o) {
            const T* p = values + o * stride;
            for (std::size_t j = 0; j < inner; ++j) missing += std::isnan(p[j]);
        }
        if (missing == L.n) return false;
        if (missing == 0) {
            now.given.reset();
            return true;
        }
    }
    const bool all_held = prior && !prior->given;
    if (all_held && (!map || prior->off_layout)) {
        // Every cell given before: the step gives nothing, and is read by
        // none (each reader skips a step claim marks false, or keeps the
        // earlier value), so its values are left as they are.
        for (std::size_t o = 0; o < outer && !repeated; ++o) {
            const T* p = values + o * stride;
            repeated = std::any_of(p, p + inner, [](T x) { return !std::isnan(x); });
        }
        now.off_layout = prior->off_layout;
        return false;
    }
    const bool given_before = prior && prior->given;
    std::vector<std::uint64_t> bits(L.words, 0);
    if (given_before) prior->given->expand(bits.data(), L.words);
    // The cells given before, as they stood: `bits` grows by this step's.
    // Without a map each cell of the file is its own cell of the layout,
    // met once, so `bits` itself still tells them; with one, two cells of
    // the file may meet on one of the layout, and a copy keeps them apart.
    std::vector<std::uint64_t> before;
    if (given_before && map) before = bits;
    const std::uint64_t* held = !given_before ? nullptr : map ? before.data() : bits.data();
    bool any = false, off = prior && prior->off_layout;
    for (std::size_t o = 0; o < outer; ++o) {
        T* p = values + o * stride;
        for (std::size_t j = 0; j < inner; ++j) {
            if (std::isnan(p[j])) continue;
            const std::size_t c = o * inner + j;
            const std::int64_t at = map ? map[c] : static_cast<std::int64_t>(c);
            if (at < 0) {
                if (prior && prior->off_layout) {
                    p[j] = kMissing;
                    repeated = true;
                } else {
                    off = any = true;
                }
                continue;
            }
            const auto cell = static_cast<std::size_t>(at);
            const std::uint64_t bit = std::uint64_t{1} << (cell % 64);
            if (all_held || (held && (held[cell / 64] & bit))) {
                p[j] = kMissing;
                repeated = true;
                continue;
            }
            // Two cells of the file on one cell of the layout: the first.
            if (bits[cell / 64] & bit) {
                p[j] = kMissing;
                continue;
            }
            bits[cell / 64] |= bit;
            any = true;
        }
    }
    now.off_layout = off;
    if (all_held) return any;
    std::size_t given = 0;
    for (std::uint64_t w : bits) given += static_cast<std::size_t>(std::popcount(w));
    if (given == L.n) now.given.reset();
    else now.given = cells_->intern(std::move(bits));
    return any;
}

std::vector<bool> ValidTimes::claim(Dataset& ds, bool part) {
    if (!ds.contains("time")) return {true};
    std::vector<bool> counted(ds["time"].size(), true);
    {
        const Variable& t = ds["time"];
        if (!ds.contains(field_) || !ds[field_].is_numeric() || t.dtype() != VarType::time || t.ndim() != 1) {
            return counted;
        }
    }
    const std::vector<OptTime> times(ds["time"].values<OptTime>().begin(), ds["time"].values<OptTime>().end());
    Variable& v = ds[field_];
    const bool along_time = v.has_dim("time") && v.dim_size("time") == times.size() && !times.empty();
    if (!part || !file_) {
        file_ = files_.size();
        files_.push_back(file_name(ds));
        if (along_time) {
            if (!cells_->set) cells_->set_layout(ds, v);
            cells_->map = cells_->map_of(ds, v);
        }
    }
    if (!along_time) {
        // A field that does not run along time gives each of the file's times whole.
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (!times[i]) continue;
            const auto [at, added] =
                held_.emplace(*times[i], Held{.file = *file_, .given = nullptr, .off_layout = false});
            if (added) continue;
            counted[i] = false;
            ++repeated_;
            repeat_files_.emplace(at->second.file, *file_);
        }
        return counted;
    }
    if (v.dtype() != VarType::float32 && v.dtype() != VarType::float64) {
        // Integers have no missing value: as numbers that can be set missing.
        std::vector<double> d = v.to_doubles();
        v.set_data(ArrayData(Array<double>(d.begin(), d.end())));
    }
    const std::size_t steps = times.size();
    const std::size_t axis = v.axis("time");
    std::size_t inner = 1;
    for (std::size_t d = axis + 1; d < v.ndim(); ++d) inner *= v.shape()[d];
    const std::size_t outer = v.size() / (inner * steps);
    const auto run = [&](auto* data) {
        for (std::size_t i = 0; i < steps; ++i) {
            if (!times[i]) continue;
            const auto found = held_.find(*times[i]);
            Held* prior = found == held_.end() ? nullptr : &found->second;
            Held now{.file = prior ? prior->file : *file_, .given = nullptr, .off_layout = false};
            bool repeated = false;
            counted[i] = claim_step(data + i * inner, outer, steps * inner, inner, prior, now, repeated);
            if (repeated) {
                ++repeated_;
                repeat_files_.emplace(now.file, *file_);
            }
            if (prior) *prior = std::move(now);
            else if (counted[i]) held_.emplace(*times[i], std::move(now));
        }
    };
    if (v.dtype() == VarType::float32) run(v.mutable_values<float>().data());
    else run(v.mutable_values<double>().data());
    return counted;
}

void ValidTimes::warn(const std::string& exp) const {
    if (repeated_ == 0) return;
    std::vector<std::string> pairs;
    for (const auto& [a, b] : repeat_files_) {
        pairs.push_back(a == b ? files_[a] + " (within the file)" : files_[a] + " and " + files_[b]);
    }
    log::warning("Experiment {}: {} valid time{} given values by more than one file ({}); each grid cell takes the "
                 "value of the first file that gives one there, for the station series, the matched records and the "
                 "charts' time mean, so that a cell a file leaves without a value takes it from the next file",
                 exp, repeated_, repeated_ == 1 ? " is" : "s are", join(pairs, ", "));
}

}  // namespace zem::driver::detail
