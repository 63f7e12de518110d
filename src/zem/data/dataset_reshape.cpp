// Datasets: stacking dimensions and concatenation along a dimension.
#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/data/dataset_internal.hpp"

namespace zem {

using namespace dataset_internal;

// Merges several dimensions into one in row-major order, the last of `sdims` varying fastest. With
// x of size 2 and y of size 3, the pair (x = 1, y = 2) lands at position 1 * 3 + 2 = 5.
Dataset Dataset::stack(const std::string& new_dim, const std::vector<std::string>& sdims) const {
    if (sdims.size() < 2) throw ValueError("stacking needs at least two dimensions");
    for (const auto& d : sdims) dim_position(d);
    if (has_dim(new_dim) || (contains(new_dim) && std::find(sdims.begin(), sdims.end(), new_dim) == sdims.end())) {
        throw ValueError(fmt::format("the new dimension {} already exists", py_repr(new_dim)));
    }
    std::size_t total = 1;
    for (const auto& d : sdims) total *= dim_size(d);
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& e : vars_) {
        // A variable with none of the stacked dimensions is copied as it is and does not gain the
        // new one.
        const bool touches = std::any_of(sdims.begin(), sdims.end(), [&](const auto& d) { return e.var.has_dim(d); });
        if (!touches) {
            out.put(e.name, e.var, e.coord);
            continue;
        }
        Variable v = e.var;
        for (const auto& d : sdims) {
            // A variable with only some of them is repeated along the rest, so that it fills all
            // `total` positions. The axes are appended at the end, and the transpose below puts
            // them in order.
            if (!v.has_dim(d)) v = expand_last(v, d, dim_size(d));
        }
        std::vector<std::string> order;
        for (const auto& d : v.dims()) {
            if (std::find(sdims.begin(), sdims.end(), d) == sdims.end()) order.push_back(d);
        }
        // Copied before the stacked dimensions are added to `order`, so it lists only the ones
        // that stay.
        auto new_dims = order;
        auto new_shape = std::vector<std::size_t>();
        for (const auto& d : order) new_shape.push_back(v.dim_size(d));
        order.insert(order.end(), sdims.begin(), sdims.end());
        // Puts the stacked dimensions last and in the order of `sdims`. Only then are their
        // elements contiguous and can be read as a single axis.
        v = v.transpose(order);
        new_dims.push_back(new_dim);
        new_shape.push_back(total);
        // The flat data is passed on unchanged and only the shape is read differently. A
        // coordinate x with labels a b, stacked with a y of size 3, becomes a a a b b b, while y
        // with labels p q r becomes p q r p q r.
        Variable r(std::move(new_dims), std::move(new_shape), v.data(), v.attrs);
        r.encoding = v.encoding;
        out.put(e.name, std::move(r), e.coord);
    }
    return out;
}

// The qualified call is needed: the using directive makes the helper visible here too, so an
// unqualified name would be ambiguous with this function.
Variable concat_variables(const std::vector<Variable>& parts, const std::string& dim) {
    return dataset_internal::concat_variables(parts, dim);
}

// Works in three stages: the other dimensions are aligned, then each variable is joined along
// `dim`, and finally the dimension order is set. Joining relies on the aligned sizes, as
// concat_variables accepts differences along `dim` only.
Dataset Dataset::concat(const std::vector<Dataset>& datasets, const std::string& dim) {
    if (datasets.empty()) throw ValueError("nothing to concatenate");
    for (const auto& ds : datasets) {
        if (!ds.has_dim(dim)) throw ValueError(fmt::format("a dataset to concatenate has no dimension {}", py_repr(dim)));
    }
    // A working copy, since alignment replaces whole datasets and the caller's must stay
    // unchanged.
    std::vector<Dataset> parts = datasets;

    // Align every other indexed dimension to the union of its labels.
    std::vector<std::string> all_dims;
    for (const auto& ds : parts) {
        for (const auto& [n, s] : ds.dims_) {
            if (n != dim && std::find(all_dims.begin(), all_dims.end(), n) == all_dims.end()) all_dims.push_back(n);
        }
    }
    for (const auto& d : all_dims) {
        std::vector<std::size_t> holders;
        bool indexed = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i].has_dim(d)) continue;
            holders.push_back(i);
            const auto* e = parts[i].find(d);
            // Counts as indexed only if every dataset with this dimension also has a
            // one-dimensional variable of the same name over it.
            indexed = indexed && e && e->var.dims() == std::vector<std::string>{d};
        }
        // Without labels there is nothing to match by, so positions are taken to correspond and
        // the sizes must agree.
        if (!indexed) {
            for (auto i : holders) {
                if (parts[i].dim_size(d) != parts[holders.front()].dim_size(d)) {
                    throw ValueError(fmt::format("cannot align dimension {} without a coordinate: sizes {} and {}",
                                                 py_repr(d), parts[holders.front()].dim_size(d), parts[i].dim_size(d)));
                }
            }
            continue;
        }
        std::vector<std::vector<Key>> keys;
        bool identical = true;
        for (auto i : holders) {
            keys.push_back(keys_of(parts[i][d]));
            // Order matters in this comparison: the same labels in another order are not identical
            // and go through the union below.
            identical = identical && keys.back() == keys.front();
        }
        // Equal labels keep their order and may even repeat, as the duplicate check comes later.
        if (identical) continue;
        std::vector<Variable> coords;
        for (std::size_t h = 0; h < holders.size(); ++h) {
            // A repeated label would have no unique position to take values from. It shows up as a
            // set smaller than the list.
            std::set<Key> seen(keys[h].begin(), keys[h].end());
            if (seen.size() != keys[h].size()) {
                throw ValueError(fmt::format(
                    "cannot reindex or align along dimension {} because the index has duplicate values", py_repr(d)));
            }
            coords.push_back(parts[holders[h]][d]);
        }
        // Joining the coordinates themselves gives a pool of real labels from which the union is
        // selected, so nothing has to be converted back from keys.
        const Variable all = dataset_internal::concat_variables(coords, d);
        const auto all_keys = keys_of(all);
        std::map<Key, std::size_t> first_pos;
        // emplace keeps the first position of a repeated key, and the map later yields the keys
        // sorted. Labels 1, 3 and 2, 3 form the pool 1, 3, 2, 3, so union_pos is 0, 2, 1 and the
        // union is 1, 2, 3.
        for (std::size_t i = 0; i < all_keys.size(); ++i) first_pos.emplace(all_keys[i], i);
        std::vector<std::size_t> union_pos;
        std::vector<Key> union_keys;
        for (const auto& [k, p] : first_pos) {
            union_pos.push_back(p);
            union_keys.push_back(k);
        }
        Variable union_coord = all.isel(d, union_pos);
        union_coord.attrs = coords.front().attrs;
        for (std::size_t h = 0; h < holders.size(); ++h) {
            Dataset& ds = parts[holders[h]];
            // Maps the dataset's own labels to positions, with gaps for those it lacks. For the
            // union 1, 2, 3 a dataset labelled 2, 3 gets the positions -1, 0, 1.
            std::map<Key, std::ptrdiff_t> where;
            for (std::size_t i = 0; i < keys[h].size(); ++i) where.emplace(keys[h][i], static_cast<std::ptrdiff_t>(i));
            std::vector<std::ptrdiff_t> pos;
            for (const auto& k : union_keys) {
                auto it = where.find(k);
                pos.push_back(it == where.end() ? kMissing : it->second);
            }
            Dataset re;
            re.attrs = ds.attrs;
            re.encoding = ds.encoding;
            for (const auto& e : ds.vars_) {
                if (e.name == d) {
                    Variable c = union_coord;
                    // Each dataset keeps its own attributes and encoding on the coordinate, and
                    // only the labels are replaced.
                    c.attrs = e.var.attrs;
                    c.encoding = e.var.encoding;
                    re.put(e.name, std::move(c), e.coord);
                } else if (e.var.has_dim(d)) {
                    const std::size_t ax = e.var.axis(d);
                    auto shape = e.var.shape();
                    shape[ax] = pos.size();
                    // Rows for labels this dataset lacks are filled with missing values, which
                    // turns int64 variables into float64.
                    Variable v(e.var.dims(), shape, take_data(e.var.data(), split_at(e.var.shape(), ax), pos), e.var.attrs);
                    v.encoding = e.var.encoding;
                    re.put(e.name, std::move(v), e.coord);
                } else {
                    re.put(e.name, e.var, e.coord);
                }
            }
            // Set by hand to keep the dataset's original dimension order, with only the size of d
            // updated.
            re.dims_ = [&] {
                auto dd = ds.dims_;
                for (auto& [n, s] : dd) {
                    if (n == d) s = union_keys.size();
                }
                return dd;
            }();
            ds = std::move(re);
        }
    }

    // Variable names in order of first appearance.
    std::vector<std::string> names;
    for (const auto& ds : parts) {
        for (const auto& e : ds.vars_) {
            if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
        }
    }
    Dataset out;
    out.attrs = parts.front().attrs;
    out.encoding = parts.front().encoding;
    for (const auto& name : names) {
        // Points into `parts`, which is no longer modified once alignment is done. The first
        // dataset holding the name decides its dims and whether it is a coordinate.
        const Entry* proto = nullptr;
        bool any_has_dim = false, all_present = true, coord = false;
        for (const auto& ds : parts) {
            const Entry* e = ds.find(name);
            if (!e) {
                all_present = false;
                continue;
            }
            if (!proto) {
                proto = e;
                coord = e->coord;
            }
            any_has_dim = any_has_dim || e->var.has_dim(dim);
        }
        // A coordinate that does not span `dim` and is equal in every dataset is stored once. Data
        // variables do not get this shortcut and are repeated along `dim` even when they are all
        // equal.
        if (!any_has_dim && coord && all_present) {
            bool equal = true;
            for (const auto& ds : parts) equal = equal && variables_equal(ds.find(name)->var, proto->var);
            if (equal) {
                out.put(name, proto->var, true);
                continue;
            }
        }
        // Reference dims: the prototype's, with `dim` in front when it lacks it.
        std::vector<std::string> ref_dims = proto->var.dims();
        if (!proto->var.has_dim(dim)) ref_dims.insert(ref_dims.begin(), dim);
        std::vector<Variable> pieces;
        for (const auto& ds : parts) {
            const Entry* e = ds.find(name);
            if (!e) {
                // Sizes come from the dataset that lacks the variable, so the filler covers
                // exactly its stretch along `dim`.
                std::vector<std::size_t> shape;
                for (const auto& d : ref_dims) {
                    if (!ds.has_dim(d)) {
                        throw ValueError(fmt::format("variable {} is missing from a dataset that lacks its dimension {}",
                                                     py_repr(name), py_repr(d)));
                    }
                    shape.push_back(ds.dim_size(d));
                }
                // An int64 prototype yields a float64 filler here, and the mix of types makes
                // concat_variables promote the other pieces as well.
                pieces.push_back(missing_like(proto->var, ref_dims, std::move(shape)));
                continue;
            }
            Variable v = e->var;
            // Repeated as often as this dataset is long along `dim`, so the piece lines up with
            // the variables that do span it.
            if (!v.has_dim(dim)) v = expand_first(v, dim, ds.dim_size(dim));
            // concat_variables compares dims position by position, so the same names in another
            // order would be refused.
            if (v.dims() != ref_dims) v = v.transpose(ref_dims);
            pieces.push_back(std::move(v));
        }
        // Types: missing pieces of int64 prototypes are float64; promote all.
        out.put(name, dataset_internal::concat_variables(pieces, dim), coord);
    }
    // Dimension order: the first dataset's, then any others.
    std::vector<std::pair<std::string, std::size_t>> ordered;
    for (const auto& ds : parts) {
        for (const auto& dim_size : ds.dims_) {
            const std::string& n = dim_size.first;
            // Skips dimensions that no longer occur in the result.
            if (!out.has_dim(n)) continue;
            if (std::none_of(ordered.begin(), ordered.end(), [&](const auto& d) { return d.first == n; })) {
                // The size is read from the result, because along `dim` it is now the total over
                // all datasets.
                ordered.emplace_back(n, out.dim_size(n));
            }
        }
    }
    // Replaces the order that arose while variables were being added with the one collected from
    // the inputs.
    out.dims_ = std::move(ordered);
    return out;
}

}  // namespace zem
