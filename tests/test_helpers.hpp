#pragma once
// Small helpers shared by the test programs: scratch folders, whole-file
// reads, station files, local clock times and the signals that end a run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zem_test {

// The folder every test's files go under: $ZEM_TEST_TMP (ctest sets it to
// the build folder's test area), or else a folder of this process's own
// under the system's temporary folder, removed when the process ends, so
// that two runs of the suite at once never share one. That folder is put
// into ZEM_TEST_TMP for the processes this one starts: a death test run
// "threadsafe" starts the test program again to run the test's body, and
// that body must find the files its parent's body made. Only the process
// that made it removes it: a forked child that ends through exit() runs
// this destructor too, and would take its parent's files with it.
inline const std::filesystem::path& tmp_base() {
    struct Base {
        std::filesystem::path path;
        bool owned = false;
        pid_t owner = ::getpid();
        Base() {
            if (const char* env = std::getenv("ZEM_TEST_TMP"); env && *env) {
                path = env;
                return;
            }
            std::string templ = (std::filesystem::temp_directory_path() / "zem-test-XXXXXX").string();
            if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a scratch folder under " + templ);
            path = templ;
            owned = true;
            ::setenv("ZEM_TEST_TMP", path.c_str(), 1);
        }
        ~Base() {
            std::error_code ec;
            if (owned && ::getpid() == owner) std::filesystem::remove_all(path, ec);
        }
    };
    static const Base base;
    return base.path;
}

// Points XDG_CACHE_HOME (the coastline cache among others) into the test
// area, so that no test reads or writes the user's own caches.
inline void use_scratch_cache() { ::setenv("XDG_CACHE_HOME", (tmp_base() / "cache").c_str(), 1); }

// An empty folder <tmp_base()>/<name>; whatever an earlier run left there
// is removed. Tests run in parallel, so every test takes a name of its own.
inline std::filesystem::path scratch_dir(const std::string& name) {
    std::filesystem::path dir = tmp_base() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes `text` to `path`, its folders made; executable by its owner when
// `executable`.
inline void write_text(const std::filesystem::path& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
}

// A program of this build (src/apps/<name>), found from the test program's
// own place in the build folder.
inline std::filesystem::path built_program(const std::string& name) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().parent_path() / "src/apps" / name;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The cells of a CSV table file by column, its comment lines ("#...") and
// empty lines aside. A row with fewer cells than the header fails.
inline std::map<std::string, std::vector<std::string>> columns_of(const std::filesystem::path& file) {
    std::istringstream in(read_file(file));
    std::vector<std::string> header;
    std::map<std::string, std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        for (std::size_t from = 0;;) {
            const std::size_t comma = line.find(',', from);
            cells.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        if (header.empty()) {
            header = std::move(cells);
            continue;
        }
        if (cells.size() < header.size()) throw std::runtime_error(file.string() + ": a row shorter than its header");
        for (std::size_t i = 0; i < header.size(); ++i) out[header[i]].push_back(cells[i]);
    }
    return out;
}

// The column that names the stations of a table read by columns_of:
// "station_id" where the table has it, else "site_id".
inline std::string id_column(const std::map<std::string, std::vector<std::string>>& c) {
    return c.contains("station_id") ? "station_id" : "site_id";
}

// Per station of a table read by columns_of (by id_column), the row of its
// value in `column` (the last row that has one); rows whose cell is empty
// or "nan" left out.
inline std::map<std::string, std::size_t> rows_with_value(const std::map<std::string, std::vector<std::string>>& c,
                                                          const std::string& column) {
    std::map<std::string, std::size_t> out;
    const auto& ids = c.at(id_column(c));
    const auto& cells = c.at(column);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!cells[i].empty() && cells[i] != "nan") out[ids[i]] = i;
    }
    return out;
}

// The station file `file` of `stations` (each with an id, a lat and a
// lon): the header line, then each station named by its id, at 100 m.
template <class Stations>
void write_station_file(const std::filesystem::path& file, const Stations& stations) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream st(file);
    st << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
    for (const auto& s : stations) st << fmt::format("{},{},{},{},100\n", s.id, s.id, s.lat, s.lon);
}

// Sets an environment variable for the life of the object, then puts back
// what was there before (unset when it was unset). For code that reads the
// user's folders: a test gives it a HOME of its own.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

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

// Files in `dir` whose names end in ".tmp" (what a failed write would leave).
inline std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    }
    return out;
}

// Runs `body` in a child process whose files may not grow beyond
// `max_file_bytes` (writes past it fail with EFBIG instead of a signal).
// The child ends through exit() with body's result, so that libraries run
// their shutdown as in a real program. Returns the exit status, or 128 +
// the signal number when the child was killed.
inline int run_with_file_size_limit(rlim_t max_file_bytes, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{max_file_bytes, max_file_bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        std::exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The signals that end a process and that zem answers by removing what it
// was writing or holding (see base/interrupts.hpp), each with its name.
struct EndingSignal {
    int signo;
    const char* name;
};
inline constexpr EndingSignal kEndingSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

}  // namespace zem_test
