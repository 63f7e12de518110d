#pragma once
// Small GRIB files for tests, built in code from the ecCodes samples
// (codes_grib_handle_new_from_samples + codes_set + codes_write_message).
#include <eccodes.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "zem/base/config.hpp"

namespace zem_test {

struct GribField {
    // An ecCodes sample ("regular_ll_pl_grib2", "regular_gg_ml_grib2", ...).
    std::string sample = "regular_ll_pl_grib2";
    // Keys set in order: texts with codes_set_string, whole numbers with
    // codes_set_long, other numbers with codes_set_double.
    zem::Value keys = zem::Value::object();
    // The field's values in the grid's scanning order; empty keeps the sample's.
    std::vector<double> values;
    // Written JPEG 2000-packed with the start of its code stream overwritten: its header
    // reads as usual, its values cannot be decoded (they must not all be
    // equal, or no data section is read).
    bool undecodable = false;
};

// Keys of a regular latitude/longitude grid of nj x ni points, scanning
// from (lat0, lon0) in steps of -dlat (north to south) and +dlon.
inline zem::Value regular_ll_grid(long nj, long ni, double lat0, double lon0, double dlat, double dlon) {
    return zem::Value{{"Ni", ni},
                       {"Nj", nj},
                       {"latitudeOfFirstGridPointInDegrees", lat0},
                       {"longitudeOfFirstGridPointInDegrees", lon0},
                       {"latitudeOfLastGridPointInDegrees", lat0 - dlat * static_cast<double>(nj - 1)},
                       {"longitudeOfLastGridPointInDegrees", lon0 + dlon * static_cast<double>(ni - 1)},
                       {"iDirectionIncrementInDegrees", dlon},
                       {"jDirectionIncrementInDegrees", dlat}};
}

// `keys` followed by `more`.
inline zem::Value with(zem::Value keys, const zem::Value& more) {
    for (const auto& [k, v] : more.items()) keys[k] = v;
    return keys;
}

// Writes the fields, one message each, to `path` (replacing it).
inline void write_grib(const std::string& path, const std::vector<GribField>& fields) {
    std::remove(path.c_str());
    for (const auto& f : fields) {
        codes_handle* h = codes_grib_handle_new_from_samples(nullptr, f.sample.c_str());
        if (!h) throw std::runtime_error("no ecCodes sample " + f.sample);
        auto fail = [&](const std::string& what, int err) {
            codes_handle_delete(h);
            throw std::runtime_error("cannot set " + what + ": " + codes_get_error_message(err));
        };
        for (const auto& [key, v] : f.keys.items()) {
            int err = 0;
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                size_t len = s.size();
                err = codes_set_string(h, key.c_str(), s.c_str(), &len);
            } else if (v.is_number_integer()) {
                err = codes_set_long(h, key.c_str(), v.get<long>());
            } else {
                err = codes_set_double(h, key.c_str(), v.get<double>());
            }
            if (err) fail(key, err);
        }
        if (!f.values.empty()) {
            if (int err = codes_set_double_array(h, "values", f.values.data(), f.values.size())) fail("values", err);
        }
        if (f.undecodable) {
            size_t len = 9;
            if (int err = codes_set_string(h, "packingType", "grid_jpeg", &len)) fail("packingType", err);
            const void* bytes = nullptr;
            size_t size = 0;
            long section7 = 0;
            if (int err = codes_get_message(h, &bytes, &size)) fail("the message", err);
            if (int err = codes_get_long(h, "offsetSection7", &section7)) fail("offsetSection7", err);
            std::string message(static_cast<const char*>(bytes), size);
            // The JPEG 2000 stream's start marker and what follows it,
            // after the section's length and number.
            for (std::size_t k = static_cast<std::size_t>(section7) + 5;
                 k < static_cast<std::size_t>(section7) + 13 && k + 4 < message.size(); ++k) {
                message[k] = 'x';
            }
            codes_handle_delete(h);
            std::FILE* out = std::fopen(path.c_str(), "ab");
            const bool written = out && std::fwrite(message.data(), 1, message.size(), out) == message.size();
            if (out) std::fclose(out);
            if (!written) throw std::runtime_error("cannot write " + path);
            continue;
        }
        const int err = codes_write_message(h, path.c_str(), "a");
        codes_handle_delete(h);
        if (err) throw std::runtime_error("cannot write " + path + ": " + codes_get_error_message(err));
    }
}

}  // namespace zem_test
