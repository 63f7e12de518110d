// A plugin for the import tests: counts how often its init entry ran, and
// fails on purpose when imported under a name that begins with "failing".
#include <stdexcept>
#include <string>

#include "zem/runtime/plugin_hooks.hpp"

extern "C" {

int zem_test_plugin_init_count = 0;

void zem_plugin_init(zem::plugin_hooks::PluginModule& module) {
    ++zem_test_plugin_init_count;
    if (module.name().rfind("failing", 0) == 0) throw std::runtime_error("init failed for " + module.name());
}

}
