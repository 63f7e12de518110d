#pragma once
// Why the files a loader read gave no dataset: the tally that the
// observation and model loaders keep for the caller's error message when
// every file of a source is dropped, and each file with its cause, for the
// caller's report of the files it could not use.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace zem::loading {

inline constexpr const char* kDroppedNoStationInRegion = "no station inside the region";
inline constexpr const char* kDroppedNoStation = "no station in the file";
inline constexpr const char* kDroppedTimeNotDecoded = "time not decoded";
inline constexpr const char* kDroppedNoDataInPeriod = "no data in the period";
inline constexpr const char* kDroppedNoTimeStep = "holds no time step";
inline constexpr const char* kDroppedNoDataVariable = "no data variable";
inline constexpr const char* kDroppedNoVariable = "without the variable read";
inline constexpr const char* kDroppedFormat = "not a file format read here";
inline constexpr const char* kDroppedFailed = "failed to load";
inline constexpr const char* kDroppedNothingRead = "gave no dataset";

// How many files were handed to the readers and, per cause in the order
// the causes were met, how many files it dropped and the first of them;
// and every file dropped, in the order they were dropped.
struct DroppedFiles {
    struct File {
        std::string file;
        std::string cause;
        std::string detail;
    };
    struct Cause {
        std::string cause;         // one of the kDropped... texts
        std::size_t count = 0;
        std::string first_file;    // path of the first file (in path order) dropped so
        std::string first_detail;  // what was wrong with it, when more than the cause
    };
    std::size_t read = 0;
    std::vector<Cause> causes;
    std::vector<File> files;

    void add(const std::string& file, const std::string& cause, const std::string& detail) {
        files.push_back({.file = file, .cause = cause, .detail = detail});
        auto c = std::find_if(causes.begin(), causes.end(), [&](const Cause& x) { return x.cause == cause; });
        if (c == causes.end()) {
            causes.push_back({.cause = cause, .count = 0, .first_file = file, .first_detail = detail});
            c = causes.end() - 1;
        } else if (file < c->first_file) {
            c->first_file = file;
            c->first_detail = detail;
        }
        ++c->count;
    }
};

}  // namespace zem::loading
