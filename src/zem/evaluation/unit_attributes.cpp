/*
 * Reduces each dataset to its unit-related attributes and keeps at most four reductions per
 * distinct content, in the order added. The content as text is the key for counting; the kept
 * datasets and their keys change together, so equal positions belong together.
 */
#include "zem/evaluation/unit_attributes.hpp"

#include <iterator>
#include <utility>

namespace zem::driver::detail {

void UnitAttributes::add(const Dataset& ds) {
    Dataset out;
    Value text = Value::array();
    for (const auto& name : ds.data_var_names()) {
        Value attrs = Value::object();
        const Value& given = ds[name].attrs;
        for (const char* k : {"units", "standard_name"}) {
            if (given.is_object() && given.contains(k)) attrs[k] = given[k];
        }
        Value entry = Value::array();
        entry.push_back(name);
        // Copied, because the same attributes are moved into the variable below.
        entry.push_back(attrs);
        text.push_back(std::move(entry));
        out.set_data_var(name, Variable(name, std::vector<double>{}, std::move(attrs)));
    }
    if (ds.attrs.is_object() && ds.attrs.contains("metadata")) {
        out.attrs["metadata"] = ds.attrs["metadata"];
        text.push_back(ds.attrs["metadata"]);
    }
    // Not part of the key, so files differing only in source count as the same.
    if (ds.encoding.is_object() && ds.encoding.contains("source")) out.encoding["source"] = ds.encoding["source"];
    std::string key = text.dump();
    // Past the first two, only the last two of a key stay: the older of
    // those two goes.
    if (const std::size_t before = seen_[key]++; before >= 4) {
        // At a key's fifth file, files 1 to 4 are held: the third match goes, leaving 1, 2, 4 and
        // then 5.
        std::size_t of_key = 0;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != key || ++of_key < 3) continue;
            kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
            keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    kept_.push_back(std::move(out));
    keys_.push_back(std::move(key));
}

void UnitAttributes::clear() {
    kept_.clear();
    keys_.clear();
    // Counts left over would make a key's third file go too early.
    seen_.clear();
}

}  // namespace zem::driver::detail
