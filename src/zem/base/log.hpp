#pragma once
// The process-wide logger of zem.
//
// One root logger holds a level and an ordered list of handlers. Every part
// of zem logs through it (zem::log::info(...) and friends). The few named
// library loggers (get_logger("matplotlib"), ...) have a level of their own
// and hand what passes it to the root's handlers; a named logger without a
// level of its own follows the root's level.
//
// Messages are fmt format strings checked at compile time:
//     zem::log::info("Loaded {} files from {}", n, dir);
// Building a message costs nothing when its level is filtered out; for work
// done only to build a message, ask first:
//     if (zem::log::enabled(zem::log::Level::debug)) { ... }
//
// Handlers are spdlog sinks underneath (console, append-mode file) or
// classes of their own that override emit(). Records are formatted by a
// Formatter with the "%(name)s" syntax: "[%(asctime)s] %(levelname)s: %(message)s".
// Each handler emits one record at a time, so lines from several threads
// never interleave.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

namespace zem::log {

enum class Level : int {
    notset = 0,
    debug = 10,
    info = 20,
    warning = 30,
    error = 40,
    critical = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for notset).
std::string_view level_name(Level level);

// One log event as handlers see it. The views stay valid only during the
// call that hands the record over.
struct Record {
    std::string_view name;  // logger name: "root" or the library logger's name
    Level level = Level::info;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

// Turns a record into one line of text. The format knows the fields
// %(asctime)s (local time in `datefmt`), %(levelname)s, %(name)s and
// %(message)s, and %% for a percent sign; anything else is refused with
// ValueError when the formatter is built. The line carries no line end.
// It is also a spdlog formatter (adding the line end), so spdlog sinks
// write records in the same form.
class Formatter final : public spdlog::formatter {
public:
    explicit Formatter(std::string_view fmt = "%(message)s",
                       std::string_view datefmt = "%Y-%m-%d %H:%M:%S");

    std::string format(const Record& record) const;
    void format_to(const Record& record, std::string& out) const;

    const std::string& fmt() const { return fmt_; }
    const std::string& datefmt() const { return datefmt_; }

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    enum class Field { literal, asctime, levelname, name, message };
    struct Segment {
        Field field;
        std::string text;  // literal text
    };
    std::string fmt_;
    std::string datefmt_;
    std::vector<Segment> segments_;
};

// A destination of records with a level of its own (notset lets every record
// through) and a formatter (default "%(message)s"). Subclasses override
// emit(); the logger calls handle(), which filters by level and emits under
// the handler's lock, so emit() sees one record at a time. An error thrown
// by emit() (a std::exception) goes to handle_error() and the logging call
// returns normally; anything else (ExitRequest) reaches the code that logged.
class Handler {
public:
    explicit Handler(Level level = Level::notset);
    virtual ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    void set_level(Level level);
    Level level() const;
    virtual void set_formatter(Formatter formatter);

    void handle(const Record& record);
    // flush(), unless another thread holds the handler in a write that
    // does not end (see handle): for an interrupt's last words.
    void flush_unless_held();

    // The record made into text by this handler's formatter; meant for emit().
    std::string format(const Record& record) const;
    virtual void emit(const Record& record) = 0;
    virtual void flush() {}
    // Default: "--- Logging error ---", the error's trace text and the
    // record's message on standard error.
    virtual void handle_error(const Record& record, const std::exception& error);

private:
    // The handler's lock for this thread: for the thread whose last words
    // the console was closed for (an interrupt's), not taken where another
    // thread keeps it past the console's wait for a write in flight (a
    // write to a pipe nobody reads), so that the process still ends.
    std::unique_lock<std::timed_mutex> take();

    std::atomic<int> level_;
    std::timed_mutex mutex_;
    Formatter formatter_;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Hands each record to a spdlog sink, which writes it in this handler's
// format; optionally flushes the sink after every record.
class SinkHandler : public Handler {
public:
    explicit SinkHandler(spdlog::sink_ptr sink, bool flush_each_record = false,
                         Level level = Level::notset);
    void set_formatter(Formatter formatter) override;
    void emit(const Record& record) override;
    void flush() override;
    const spdlog::sink_ptr& sink() const { return sink_; }

private:
    spdlog::sink_ptr sink_;
    bool flush_each_record_;
};

// Writes records to a C stream (standard error by default), flushing after
// each record.
class StreamHandler : public SinkHandler {
public:
    explicit StreamHandler(std::FILE* stream = stderr, Level level = Level::notset);
    std::FILE* stream() const { return stream_; }

private:
    std::FILE* stream_;
};

// Writes records to a C++ stream, flushing after each record; for programs
// whose logic runs in-process with the streams it is handed.
class OstreamHandler : public Handler {
public:
    explicit OstreamHandler(std::ostream& out, Level level = Level::notset);
    void emit(const Record& record) override;

private:
    std::ostream& out_;
};

// Appends records to a file, flushing after each record. The file is opened
// (and created when missing, never truncated) when the handler is built; a
// file that cannot be opened (missing folder, no permission) throws
// FileNotFoundError or Error with the system's reason, and no folder is
// created; a named pipe that nothing reads is refused (Error) at once,
// never waited on, and one that a reader holds is opened this once and
// written. The file is closed when the last reference to the handler goes.
class FileHandler : public SinkHandler {
public:
    explicit FileHandler(const std::string& path, Level level = Level::notset);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Keeps every record it is handed, for tests.
class CaptureHandler : public Handler {
public:
    struct Entry {
        std::string name;
        Level level = Level::notset;
        std::string message;
        std::string line;  // formatted by the handler's formatter
    };

    explicit CaptureHandler(Level level = Level::notset);
    void emit(const Record& record) override;

    std::vector<Entry> entries() const;
    std::vector<std::string> messages() const;
    std::vector<std::string> lines() const;
    // Every formatted line followed by "\n".
    std::string text() const;
    bool has_message(std::string_view message) const;
    void clear();

private:
    mutable std::mutex entries_mutex_;
    std::vector<Entry> entries_;
};

class Logger;
Logger& root();
// The named logger, made on first use and kept for the whole process; an
// empty name or "root" gives the root logger.
Logger& get_logger(std::string_view name);

class Logger {
public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }
    void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
    Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
    // The own level, or the root's when this named logger has none.
    Level effective_level() const;
    bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

    template <class... Args>
    void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(level)) vlog(level, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::debug)) vlog(Level::debug, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::info)) vlog(Level::info, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::warning)) vlog(Level::warning, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::error)) vlog(Level::error, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::critical)) vlog(Level::critical, f, fmt::make_format_args(args...));
    }

    // Formats and hands the record to the root's handlers, without a level
    // check. A format text that does not fit its arguments (possible only
    // with fmt::runtime) is reported like a failed handler and not logged.
    void vlog(Level level, fmt::string_view f, fmt::format_args args);

private:
    Logger(std::string name, Level level, bool is_root);
    friend Logger& root();
    friend Logger& get_logger(std::string_view name);

    std::string name_;
    std::atomic<int> level_;
    bool is_root_;
};

// The root logger's level (warning until set).
void set_level(Level level);
Level level();
bool enabled(Level level);

template <class... Args>
void log(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(level)) root().vlog(level, f, fmt::make_format_args(args...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(Level::debug)) root().vlog(Level::debug, f, fmt::make_format_args(args...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(Level::info)) root().vlog(Level::info, f, fmt::make_format_args(args...));
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(Level::warning)) root().vlog(Level::warning, f, fmt::make_format_args(args...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(Level::error)) root().vlog(Level::error, f, fmt::make_format_args(args...));
}
template <class... Args>
void critical(fmt::format_string<Args...> f, Args&&... args) {
    if (root().enabled(Level::critical)) root().vlog(Level::critical, f, fmt::make_format_args(args...));
}

// Logs `message` as a warning the first time this process is handed that
// text; later calls with the same text log nothing (thread-safe).
void warning_once(const std::string& message);

// A record kept back (HoldOnThisThread), with the time it was made.
struct HeldRecord {
    std::string name;
    Level level = Level::info;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// While alive, the records this thread makes are kept in `held` instead of
// reaching the handlers, to be handed over later by release(): work done
// for several items on several threads then logs in the items' order,
// whatever the threads. Holds nest (the innermost keeps the records).
class HoldOnThisThread {
public:
    explicit HoldOnThisThread(std::vector<HeldRecord>& held);
    ~HoldOnThisThread();
    HoldOnThisThread(const HoldOnThisThread&) = delete;
    HoldOnThisThread& operator=(const HoldOnThisThread&) = delete;

private:
    std::vector<HeldRecord>* previous_;
};

// Hands held records to the root's handlers (or to the hold of this
// thread, when it has one), in their order, with their times.
void release(const std::vector<HeldRecord>& held);

// The root's handlers, in the order records reach them. With no handler at
// all, warnings and worse still reach standard error as bare messages.
void add_handler(HandlerPtr handler);
// Detaches the handler (by identity); a handler not attached is ignored.
void remove_handler(const HandlerPtr& handler);
void clear_handlers();
std::vector<HandlerPtr> handlers();

// For the command-line programs: while alive, the root logs at `level` to
// `out` only, in `format`; the earlier level and handlers come back after.
class ConsoleScope {
public:
    ConsoleScope(std::ostream& out, Level level, std::string_view format = "%(levelname)s: %(message)s");
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

private:
    Level previous_level_;
    std::vector<HandlerPtr> previous_handlers_;
};

// Debug framing of a step: when `debug` is true, logs at debug level
// "Start: ************************ <name> ************************" or the
// same line opened by "End:   ". With `debug` false nothing is written.
void frame_start(bool debug, std::string_view name);
void frame_end(bool debug, std::string_view name);

// The time stamped on new records.
std::chrono::system_clock::time_point now();

namespace testing {
// Back to the state of a fresh process: root at warning without handlers,
// named loggers without levels, real clock.
void reset();
// Stamps every new record with `time` (none: the real clock again).
void set_time(std::optional<std::chrono::system_clock::time_point> time);
// reset(), the root at `level`, and a capture handler attached to it.
std::shared_ptr<CaptureHandler> capture(Level level = Level::debug);
// Forgets the texts warning_once has logged.
void forget_warnings_once();
}  // namespace testing

}  // namespace zem::log
