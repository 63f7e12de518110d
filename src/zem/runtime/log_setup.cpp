#include "zem/runtime/log_setup.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "zem/base/errors.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/support/version.hpp"

namespace zem::log_setup {

namespace {

namespace zlog = zem::log;

constexpr const char* LOG_FORMAT = "[%(asctime)s] %(levelname)s: %(message)s";
constexpr const char* LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";

// Loggers of the plotting, imaging and geodata libraries: their chatter
// below warning stays out of the run log even in debug runs.
constexpr std::array<std::string_view, 6> LIBRARY_LOGGERS = {
    "matplotlib", "PIL", "fiona", "fiona.env", "rasterio", "gdal",
};

struct InputKeys {
    std::string_view flag_key;
    std::string_view path_key;
    std::string_view available;  // followed by the path value
    std::string_view not_found;  // idem, when nothing exists there
    std::string_view missing;
    std::string_view folder;     // idem, when a folder stands where a file is read; empty: a folder serves
    // The input is used whenever its path is set, whatever the flag says:
    // a station file named in the configuration is read by the station
    // steps and the collocation even with `use_station_file` false.
    bool used_when_set = false;
};

constexpr std::array<InputKeys, 3> INPUTS = {{
    {"use_mod", "mod_path", "Model input path available: ", "Model input path not found: ",
     "No model input path ('mod_path') provided. Model processing will be skipped.", ""},
    {"use_obs", "obs_path", "Observation input path available: ", "Observation input path not found: ",
     "No observation input path ('obs_path') provided. Observation processing will be skipped.", ""},
    {"use_station_file", "station_file", "Station file available: ", "Station file not found: ",
     "No station file provided. Region-based station selection will be used if needed.",
     "Station file is a folder, not a file: ", true},
}};

// A path key that holds a text that is not empty.
bool path_set(const Value& config, std::string_view key) {
    const Value value = get(config, key);
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

}  // namespace

TqdmLoggingHandler::TqdmLoggingHandler(zlog::Level level) : Handler(level) {}

void TqdmLoggingHandler::emit(const zlog::Record& record) {
    try {
        const std::string text = format(record);
        ProgressBar::write(text, stderr);
        flush();
    } catch (const std::exception& e) {
        handle_error(record, e);
    }
}

void setup_logging(const std::string& log_file_path, bool debug) {
    zlog::set_level(debug ? zlog::Level::debug : zlog::Level::info);
    // Detached only: a handler closes its file when its last user lets go.
    zlog::clear_handlers();

    auto file_handler = std::make_shared<zlog::FileHandler>(log_file_path);
    file_handler->set_formatter(zlog::Formatter(LOG_FORMAT, LOG_DATE_FORMAT));
    zlog::add_handler(file_handler);

    auto console_handler = std::make_shared<TqdmLoggingHandler>();
    console_handler->set_formatter(zlog::Formatter(LOG_FORMAT, LOG_DATE_FORMAT));
    zlog::add_handler(console_handler);

    for (std::string_view name : LIBRARY_LOGGERS) zlog::get_logger(name).set_level(zlog::Level::warning);

    zlog::info("Logging initialized: {}", log_file_path);
}

void log_zem_banner() {
    const std::string rule(65, '=');
    zlog::info("{}", rule);
    zlog::info("ZEM Version       : {}", version::ZEM_VERSION);
    zlog::info("ZEM Release Date  : {}", version::ZEM_RELEASE_DATE);
    zlog::info("ZEM Mode          : {}", version::ZEM_DISTRIBUTION);
    zlog::info("{}", rule);
}

void log_input_availability(const Value& config) {
    for (const InputKeys& input : INPUTS) {
        if (!truthy(get(config, input.flag_key)) && !(input.used_when_set && path_set(config, input.path_key))) {
            zlog::info("{}", input.missing);
            continue;
        }
        if (!has_key(config, input.path_key)) throw KeyError(py_repr(input.path_key));
        const std::string path = py_str(config.at(std::string(input.path_key)));
        std::error_code ec;
        if (path.empty()) {
            zlog::warning("{}('{}' is empty)", input.not_found, input.path_key);
        } else if (!input.folder.empty() && std::filesystem::is_directory(path, ec)) {
            zlog::warning("{}{}", input.folder, path);
        } else if (std::filesystem::exists(path, ec)) {
            zlog::info("{}{}", input.available, path);
        } else {
            zlog::warning("{}{}", input.not_found, path);
        }
    }
}

}  // namespace zem::log_setup
