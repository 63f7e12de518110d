#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/runtime/plugin_hooks.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
namespace zlog = zem::log;
using namespace zem::plugin_hooks;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Mode 0644. The refusal test adds one write bit to it at a time, so that bit alone makes the
// difference.
constexpr fs::perms kOwnerOnlyWrites = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read;

// PLUGIN_MODULE_PATH is shared by the whole process, so the fixture saves it before each test and
// puts it back afterwards. Without that, a later test would start with a scratch folder as its
// default.
class PluginHooks : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        saved_path_ = PLUGIN_MODULE_PATH;
        LogCheckedTest::SetUp();
    }
    void TearDown() override {
        PLUGIN_MODULE_PATH = saved_path_;
        LogCheckedTest::TearDown();
    }

    // A fresh folder for this test, set as the plugin folder. A library
    // stays loaded for the whole process, so a repeated test gets a new path.
    fs::path use_plugin_folder(const std::string& name) {
        // Static, so the number keeps rising across tests and repeats: the first folder made ends
        // in _0, the next in _1, whatever its name.
        static int serial = 0;
        const fs::path dir = zem_test::scratch_dir("plugin_hooks_test_" + name + "_" + std::to_string(serial++));
        // The plugin folder sits one level down, which leaves its parent as a place for libraries
        // that lie outside it.
        fs::create_directories(dir / "plugin");
        PLUGIN_MODULE_PATH = (dir / "plugin").string();
        return dir / "plugin";
    }

    // Copies the test plugin library to `path`, writable by its owner only.
    static void install_plugin(const fs::path& path, fs::perms perms = kOwnerOnlyWrites) {
        // The mode is set after the copy, so the permissions of the built library have no say in
        // the outcome.
        fs::copy_file(ZEM_TEST_PLUGIN_LIBRARY, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, perms);
    }

    // Reads the counter inside the loaded library through its symbol. A missing symbol gives -1,
    // which no expected count matches.
    static int init_count(const PluginModule& module) {
        const int* count = static_cast<const int*>(module.symbol("zem_test_plugin_init_count"));
        return count ? *count : -1;
    }

    std::string saved_path_;
};

}  // namespace

TEST_F(PluginHooks, DefaultFolderIsFixedAtStart) {
    // The value saved in SetUp is the default here, because TearDown undoes what earlier tests
    // set.
    EXPECT_EQ(saved_path_, zem::expanduser("~/zem/plugin"));
    const char* home = std::getenv("HOME");
    const std::string old_home = home ? home : "";
    setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(PLUGIN_MODULE_PATH, saved_path_);
    setenv("HOME", old_home.c_str(), 1);
}

TEST_F(PluginHooks, NoPluginFileLogsNotFound) {
    const fs::path folder = use_plugin_folder("not_found");
    fs::create_directory(folder / "dir_plugin.so");  // a folder is no plugin file

    EXPECT_EQ(try_import_plugin_module("absent"), nullptr);
    EXPECT_EQ(try_import_plugin_module("dir_plugin"), nullptr);
    // Changing the folder between two calls shows that it is read at each import: the third
    // message names the new one.
    PLUGIN_MODULE_PATH = (folder / "missing_folder").string();
    EXPECT_EQ(try_import_plugin_module("absent"), nullptr);

    EXPECT_THAT(logs->messages(),
                ElementsAre("[PLUGIN] Module 'absent' not found in " + folder.string(),
                            "[PLUGIN] Module 'dir_plugin' not found in " + folder.string(),
                            "[PLUGIN] Module 'absent' not found in " + (folder / "missing_folder").string()));
    // A name that was not found leaves nothing registered, unlike a plugin that fails while
    // loading.
    EXPECT_EQ(imported_plugin_module("dir_plugin"), nullptr);
}

TEST_F(PluginHooks, LoadsAPluginAndRunsItsInitOnEveryImport) {
    const fs::path folder = use_plugin_folder("load");
    install_plugin(folder / "good_plugin.so");

    auto first = try_import_plugin_module("good_plugin");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "good_plugin");
    EXPECT_EQ(first->path(), (folder / "good_plugin.so").string());
    EXPECT_EQ(init_count(*first), 1);
    EXPECT_EQ(imported_plugin_module("good_plugin"), first);

    // The library is still loaded, so its counter goes on from 1 to 2, while the module object is
    // a new one and replaces the first in the registry. Holding `first` keeps its address from
    // being reused, so comparing the pointers is meaningful.
    auto second = try_import_plugin_module("good_plugin");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(init_count(*second), 2);
    EXPECT_EQ(imported_plugin_module("good_plugin"), second);

    EXPECT_THAT(logs->messages(), ElementsAre("[PLUGIN] Loaded plugin module: good_plugin",
                                              "[PLUGIN] Loaded plugin module: good_plugin"));
    for (const auto& e : logs->entries()) EXPECT_EQ(e.level, zlog::Level::info);
}

TEST_F(PluginHooks, LinkToAPluginFileLoads) {
    const fs::path folder = use_plugin_folder("link");
    // The real file lies outside the plugin folder and is reached through a link inside it. The
    // rule on names limits what may be asked for, not where a link leads.
    install_plugin(folder.parent_path() / "real.so");
    fs::create_symlink(folder.parent_path() / "real.so", folder / "linked.so");

    auto module = try_import_plugin_module("linked");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(init_count(*module), 1);
}

TEST_F(PluginHooks, FailingPluginIsReportedAndStaysRegistered) {
    const fs::path folder = use_plugin_folder("failing");
    install_plugin(folder / "failing_plugin.so");
    std::ofstream(folder / "broken.so") << "not a shared library\n";
    // The mode of a newly written file depends on the umask. A group-writable file would be
    // refused for its permissions and would not get as far as the loader.
    fs::permissions(folder / "broken.so", kOwnerOnlyWrites);

    EXPECT_EQ(try_import_plugin_module("failing_plugin"), nullptr);
    EXPECT_EQ(try_import_plugin_module("broken"), nullptr);

    const auto messages = logs->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[PLUGIN] Failed to load plugin module 'failing_plugin': init failed for failing_plugin");
    // The rest of the message depends on the system's loader, so just the prefix and the file name
    // are checked.
    EXPECT_THAT(messages[1], StartsWith("[PLUGIN] Failed to load plugin module 'broken': "));
    EXPECT_THAT(messages[1], HasSubstr("broken.so"));

    auto failed = imported_plugin_module("failing_plugin");
    ASSERT_NE(failed, nullptr);
    // The plugin raises its counter before it throws, so 1 shows that init was entered and that
    // the registered module can still look up symbols.
    EXPECT_EQ(init_count(*failed), 1);
    EXPECT_NE(imported_plugin_module("broken"), nullptr);
}

TEST_F(PluginHooks, RefusesNamesOutsideTheFolderAndFilesOthersMayWrite) {
    const fs::path folder = use_plugin_folder("refused");
    // These files exist so that a refusal can't be mistaken for a missing file: "../outside" leads
    // to outside.so, and "x.so" with the suffix added is x.so.so.
    install_plugin(folder.parent_path() / "outside.so");
    install_plugin(folder / "x.so.so");
    install_plugin(folder / "group_writable.so", kOwnerOnlyWrites | fs::perms::group_write);
    install_plugin(folder / "world_writable.so", kOwnerOnlyWrites | fs::perms::others_write);

    for (const char* name : {"../outside", "plugin/../outside", "", ".", "..", "x.so", "9lives", "with-dash"}) {
        SCOPED_TRACE(name);
        // Cleared for each name, since ElementsAre matches the whole log and not just its last
        // message.
        logs->clear();
        EXPECT_EQ(try_import_plugin_module(name), nullptr);
        EXPECT_THAT(logs->messages(),
                    ElementsAre(std::string("[PLUGIN] Failed to load plugin module '") + name +
                                "': a plugin module name is letters, digits and underscores, not starting with a digit"));
        EXPECT_EQ(imported_plugin_module(name), nullptr);
    }
    // These names are well formed, so here the file's mode decides, and the message gives the full
    // path. Nothing is registered in either kind of refusal.
    for (const char* name : {"group_writable", "world_writable"}) {
        SCOPED_TRACE(name);
        logs->clear();
        EXPECT_EQ(try_import_plugin_module(name), nullptr);
        const fs::path file = folder / (std::string(name) + ".so");
        EXPECT_THAT(logs->messages(),
                    ElementsAre(std::string("[PLUGIN] Failed to load plugin module '") + name + "': " + file.string() +
                                " is writable by users other than its owner"));
        EXPECT_EQ(imported_plugin_module(name), nullptr);
    }
}
