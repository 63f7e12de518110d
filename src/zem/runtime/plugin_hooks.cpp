/*
 * Loads a shared library by module name, runs its init entry and keeps the latest import of each
 * name in a process-wide table. An import checks the name first, then the file's kind and
 * permission bits, and only then creates the module, registers it and calls load(). The
 * mutex-guarded table shares ownership with the callers, so a module's handle is closed once both
 * have let go. A refused name or file, and a std::exception from loading, end in a log line and
 * nullptr.
 */
#include "zem/runtime/plugin_hooks.hpp"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"

namespace zem::plugin_hooks {

std::string PLUGIN_MODULE_PATH = expanduser("~/zem/plugin");

namespace {

namespace fs = std::filesystem;

constexpr const char* PLUGIN_FILE_EXTENSION = ".so";

// One file name component that cannot leave the plugin folder or smuggle
// in an extension: [A-Za-z_][A-Za-z0-9_]*.
bool is_plugin_module_name(std::string_view name) {
    // Digits are allowed from the second character on: "a1" passes, "1a" and the empty name do
    // not.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct ModuleTable {
    std::mutex mutex;
    // std::less<> lets find() take a string_view without building a std::string.
    std::map<std::string, std::shared_ptr<PluginModule>, std::less<>> modules;
};

ModuleTable& module_table() {
    static ModuleTable table;
    return table;
}

void register_module(const std::shared_ptr<PluginModule>& module) {
    ModuleTable& t = module_table();
    std::lock_guard lock(t.mutex);
    // Drops the table's reference to an earlier module of that name; if it was the last one, that
    // module's destructor runs here, under the lock.
    t.modules[module->name()] = module;
}

void log_failure(std::string_view module_name, std::string_view reason) {
    zem::log::info("[PLUGIN] Failed to load plugin module '{}': {}", module_name, reason);
}

}  // namespace

PluginModule::PluginModule(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

PluginModule::~PluginModule() {
    // The library is loaded with RTLD_NODELETE: this only drops our reference.
    if (handle_) dlclose(handle_);
}

void* PluginModule::symbol(const char* symbol_name) const {
    return handle_ ? dlsym(handle_, symbol_name) : nullptr;
}

void PluginModule::load() {
    // Resolve everything now, so a library with missing symbols fails here
    // and not in the middle of a run; keep its code mapped for good.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        // dlerror() clears its text when read, so it is called once and the result kept.
        const char* why = dlerror();
        throw RuntimeError(why ? why : fmt::format("cannot load {}", path_));
    }
    auto init = reinterpret_cast<PluginInit>(dlsym(handle_, PLUGIN_INIT_SYMBOL));
    // handle_ stays set when this or the init entry throws; the destructor releases it later.
    if (!init) throw RuntimeError(fmt::format("{} does not export {}", path_, PLUGIN_INIT_SYMBOL));
    init(*this);
}

std::shared_ptr<PluginModule> try_import_plugin_module(std::string_view module_name) {
    if (!is_plugin_module_name(module_name)) {
        log_failure(module_name, "a plugin module name is letters, digits and underscores, not starting with a digit");
        return nullptr;
    }
    const std::string folder = PLUGIN_MODULE_PATH;
    const fs::path path = fs::path(folder) / (std::string(module_name) + PLUGIN_FILE_EXTENSION);

    const fs::file_status st = fs::status(path);  // follows links
    if (!fs::is_regular_file(st)) {
        zem::log::info("[PLUGIN] Module '{}' not found in {}", module_name, folder);
        return nullptr;
    }
    // Code that someone else could have replaced is not run.
    if ((st.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
        log_failure(module_name, fmt::format("{} is writable by users other than its owner", path.string()));
        return nullptr;
    }

    auto module = std::make_shared<PluginModule>(std::string(module_name), path.string());
    // The table's lock is released again before load(), so an init entry can look up its own
    // module through imported_plugin_module without a deadlock.
    register_module(module);
    try {
        module->load();
        zem::log::info("[PLUGIN] Loaded plugin module: {}", module_name);
    } catch (const std::exception& e) {
        log_failure(module_name, e.what());
        return nullptr;
    }
    return module;
}

std::shared_ptr<PluginModule> imported_plugin_module(std::string_view module_name) {
    ModuleTable& t = module_table();
    std::lock_guard lock(t.mutex);
    auto it = t.modules.find(module_name);
    return it == t.modules.end() ? nullptr : it->second;
}

}  // namespace zem::plugin_hooks
