#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/program.hpp"

namespace {

// Sets GLIBC_TUNABLES (or unsets it) while alive; puts it back after.
class Tunables {
public:
    explicit Tunables(const std::optional<std::string>& value) {
        if (const char* v = std::getenv("GLIBC_TUNABLES")) before_ = v;
        set(value);
    }
    ~Tunables() { set(before_); }
    Tunables(const Tunables&) = delete;
    Tunables& operator=(const Tunables&) = delete;

    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("GLIBC_TUNABLES", value->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
    }

private:
    std::optional<std::string> before_;
};

std::optional<std::string> tunables_now() {
    const char* v = std::getenv("GLIBC_TUNABLES");
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// What printenv, started through exec_with_huge_page_heaps in a child
// process, prints of GLIBC_TUNABLES.
std::string tunables_of_program_started() {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        char name[] = "printenv", key[] = "GLIBC_TUNABLES";
        char* argv[] = {name, key, nullptr};
        zem::exec_with_huge_page_heaps("/usr/bin/printenv", argv);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

TEST(Program, ProgramStartedWithHugePageHeaps) {
    const struct {
        std::optional<std::string> before;
        std::string seen;
    } cases[] = {
        {std::nullopt, "glibc.malloc.hugetlb=1\n"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1\n"},
        // a choice made already is kept, whatever it is
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0\n"},
        {"glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2\n"},
    };
    for (const auto& c : cases) {
        const Tunables set(c.before);
        EXPECT_EQ(tunables_of_program_started(), c.seen) << c.before.value_or("(unset)");
        EXPECT_EQ(tunables_now(), c.before);
    }
}

TEST(Program, ProgramThatCannotStartLeavesTheEnvironmentAsItWas) {
    char name[] = "missing";
    char* argv[] = {name, nullptr};
    for (const auto& before : {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.arena_max=2")}) {
        const Tunables set(before);
        errno = 0;
        zem::exec_with_huge_page_heaps("/nonexistent/zem-missing-program", argv);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(tunables_now(), before);
    }
}

TEST(Program, ProgramBesideTheRunningOne) {
    // The running program's own path when known; else its name as typed,
    // found through PATH as the shell found it when it holds no slash (not
    // in the current folder, unless PATH names it).
    namespace fs = std::filesystem;
    const fs::path dir = zem_test::scratch_dir("program_beside");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "plain");
    for (const char* f : {"bin/zem-py", "plain/zem-py"}) std::ofstream(dir / f) << "#!/bin/sh\n";
    fs::permissions(dir / "bin/zem-py", fs::perms::owner_all);
    fs::permissions(dir / "plain/zem-py", fs::perms::owner_read);  // not a program
    const std::string bin = (dir / "bin").string(), plain = (dir / "plain").string();
    const struct {
        std::string self;
        const char* argv0;
        std::optional<std::string> path;
        std::string want;
    } cases[] = {
        {"/opt/zem/bin/zem-py", "zem-py", "/usr/bin", "/opt/zem/bin/zem-py-run"},
        {"", "/opt/zem/bin/zem-py", "/usr/bin", "/opt/zem/bin/zem-py-run"},
        {"", "./zem-py", std::nullopt, "./zem-py-run"},
        {"", "zem-py", "/nonexistent:" + plain + ":" + bin + ":/usr/bin", bin + "/zem-py-run"},
        {"", "zem-py", "/nonexistent:" + plain, ""},
        {"", "zem-py", std::nullopt, ""},
        {"", nullptr, "/usr/bin", ""},
    };
    for (const auto& c : cases) {
        const char* path = c.path ? c.path->c_str() : nullptr;
        EXPECT_EQ(zem::detail::program_beside("zem-py-run", c.self, c.argv0, path), c.want)
            << c.self << " " << (c.argv0 ? c.argv0 : "(none)") << " " << c.path.value_or("(unset)");
    }
}
