#pragma once
// zem::plugin_hooks: optional code of the user's own, imported by name.
//
// A plugin is a shared library "<module_name>.so" in the plugin folder
// (PLUGIN_MODULE_PATH). It exports an init entry
//     extern "C" void zem_plugin_init(zem::plugin_hooks::PluginModule& module);
// that runs on every import of the plugin and may throw a std::exception to
// say it failed. try_import_plugin_module loads the library by its absolute
// path, runs the entry and hands back the module; a missing plugin, or one
// that fails to load, is reported in the log and gives nullptr, and the run
// goes on.
//
// A library stays mapped once loaded (its code may still be referenced
// after its module is replaced), so a plugin file changed on disk is not
// reloaded by a later import in the same process; its init entry runs again.
#include <memory>
#include <string>
#include <string_view>

namespace zem::plugin_hooks {

// The plugin folder: "~/zem/plugin" with "~" replaced by the user's home
// folder, worked out once when the program starts (a later change of $HOME
// does not move it). Read at every import, so assigning another folder
// takes effect at the next import.
extern std::string PLUGIN_MODULE_PATH;

// Name of the init entry every plugin library exports.
inline constexpr const char* PLUGIN_INIT_SYMBOL = "zem_plugin_init";

// One import of a plugin library.
class PluginModule {
public:
    PluginModule(std::string name, std::string path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // The module name asked for, and the library's path.
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // The address of a symbol the library exports; nullptr when it exports
    // none of that name or was never loaded.
    void* symbol(const char* symbol_name) const;

private:
    friend std::shared_ptr<PluginModule> try_import_plugin_module(std::string_view module_name);
    // Loads the library and runs its init entry; throws on failure.
    void load();

    std::string name_;
    std::string path_;
    void* handle_ = nullptr;
};

using PluginInit = void (*)(PluginModule& module);

// Imports the plugin `module_name` from PLUGIN_MODULE_PATH and logs one of
//     "[PLUGIN] Loaded plugin module: <name>"
//     "[PLUGIN] Module '<name>' not found in <plugin folder>"
//     "[PLUGIN] Failed to load plugin module '<name>': <error text>"
// at info level. Returns the new module, or nullptr when there is no plugin
// file (a folder of that name does not count; a link to a file does) or it
// failed. Every import makes a new module and registers it under its name
// before the init entry runs, replacing an earlier one; a module whose init
// failed stays registered.
// Refused with the failure line, before anything is loaded: a name that is
// not letters, digits and underscores (not starting with a digit), and a
// file that users other than its owner may write.
// Errors while checking the file (other than its absence) reach the caller,
// and so do exceptions that are not std::exception (ExitRequest).
std::shared_ptr<PluginModule> try_import_plugin_module(std::string_view module_name);

// The module registered last under `module_name`, or nullptr.
std::shared_ptr<PluginModule> imported_plugin_module(std::string_view module_name);

}  // namespace zem::plugin_hooks
