#pragma once
// Small helpers shared by the test programs: scratch folders, whole-file
// reads and local clock times.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zem_test {

// An empty folder $ZEM_TEST_TMP/<name> (under /tmp without the variable);
// whatever an earlier run left there is removed. Tests run in parallel, so
// every test takes a name of its own.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("ZEM_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(base && *base ? base : "/tmp") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The instant of a local wall-clock time.
inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace zem_test
