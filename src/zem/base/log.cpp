/*
 * Carries a log record from the logging call to its destinations. Logger::vlog formats the message
 * and hands it to dispatch, which drops it, keeps it in this thread's hold list, or passes it to
 * each handler of the current snapshot. Handler::handle then filters by level, takes the handler's
 * lock and calls emit, whose exceptions become one report on standard error and never reach the
 * caller. Handlers, loggers and an optional fixed time are process-wide state; a Record only views
 * its strings, so whatever outlives the call has to copy them.
 */
#include "zem/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zem/base/console.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::log {

namespace {

using Clock = std::chrono::system_clock;
using HandlerList = std::vector<HandlerPtr>;

// Used with from_spdlog, its inverse: SinkHandler::emit converts a level on the way into a sink,
// and Formatter converts it back there to print zem's own level name.
spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::notset: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::notset;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warning;
        case spdlog::level::err: return Level::error;
        // Critical comes here, and so would spdlog's "off", which no Level maps to.
        default: return Level::critical;
    }
}

struct State {
    std::mutex handlers_mutex;
    // Replaced as a whole when the list changes, so a logging call works on
    // a stable snapshot without holding the lock while handlers write.
    std::shared_ptr<const HandlerList> handlers = std::make_shared<const HandlerList>();

    // Guards the map only; a logger's level is read and set without it.
    std::mutex loggers_mutex;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

    std::atomic<bool> time_fixed{false};
    // Ticks of the system clock since its epoch, meaningful only while time_fixed is true.
    std::atomic<Clock::rep> fixed_time{0};
};

State& state() {
    // Built on first use, so that code logging during static initialisation finds it ready.
    static State s;
    return s;
}

std::shared_ptr<const HandlerList> handler_snapshot() {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    return s.handlers;
}

void replace_handlers(HandlerList list) {
    State& s = state();
    // The new list is built before the lock is taken, which then covers only the exchange of
    // pointers. A logging call already under way finishes with the old list.
    auto fresh = std::make_shared<const HandlerList>(std::move(list));
    std::lock_guard lock(s.handlers_mutex);
    s.handlers = std::move(fresh);
}

// Where records go while the root has no handler: warnings and worse, as
// bare messages on standard error, so that failures are never silent.
Handler& last_resort() {
    static StreamHandler h(stderr, Level::warning);
    return h;
}

// Writes to the console directly instead of logging, since a failing handler would otherwise be
// handed the report of its own failure.
void report_logging_error(std::string_view message, const std::exception& error, std::string_view note = {}) {
    std::string text = "--- Logging error ---\n" + trace_text(error) + "\nMessage: " + py_repr(message) + "\n";
    if (!note.empty()) text.append(note).append("\n");
    console::write(STDERR_FILENO, text);
}

// The handlers whose failure has been reported, by address: a destination
// that cannot be written (a full disk) fails every record after the first,
// and one report says so. A handler leaves the set when it goes.
struct ReportedHandlers {
    std::mutex mu;
    std::set<const Handler*> handlers;
};

ReportedHandlers& reported_handlers() {
    // Never freed, because handlers with static lifetime, such as last_resort's, are destroyed
    // while the process exits and their destructor still uses this set.
    static ReportedHandlers* state = new ReportedHandlers;  // kept to the process's end
    return *state;
}

std::string local_time_text(Clock::time_point t, const std::string& datefmt) {
    // Rounds down, not towards zero, so that a time before 1970 also falls in the second it
    // belongs to.
    std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[256];
    // strftime returns 0 when the text does not fit the buffer, which makes the result empty
    // rather than cut off.
    std::size_t n = std::strftime(buf, sizeof buf, datefmt.c_str(), &tm);
    return std::string(buf, n);
}

std::string frame_line(std::string_view opening, std::string_view name) {
    static const std::string stars(24, '*');
    return fmt::format("{}{} {} {}", opening, stars, name, stars);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::notset: return "NOTSET";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    return "NOTSET";
}

// ---------------------------------------------------------------- Formatter

Formatter::Formatter(std::string_view fmt, std::string_view datefmt) : fmt_(fmt), datefmt_(datefmt) {
    // Built only when thrown; it quotes the whole format, not just the part that failed.
    auto invalid = [&] { return ValueError(fmt::format("Invalid format {} for '%' style", py_repr(fmt_))); };
    std::string literal;
    // Ends the literal text gathered so far. The clear() is needed because a moved-from string may
    // hold anything.
    auto flush_literal = [&] {
        if (!literal.empty()) segments_.push_back({Field::literal, std::move(literal)});
        literal.clear();
    };
    // Splits the format once, so that writing a record only walks the segments. "%(levelname)s:
    // %(message)s" becomes the level name, the literal ": " and the message.
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            literal += fmt[i];
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        // After "%%" is dealt with, a "%" has to open "%(key)s": a "%" at the very end, or "%d",
        // is refused.
        if (i + 1 >= fmt.size() || fmt[i + 1] != '(') throw invalid();
        std::size_t close = fmt.find(')', i + 2);
        if (close == std::string_view::npos || close + 1 >= fmt.size() || fmt[close + 1] != 's') throw invalid();
        // For "%(name)s" at i = 0 the ")" is at 6, so the key is the 4 characters from 2 on.
        std::string_view key = fmt.substr(i + 2, close - i - 2);
        Field field;
        if (key == "asctime") {
            field = Field::asctime;
        } else if (key == "levelname") {
            field = Field::levelname;
        } else if (key == "name") {
            field = Field::name;
        } else if (key == "message") {
            field = Field::message;
        } else {
            throw ValueError(fmt::format("Formatting field not found in record: {}", py_repr(key)));
        }
        // Text before the field has to become its own segment first, or it would be printed after
        // the field.
        flush_literal();
        segments_.push_back({field, {}});
        // Leaves i on the "s"; the loop's own step then moves past it.
        i = close + 1;
    }
    flush_literal();
}

void Formatter::format_to(const Record& record, std::string& out) const {
    for (const Segment& p : segments_) {
        switch (p.field) {
            case Field::literal: out += p.text; break;
            case Field::asctime: out += local_time_text(record.time, datefmt_); break;
            case Field::levelname: out += level_name(record.level); break;
            case Field::name: out += record.name; break;
            case Field::message: out += record.message; break;
        }
    }
}

std::string Formatter::format(const Record& record) const {
    std::string out;
    format_to(record, out);
    return out;
}

// The entry spdlog's sinks use. The record views msg's own buffers, which is enough as it is
// formatted before returning. The line end is added here, not in format(const Record&), whose
// other callers add their own or store the line without one.
void Formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    Record record{std::string_view(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                  std::string_view(msg.payload.data(), msg.payload.size()), msg.time};
    std::string line = format(record);
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> Formatter::clone() const { return std::make_unique<Formatter>(*this); }

// ---------------------------------------------------------------- Handlers

Handler::Handler(Level level) : level_(static_cast<int>(level)) {}

Handler::~Handler() {
    // Without this, a later handler created at the same address would count as already reported,
    // and its first failure would pass in silence.
    ReportedHandlers& r = reported_handlers();
    std::lock_guard lock(r.mu);
    r.handlers.erase(this);
}

// Relaxed order is enough: the level stands alone, and no other data is published through it.
void Handler::set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

Level Handler::level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

void Handler::set_formatter(Formatter formatter) {
    // Waits for a record being emitted, since format() reads formatter_ without locking and relies
    // on its caller, emit under handle(), to hold the mutex.
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

std::string Handler::format(const Record& record) const { return formatter_.format(record); }

// Takes the handler's lock, normally waiting as long as needed. The thread that may still write
// after the console was closed waits at most console::kInFlight, because the holder may be stuck
// in a write for good. Callers therefore have to test owns_lock().
std::unique_lock<std::timed_mutex> Handler::take() {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (console::closed() && console::open_to_this_thread()) {
        (void)lock.try_lock_for(console::kInFlight);
    } else {
        lock.lock();
    }
    return lock;
}

void Handler::handle(const Record& record) {
    // Tested before locking, so that records below the level never wait for a slow destination.
    if (static_cast<int>(record.level) < level_.load(std::memory_order_relaxed)) return;
    const auto lock = take();
    // A destination another thread's write holds for good takes nothing.
    if (!lock.owns_lock()) return;
    // A record of a thread the console was closed to while it went from
    // handler to handler: after an interrupt's last record, it is dropped.
    if (!console::open_to_this_thread()) return;
    try {
        emit(record);
    } catch (const std::exception& e) {
        // Runs with the handler's mutex still held, so reporting must not log through this handler
        // again.
        handle_error(record, e);
    }
}

void Handler::flush_unless_held() {
    const auto lock = take();
    if (lock.owns_lock()) flush();
}

void Handler::handle_error(const Record& record, const std::exception& error) {
    {
        ReportedHandlers& r = reported_handlers();
        std::lock_guard lock(r.mu);
        // insert() tells whether the address is new; only the first failure goes on to the report,
        // which is written after this lock is released.
        if (!r.handlers.insert(this).second) return;
    }
    report_logging_error(record.message, error, "Later records that this destination fails to take are not reported.");
}

SinkHandler::SinkHandler(spdlog::sink_ptr sink, bool flush_each_record, Level level)
    : Handler(level), sink_(std::move(sink)), flush_each_record_(flush_each_record) {
    // The sink is set to accept everything, as the choice by level belongs to Handler::handle.
    sink_->set_level(spdlog::level::trace);
    sink_->set_formatter(std::make_unique<Formatter>());
}

// Two copies are kept: the sink formats its output with the clone, while Handler::format uses the
// base's.
void SinkHandler::set_formatter(Formatter formatter) {
    sink_->set_formatter(formatter.clone());
    Handler::set_formatter(std::move(formatter));
}

void SinkHandler::emit(const Record& record) {
    // Views the record's strings without copying, so the sink has to be done with them when log()
    // returns.
    spdlog::details::log_msg msg(record.time, spdlog::source_loc{},
                                 spdlog::string_view_t(record.name.data(), record.name.size()),
                                 to_spdlog(record.level),
                                 spdlog::string_view_t(record.message.data(), record.message.size()));
    sink_->log(msg);
    // Puts a write error in the same emit as the record that caused it, instead of leaving it to a
    // later one.
    if (flush_each_record_) sink_->flush();
}

void SinkHandler::flush() { sink_->flush(); }

namespace {

// Standard output or error, written through the console.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(int fd) : fd_(fd) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        console::write(fd_, std::string_view(formatted.data(), formatted.size()));
    }
    // Nothing to do: each message has already gone to console::write whole, and the sink keeps no
    // buffer.
    void flush_() override {}

private:
    int fd_;
};

// Standard output and error go through the console so that its closing on an interrupt covers them
// too; another stream is written by spdlog's own sink.
spdlog::sink_ptr stream_sink(std::FILE* stream) {
    if (stream == stdout) return std::make_shared<ConsoleSink>(STDOUT_FILENO);
    if (stream == stderr) return std::make_shared<ConsoleSink>(STDERR_FILENO);
    return std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(stream);
}

}  // namespace

StreamHandler::StreamHandler(std::FILE* stream, Level level)
    : SinkHandler(stream_sink(stream), false, level), stream_(stream) {}

// The stream is not owned and has to outlive the handler.
OstreamHandler::OstreamHandler(std::ostream& out, Level level) : Handler(level), out_(out) {}

// The record and its line end in one write, so that no other output to the
// same file (the program's standard output, when the log goes to standard
// error) lands between them.
void OstreamHandler::emit(const Record& record) { out_ << format(record) + '\n' << std::flush; }

namespace {

// The log file's sink: the file as open_file_sink opened it, written
// through a stream of its own and closed when the sink goes.
class OpenFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes over the file: from here on only the destructor closes it.
    OpenFileSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    ~OpenFileSink() override { std::fclose(file_); }
    OpenFileSink(const OpenFileSink&) = delete;
    OpenFileSink& operator=(const OpenFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // A full count only means that stdio took the bytes; a full disk may not show until
        // flush_().
        if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
            throw spdlog::spdlog_ex("Failed writing to file " + path_, errno);
        }
    }
    void flush_() override {
        if (std::fflush(file_) != 0) throw spdlog::spdlog_ex("Failed flush to file " + path_, errno);
    }

private:
    std::FILE* file_;
    std::string path_;
};

// The log file is opened here, once (append, create): a missing folder is
// not made (it fails plainly, with the system's reason), and the open never
// waits, as no output's does: a named pipe that nothing reads is refused at
// once, and one that a reader holds is written by the descriptor opened
// while it did (a second open could find its reader gone with the first
// close, and wait for ever).
spdlog::sink_ptr open_file_sink(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        // Saved at once, since stat() and the formatting below may change errno.
        int err = errno;
        struct stat st {};
        // ENXIO is what a non-blocking open for writing gives on a named pipe without a reader.
        // Other kinds of file can give it too, hence the check of the type.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            throw Error(fmt::format("cannot write the log file {}: not a regular file (a named pipe) and nothing "
                                    "reads it",
                                    py_repr(path)));
        }
        std::string msg = fmt::format("[Errno {}] {}: {}", err, std::strerror(err), py_repr(path));
        if (err == ENOENT) throw FileNotFoundError(msg);
        throw Error(msg);
    }
    // Written as any file is: a reader that is slow holds the writer back.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        throw Error(fmt::format("[Errno {}] {}: {}", err, std::strerror(err), py_repr(path)));
    }
    // If the sink cannot be made, no destructor will close the file, so it is closed here before
    // the error goes on.
    try {
        return std::make_shared<OpenFileSink>(file, path);
    } catch (const std::exception&) {
        std::fclose(file);
        throw;
    }
}

}  // namespace

// A file that cannot be opened makes the constructor throw, so no handler exists without its file.
FileHandler::FileHandler(const std::string& path, Level level)
    : SinkHandler(open_file_sink(path), true, level), path_(path) {}

CaptureHandler::CaptureHandler(Level level) : Handler(level) {}

void CaptureHandler::emit(const Record& record) {
    // Copies the strings, as the record's views end with the logging call, and formats before
    // locking so that readers wait only for the push.
    Entry e{std::string(record.name), record.level, std::string(record.message), format(record)};
    std::lock_guard lock(entries_mutex_);
    entries_.push_back(std::move(e));
}

std::vector<CaptureHandler::Entry> CaptureHandler::entries() const {
    std::lock_guard lock(entries_mutex_);
    return entries_;
}

std::vector<std::string> CaptureHandler::messages() const {
    std::lock_guard lock(entries_mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.message);
    return out;
}

std::vector<std::string> CaptureHandler::lines() const {
    std::lock_guard lock(entries_mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(e.line);
    return out;
}

std::string CaptureHandler::text() const {
    std::lock_guard lock(entries_mutex_);
    std::string out;
    for (const Entry& e : entries_) out += e.line + "\n";
    return out;
}

// Compares the whole message with case, not a part of it and not the formatted line.
bool CaptureHandler::has_message(std::string_view message) const {
    std::lock_guard lock(entries_mutex_);
    for (const Entry& e : entries_) {
        if (e.message == message) return true;
    }
    return false;
}

void CaptureHandler::clear() {
    std::lock_guard lock(entries_mutex_);
    entries_.clear();
}

// ---------------------------------------------------------------- Loggers

Logger::Logger(std::string name, Level level, bool is_root)
    : name_(std::move(name)), level_(static_cast<int>(level)), is_root_(is_root) {}

// There are just two steps, the logger itself and then the root: a logger named "a.b" takes
// nothing from one named "a". A root set to notset returns notset.
Level Logger::effective_level() const {
    Level own = level();
    if (is_root_ || own != Level::notset) return own;
    return root().level();
}

namespace {

// Where this thread's records are kept while a HoldOnThisThread is alive, null otherwise. Other
// threads log as usual.
thread_local std::vector<HeldRecord>* t_hold = nullptr;

void dispatch(const Record& record) {
    // An interrupt's last words are the last: once the console is closed to
    // this thread, what it logs reaches no handler (its log file neither).
    if (!console::open_to_this_thread()) return;
    if (t_hold != nullptr) {
        // The original time is kept, so that a record released later still shows when it was
        // logged.
        t_hold->push_back({std::string(record.name), record.level, std::string(record.message), record.time});
        return;
    }
    auto list = handler_snapshot();
    if (list->empty()) {
        last_resort().handle(record);
        return;
    }
    // The snapshot shares ownership of the handlers, so one removed by another thread meanwhile
    // stays alive and may still get this record.
    for (const HandlerPtr& h : *list) h->handle(record);
}

}  // namespace

// Holds may nest: each remembers the list before it and puts it back. They have to end in reverse
// order, on the thread that made them, and before the list `held` refers to.
HoldOnThisThread::HoldOnThisThread(std::vector<HeldRecord>& held) : previous_(t_hold) { t_hold = &held; }

HoldOnThisThread::~HoldOnThisThread() { t_hold = previous_; }

// Goes through dispatch again, so an outer hold on this thread collects the records. The hold that
// filled `held` must have ended, or dispatch would append to the list being walked.
void release(const std::vector<HeldRecord>& held) {
    for (const auto& r : held) dispatch(Record{r.name, r.level, r.message, r.time});
}

void Logger::vlog(Level level, fmt::string_view f, fmt::format_args args) {
    std::string message;
    try {
        message = fmt::vformat(f, args);
    } catch (const fmt::format_error& e) {
        // A bad format string costs the record, not the caller: the raw format is reported on
        // standard error and nothing is thrown.
        report_logging_error(std::string_view(f.data(), f.size()), e);
        return;
    }
    dispatch(Record{name_, level, message, now()});
}

Logger& root() {
    static Logger r("root", Level::warning, true);
    return r;
}

Logger& get_logger(std::string_view name) {
    // The root lives outside the map, so both spellings have to be caught before the lookup.
    if (name.empty() || name == "root") return root();
    State& s = state();
    std::lock_guard lock(s.loggers_mutex);
    auto it = s.loggers.find(name);
    if (it == s.loggers.end()) {
        // Held by pointer and never erased from the map, so a returned reference stays valid while
        // other loggers are added.
        std::unique_ptr<Logger> logger(new Logger(std::string(name), Level::notset, false));
        it = s.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

void set_level(Level level) { root().set_level(level); }

Level level() { return root().level(); }

bool enabled(Level level) { return root().enabled(level); }

void add_handler(HandlerPtr handler) {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    // Copying, changing and replacing all happen under one lock; otherwise two threads adding at
    // once could lose a handler. One added twice gets each record twice.
    HandlerList list = *s.handlers;
    list.push_back(std::move(handler));
    s.handlers = std::make_shared<const HandlerList>(std::move(list));
}

void remove_handler(const HandlerPtr& handler) {
    State& s = state();
    std::lock_guard lock(s.handlers_mutex);
    HandlerList list = *s.handlers;
    // Removes every occurrence; a handler not in the list changes nothing.
    std::erase(list, handler);
    s.handlers = std::make_shared<const HandlerList>(std::move(list));
}

void clear_handlers() { replace_handlers({}); }

std::vector<HandlerPtr> handlers() { return *handler_snapshot(); }

void frame_start(bool debug, std::string_view name) {
    if (debug) zem::log::debug("{}", frame_line("Start: ", name));
}

void frame_end(bool debug, std::string_view name) {
    // The extra spaces make "End:   " as long as "Start: ", 7 characters, so the stars of both
    // lines align.
    if (debug) zem::log::debug("{}", frame_line("End:   ", name));
}

Clock::time_point now() {
    State& s = state();
    // Acquire pairs with the release in set_time: a thread that sees the flag also sees the time
    // stored before it.
    if (s.time_fixed.load(std::memory_order_acquire)) {
        return Clock::time_point(Clock::duration(s.fixed_time.load(std::memory_order_relaxed)));
    }
    return Clock::now();
}

namespace {

struct WarnedTexts {
    std::mutex mu;
    std::set<std::string> seen;
};

WarnedTexts& warned_texts() {
    static WarnedTexts state;
    return state;
}

}  // namespace

void warning_once(const std::string& message) {
    auto& state = warned_texts();
    {
        std::lock_guard<std::mutex> lock(state.mu);
        // The text counts as seen even if the level or the handlers then drop the warning. The
        // lock ends before logging, which may be slow.
        if (!state.seen.insert(message).second) return;
    }
    // Passed as an argument, so that braces in the message are not read as format fields.
    warning("{}", message);
}

namespace testing {

void forget_warnings_once() {
    auto& state = warned_texts();
    std::lock_guard<std::mutex> lock(state.mu);
    state.seen.clear();
}

void reset() {
    clear_handlers();
    root().set_level(Level::warning);
    State& s = state();
    {
        std::lock_guard lock(s.loggers_mutex);
        // Loggers are reset, not removed, because callers may keep references to them. The texts
        // warning_once has seen stay; forget_warnings_once clears those.
        for (auto& [name, logger] : s.loggers) logger->set_level(Level::notset);
    }
    set_time(std::nullopt);
}

void set_time(std::optional<Clock::time_point> time) {
    State& s = state();
    if (time) {
        s.fixed_time.store(time->time_since_epoch().count(), std::memory_order_relaxed);
        s.time_fixed.store(true, std::memory_order_release);
    } else {
        s.time_fixed.store(false, std::memory_order_release);
    }
}

std::shared_ptr<CaptureHandler> capture(Level level) {
    // Clears the handlers first, so that the captured records go nowhere else. `level` is set on
    // the root, not on the handler.
    reset();
    set_level(level);
    auto handler = std::make_shared<CaptureHandler>();
    add_handler(handler);
    return handler;
}

}  // namespace testing

}  // namespace zem::log

namespace zem::log {

ConsoleScope::ConsoleScope(std::ostream& out, Level level, std::string_view format)
    : previous_level_(log::level()), previous_handlers_(handlers()) {
    auto console = std::make_shared<OstreamHandler>(out);
    // Done before the old handlers are cleared: an invalid format throws here, and as the
    // destructor would not run then, nothing could restore them.
    console->set_formatter(Formatter(format));
    clear_handlers();
    add_handler(std::move(console));
    set_level(level);
}

ConsoleScope::~ConsoleScope() {
    clear_handlers();
    // Restores the earlier handlers in their order; any added during the scope are dropped. As the
    // list is process-wide, scopes have to end in reverse order.
    for (auto& h : previous_handlers_) add_handler(h);
    set_level(previous_level_);
}

}  // namespace zem::log
