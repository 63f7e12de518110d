#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/program.hpp"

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
