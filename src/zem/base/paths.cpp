/*
 * Resolves folders from the environment and the password database, and opens or reads input files
 * after checking what kind of file they are. An unsuitable kind ends in a RuntimeError naming that
 * kind, while a path that stat or open fails on is mostly told through the return value, so
 * callers have to handle both. The home folder found here serves the tool's own folder as well as
 * a leading "~". Nothing is cached, so a changed environment variable counts from the next call
 * on.
 */
#include "zem/base/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace zem {

bool is_single_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL is refused because system calls take C strings and would end the name there.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

[[noreturn]] void refuse_not_regular(const std::filesystem::path& path, mode_t mode) {
    throw RuntimeError(fmt::format("{}: not a regular file ({})", path.string(), file_kind(mode)));
}

}  // namespace

const char* file_kind(unsigned mode) {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISFIFO(mode) ? "a named pipe"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISLNK(mode)  ? "a symbolic link"
                            : "not a file";
}

bool regular_input_file(const std::filesystem::path& path) {
    struct stat st {};
    // Any failure of stat gives false, not only a missing file; symbolic links are followed, so
    // the kind tested is the target's.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) refuse_not_regular(path, st.st_mode);
    return true;
}

int open_regular_input_file(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before its kind could be
    // checked. The check uses the descriptor, so it concerns the very file that was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, which the caller reads after -1.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_not_regular(path, st.st_mode);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Returns at most max_bytes + 1 bytes, so a size above max_bytes tells the caller that the text
// was too long: with a limit of 10, a file of 50 bytes gives 11.
std::optional<std::string> read_whole_text(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Pipes and character devices pass, so input can also come from a stream such as /dev/stdin.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) refuse_not_regular(path, st.st_mode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file removed since the stat counts as missing, like one that was never there.
        if (errno == ENOENT) return std::nullopt;
        throw RuntimeError(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    std::string text;
    char block[65536];
    while (text.size() <= max_bytes) {
        const ssize_t n = ::read(fd, block, std::min(sizeof block, max_bytes + 1 - text.size()));
        // A signal arrived before any data did; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw RuntimeError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

namespace {

std::string passwd_home(const char* user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (user) {
        getpwnam_r(user, &pw, buf.data(), buf.size(), &result);
    } else {
        getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    }
    // The result points into buf, so it is copied out before buf goes; an unknown user gives an
    // empty string.
    return result && result->pw_dir ? std::string(result->pw_dir) : std::string();
}

}  // namespace

std::string home_dir() {
    const char* h = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (h && *h) return h;
    return passwd_home(nullptr);
}

std::pair<std::string, std::string> tool_home(const std::string& program_dir) {
    if (const char* explicit_home = std::getenv("ZEM_HOME")) return {explicit_home, "explicit"};
    const char* venv_text = std::getenv("VIRTUAL_ENV");
    const std::string venv = venv_text ? venv_text : "";
    const std::filesystem::path home = std::filesystem::absolute(std::filesystem::path(home_dir()));
    if (venv.find("zem-dev") != std::string::npos || program_dir.find("zem-dev") != std::string::npos) {
        const std::filesystem::path dev = home / "zem-dev-run";
        std::error_code ec;
        // With the error_code overload, a folder that cannot be examined leads on to the
        // production one instead of throwing.
        if (std::filesystem::exists(dev, ec)) return {dev.string(), "dev"};
    }
    return {(home / "zem").string(), "production"};
}

std::string expanduser(std::string_view path) {
    if (path.empty() || path[0] != '~') return std::string(path);
    const auto slash = path.find('/');
    // For "~bob/x" the slash is at 4, giving the 3 characters "bob"; for "~/x" the name is empty
    // and means the current user.
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string home = user.empty() ? home_dir() : passwd_home(std::string(user).c_str());
    // With no home known, the path stays as written, tilde included.
    if (home.empty()) return std::string(path);
    if (slash == std::string_view::npos) return home;
    // "~/x" with home "/" gives "/x", not "//x".
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    return home + std::string(path.substr(slash));
}

// Replaces $NAME and ${NAME} in one pass; inserted values are not scanned again, so a "$" inside a
// value stays literal.
std::string expandvars(std::string_view text) {
    auto is_name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t start = i + 1, end;
        std::string name;
        if (start < text.size() && text[start] == '{') {
            const auto close = text.find('}', start + 1);
            if (close == std::string_view::npos) {
                // An unclosed "${" ends the expansion, and the rest is copied unchanged.
                out += text.substr(i);
                break;
            }
            name = std::string(text.substr(start + 1, close - start - 1));
            end = close + 1;
        } else {
            end = start;
            while (end < text.size() && is_name_char(text[end])) ++end;
            name = std::string(text.substr(start, end - start));
        }
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
        } else {
            // Unset variables and empty names such as "${}" stay in the text as written.
            out += text.substr(i, end - i);
        }
        i = end;  // a lone "$" was copied above and is passed over here
    }
    return out;
}

}  // namespace zem
