/*
 * Carries a command-line program from its first descriptors to its exit status. The descriptor
 * setup comes before anything else opens a file, because it relies on the lowest free number being
 * handed out. The entry then runs inside a catch-all, and its status is settled only after
 * buffered output has been written, since a write error may show up that late. Argument reading
 * reports through the streams it is given and returns a status instead of exiting, so the caller
 * decides when to stop.
 */
#include "zem/base/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/console.hpp"
#include "zem/base/interrupts.hpp"

// Set for this file alone by src/zem/base/CMakeLists.txt.
#if !defined(ZEM_VERSION_TEXT) || !defined(ZEM_RELEASE_DATE_TEXT)
#error "the build must define ZEM_VERSION_TEXT and ZEM_RELEASE_DATE_TEXT"
#endif

namespace zem {

std::string version_line(std::string_view name) {
    return std::string(name) + " " + ZEM_VERSION_TEXT + " (" + ZEM_RELEASE_DATE_TEXT + ")";
}

int misuse(std::ostream& err, std::string_view name, std::string_view problem) {
    err << name << ": error: " << problem << "\nTry '" << name << " --help'.\n";
    return 2;
}

bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Arguments are judged left to right and the first one that settles the matter wins: "--help
// --bogus" returns 0, "--bogus --help" returns 2. On such an early return `operands` may already
// hold the arguments before it.
std::optional<int> read_command_line(int argc, char** argv, std::string_view name, std::string_view help,
                                     std::vector<std::string>& operands, std::ostream& out, std::ostream& err) {
    operands.clear();
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        // Only the first "--" is dropped: "-- -x --" leaves the operands "-x" and "--".
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "-h" || arg == "--help")) {
            out << help;
            return 0;
        } else if (options && arg == "--version") {
            out << version_line(name) << "\n";
            return 0;
        } else if (options && is_option(arg)) {
            return misuse(err, name, "unknown option '" + std::string(arg) + "'");
        } else {
            operands.emplace_back(arg);
        }
    }
    return std::nullopt;
}

std::string detail::program_beside(const std::string& name, const std::string& self, const char* argv0,
                                   const char* path) {
    namespace fs = std::filesystem;
    fs::path dir;
    const std::string_view arg = argv0 ? argv0 : "";
    if (!self.empty()) {
        dir = fs::path(self).parent_path();
    } else if (arg.find('/') != std::string_view::npos) {
        dir = fs::path(arg).parent_path();
    } else if (!arg.empty() && path != nullptr) {
        // The first folder of PATH holding it, as the shell looked it up (an
        // empty entry: the current folder).
        std::string_view rest = path;
        // With PATH "/a::/b" the folders tried are "/a", "." and "/b"; when none matches, `dir`
        // stays empty.
        for (;;) {
            const std::size_t colon = rest.find(':');
            const fs::path folder(colon == std::string_view::npos ? rest : rest.substr(0, colon));
            const fs::path at = folder.empty() ? fs::path(".") : folder;
            if (::access((at / arg).c_str(), X_OK) == 0) {
                dir = at;
                break;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (dir.empty()) return "";
    return (dir / name).string();
}

void open_standard_descriptors() {
    // Ascending order matters: by the time `fd` is tried, the lower numbers have been dealt with.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, those below it being open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // When open already returned `fd`, closing it would undo the repair, so only a different
        // number is duplicated and closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int run_program(ProgramEntry entry, int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Stays 1 when an exception other than ExitRequest ends the entry.
    int status = 1;
    try {
        status = entry(argc, argv, std::cout, std::cerr);
    } catch (const ExitRequest& e) {
        status = e.code;
    } catch (const std::exception& e) {
        std::cerr << trace_text(e) << "\n";
    } catch (...) {
        std::cerr << "unknown error\n";
    }
    // What the program printed is its output too: standard output that
    // could not be written (a full disk, a file-size limit) fails the run,
    // unless it went to a reader that has gone (`| head -1`).
    std::cout.flush();
    console::write_out_all();
    // A nonzero status from the entry is kept, so a failed write replaces only a success.
    if (const int e = console::failure(STDOUT_FILENO); e != 0 && e != EPIPE && status == 0) {
        const std::string name = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "zem";
        std::cerr << name << ": error: cannot write standard output: " << std::strerror(e) << "\n";
        status = 1;
    }
    interrupts::program_finished();
    return status;
}

std::string program_beside(const std::string& name, const char* argv0) {
    std::error_code ec;
    // The error_code overload does not throw; a failed read passes an empty `self`, which makes
    // the lookup fall back to `argv0`.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return detail::program_beside(name, ec ? std::string() : self.string(), argv0, std::getenv("PATH"));
}

}  // namespace zem
