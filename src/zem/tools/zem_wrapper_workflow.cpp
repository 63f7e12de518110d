// The launcher's reading of a workflow configuration: its shell part as the
// workflow's bash reads it (workflow_config::read_shell_part), with the bash
// the launcher runs the workflow with.
#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/catalogue/workflow_config.hpp"
#include "zem/tools/zem_wrapper.hpp"
#include "zem/tools/zem_wrapper_internal.hpp"

namespace zem::zem_wrapper {

namespace fs = std::filesystem;

WorkflowConfig parse_workflow_config(const fs::path& workflow_config_path, const std::optional<std::string>& var_filter) {
    WorkflowConfig result{var_filter, {}, std::nullopt, {}};
    std::error_code ec;
    if (!fs::exists(workflow_config_path, ec)) return result;
    if (fs::is_directory(workflow_config_path, ec)) {
        throw RuntimeError(fmt::format("[Errno 21] Is a directory: '{}'", workflow_config_path.string()));
    }
    workflow_config::ShellPart part = workflow_config::read_shell_part(workflow_config_path, detail::workflow_bash());
    for (const auto& line : part.messages) console("WARNING", "Workflow configuration: " + line);
    // Each element of the array is one item of the selection: ";" keeps
    // the items apart whatever they hold (two names that would read as a
    // rename pair when joined by ",", for one).
    const std::string selection = join(part.retrievals, ";");
    if ((!result.var_filter || result.var_filter->empty()) && !selection.empty()) result.var_filter = selection;
    result.workflow_overrides = std::move(part.overrides);
    result.workflow_config_path_str = workflow_config_path.string();
    result.step_names = std::move(part.steps);
    result.retrievals = std::move(part.retrievals);
    return result;
}

}  // namespace zem::zem_wrapper
