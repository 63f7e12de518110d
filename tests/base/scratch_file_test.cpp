// The temporary file without a name: bytes read back where they were
// written, nothing left in its folder, and errors that name the owner and
// the folder.
#include "zem/base/scratch_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zem/base/errors.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;

TEST(ScratchFile, ReadsBackWhatWasWrittenAndLeavesNothing) {
    const fs::path dir = zem_test::scratch_dir("scratch_file");
    {
        zem::ScratchFile file(dir, "test");
        const std::string a = "first piece", b = "second";
        file.write_at(b.data(), b.size(), 100);  // past the end: a hole before it
        file.write_at(a.data(), a.size(), 0);
        std::string got(b.size(), '\0');
        file.read_at(got.data(), got.size(), 100);
        EXPECT_EQ(got, b);
        got.assign(a.size(), '\0');
        file.read_at(got.data(), got.size(), 0);
        EXPECT_EQ(got, a);
        EXPECT_TRUE(fs::is_empty(dir));
        // A read past what was written fails, naming the owner and the folder.
        try {
            file.read_at(got.data(), got.size(), 200);
            ADD_FAILURE() << "read past the end";
        } catch (const zem::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("test: cannot read a temporary file in " + dir.string() + ": ", 0),
                      0u)
                << e.what();
        }
    }
    EXPECT_TRUE(fs::is_empty(dir));
    try {
        zem::ScratchFile missing(dir / "no_such_folder", "matched records");
        ADD_FAILURE() << "made in a folder that does not exist";
    } catch (const zem::RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "matched records: cannot create a temporary file in " + (dir / "no_such_folder").string(), 0),
                  0u)
            << e.what();
    }
}
