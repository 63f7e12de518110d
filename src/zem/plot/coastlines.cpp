#include "zem/plot/coastlines.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/paths.hpp"

extern char** environ;

namespace zem::plot {
namespace {

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away, or by an interrupt.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zem-gmt-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw RuntimeError(fmt::format("cannot create a temporary folder: {}", std::strerror(errno)));
        path_ = tmpl;
        interrupts::remove_on_interrupt(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        interrupts::release_on_interrupt(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Output of a program started with an argument vector (no shell), run in a
// temporary folder of its own: gmt leaves a "gmt.history" file in its
// working folder whatever its options say.
std::string run_program(const std::vector<std::string>& args) {
    const ScratchDir workdir;
    int fds[2];
    if (pipe(fds) != 0) throw RuntimeError(fmt::format("cannot start {}: {}", args[0], std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workdir.path().c_str());
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = 0;
    // An interrupt hands it the signal and waits for it before the folder goes.
    interrupts::start_child(
        [&] {
            rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
            return rc == 0 ? pid : 0;
        },
        args[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw RuntimeError(fmt::format("cannot run the program '{}' ({}); coastlines need the Debian packages gmt "
                                       "and gmt-gshhg-low",
                                       args[0], std::strerror(rc)));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    const std::optional<int> waited = interrupts::wait_child(pid);
    const int status = waited.value_or(-1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw RuntimeError(fmt::format("'{}' failed (status {})", fmt::join(args, " "), status));
    return out;
}

// GMT's multi-segment text: "> header" lines between "lon lat" lines.
std::vector<Polyline> parse_segments(const std::string& text) {
    std::vector<Polyline> out;
    Polyline cur;
    auto flush = [&] {
        if (cur.lon.size() >= 2) out.push_back(std::move(cur));
        cur = Polyline{};
    };
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            flush();
            continue;
        }
        double lon = 0, lat = 0;
        if (std::sscanf(line.c_str(), "%lf %lf", &lon, &lat) == 2) {
            cur.lon.push_back(lon);
            cur.lat.push_back(lat);
        }
    }
    flush();
    return out;
}

std::string segments_text(const std::vector<Polyline>& segs) {
    std::string out;
    for (const auto& p : segs) {
        out += ">\n";
        for (std::size_t i = 0; i < p.lon.size(); ++i) out += fmt::format("{:.6f}\t{:.6f}\n", p.lon[i], p.lat[i]);
    }
    return out;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Memory {
    std::mutex mutex;
    std::map<std::string, CoastLines> lines;
};

Memory& memory() {
    static Memory m;
    return m;
}

}  // namespace

char coast_resolution(double lon0, double lon1, double, double) {
    const double span = std::fabs(lon1 - lon0);
    if (span > 120) return 'c';
    if (span > 30) return 'l';
    return 'i';
}

std::filesystem::path coast_cache_dir() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::filesystem::path(x) / "zem" / "coastlines";
    return std::filesystem::path(home_dir()) / ".cache" / "zem" / "coastlines";
}

const CoastLines& coast_lines(double lon0, double lon1, double lat0, double lat1, bool lakes) {
    // the region rounded outwards to 5 degrees, so nearby regions share their lines
    const int w = static_cast<int>(std::floor(lon0 / 5) * 5), e = static_cast<int>(std::ceil(lon1 / 5) * 5);
    const int s = std::max(-90, static_cast<int>(std::floor(lat0 / 5) * 5));
    const int n = std::min(90, static_cast<int>(std::ceil(lat1 / 5) * 5));
    const char res = coast_resolution(w, e, s, n);
    // shorelines of the sea (GSHHG level 1), or with lakes also those of
    // lakes, islands in lakes and ponds on them (levels 2-4); features below
    // the area (km²) that shows at the resolution are left out
    const int min_area = res == 'c' ? 0 : res == 'l' ? 50 : 10;
    const int max_level = lakes ? 4 : 1;
    const std::string key = fmt::format("{}{}L{}_{}_{}_{}_{}", res, min_area, max_level, w, e, s, n);
    Memory& mem = memory();
    std::lock_guard lock(mem.mutex);
    if (auto it = mem.lines.find(key); it != mem.lines.end()) return it->second;

    CoastLines lines;
    lines.resolution = res;
    const std::filesystem::path dir = coast_cache_dir();
    const std::filesystem::path coast_file = dir / ("coast_" + key + ".txt");
    const std::filesystem::path border_file = dir / ("borders_" + key + ".txt");
    std::error_code ec;
    if (std::filesystem::exists(coast_file, ec) && std::filesystem::exists(border_file, ec)) {
        lines.coast = parse_segments(read_all(coast_file));
        lines.borders = parse_segments(read_all(border_file));
    } else {
        const std::string region = fmt::format("-R{}/{}/{}/{}", w, e, s, n);
        const std::string d = fmt::format("-D{}", res);
        const std::string area = fmt::format("-A{}/1/{}", min_area, max_level);
        std::filesystem::create_directories(dir, ec);
        // The lines as the cache holds them (six decimals), so that a map
        // drawn before the cache was filled is the same as one drawn from it.
        const std::string coast_text = segments_text(
            parse_segments(run_program({"gmt", "coast", region, d, area, "-W", "-M", "--GMT_HISTORY=false"})));
        const std::string border_text = segments_text(
            parse_segments(run_program({"gmt", "coast", region, d, "-N1", "-M", "--GMT_HISTORY=false"})));
        lines.coast = parse_segments(coast_text);
        lines.borders = parse_segments(border_text);
        // written whole under a temporary name, then renamed: readers never see half a file
        if (!ec) {
            for (const auto& [file, text] : {std::pair{coast_file, &coast_text}, std::pair{border_file, &border_text}}) {
                try {
                    write_file_atomically(file, *text);
                } catch (const std::exception&) {
                    // Only a cache: the lines are in memory all the same.
                }
            }
        }
    }
    // gmt writes longitudes in its own convention (-180..180 for most
    // regions): the lines are moved into the region's, [w, w + 360), and
    // split where a line crosses the seam, so a region past 180 degrees (the
    // Pacific, 120..290) gets its lines in place and no line across the map.
    for (auto* segs : {&lines.coast, &lines.borders}) {
        std::vector<Polyline> wrapped;
        for (const auto& p : *segs) {
            Polyline cur;
            for (std::size_t i = 0; i < p.lon.size(); ++i) {
                double x = std::fmod(p.lon[i] - w, 360.0);
                if (x < 0) x += 360.0;
                x += w;
                if (!cur.lon.empty() && std::fabs(x - cur.lon.back()) > 180.0) {
                    if (cur.lon.size() > 1) wrapped.push_back(std::move(cur));
                    cur = Polyline{};
                }
                cur.lon.push_back(x);
                cur.lat.push_back(p.lat[i]);
            }
            if (cur.lon.size() > 1) wrapped.push_back(std::move(cur));
        }
        *segs = std::move(wrapped);
    }
    return mem.lines.emplace(key, std::move(lines)).first->second;
}

namespace testing {
void clear_coast_memory() {
    std::lock_guard lock(memory().mutex);
    memory().lines.clear();
}
}  // namespace testing

}  // namespace zem::plot
