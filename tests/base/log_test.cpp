/*
 * Drives the logging calls through level checks, message formatting and handlers, then inspects
 * what arrived in memory, in files, in a pipe or on standard error. Loggers, the handler list and
 * the clock are shared by the whole process, so the fixture resets them after each test. Many
 * tests also reset first and attach their own handlers, while others use capture, which sets the
 * root level and attaches a recording handler in one step. Tests that compare timestamps freeze
 * the clock, or put a fixed time in the record, so that whole lines can be matched exactly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "test_helpers.hpp"

// Counts how often a message argument is turned into text.
struct CountsFormatting {
    // Points at a counter owned by the test, so that format() can raise it through a const
    // argument and copies of this struct share one count.
    int* calls;
};
// Inheriting the string_view formatter supplies the parsing of "{}", which leaves only format() to
// write. The count goes up each time fmt converts the argument.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
        ++*c.calls;
        return fmt::formatter<std::string_view>::format("formatted", ctx);
    }
};

namespace fs = std::filesystem;
namespace zlog = zem::log;
using zem_test::local_time;
using zem_test::read_file;
using zlog::Level;

namespace {

const char* kRunLogFormat = "[%(asctime)s] %(levelname)s: %(message)s";

fs::path scratch(const std::string& name) { return zem_test::scratch_dir("log_test_" + name); }

// getline strips the newline and adds no empty entry for a final one, so "a\nb\n" gives two
// entries and back() is the last logged line. Empty text gives an empty vector, on which back()
// must not be called.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Without the reset, a level, handler or frozen time set by one test would carry over into the
// next one in the same process.
class Log : public ::testing::Test {
protected:
    void TearDown() override { zlog::testing::reset(); }
};

}  // namespace

TEST_F(Log, RunLogFormatAtEveryLevel) {
    auto cap = zlog::testing::capture(Level::debug);
    cap->set_formatter(zlog::Formatter(kRunLogFormat, "%Y-%m-%d %H:%M:%S"));
    // The 987 milliseconds show that the fraction is cut off, not rounded: the lines below still
    // read 03:04:05, not 03:04:06.
    zlog::testing::set_time(local_time(2026, 1, 2, 3, 4, 5) + std::chrono::milliseconds(987));

    zlog::debug("text");
    zlog::info("text");
    zlog::warning("text");
    zlog::error("text");
    zlog::critical("text");
    zlog::log(Level::warning, "{} {}", "with", 2);

    EXPECT_THAT(cap->lines(), ::testing::ElementsAre("[2026-01-02 03:04:05] DEBUG: text",
                                                     "[2026-01-02 03:04:05] INFO: text",
                                                     "[2026-01-02 03:04:05] WARNING: text",
                                                     "[2026-01-02 03:04:05] ERROR: text",
                                                     "[2026-01-02 03:04:05] CRITICAL: text",
                                                     "[2026-01-02 03:04:05] WARNING: with 2"));
}

TEST_F(Log, FormatterFields) {
    // The message holds a percent sign and a newline on purpose. Both must come through unchanged,
    // which shows that text put in for a field is not scanned again for further fields.
    zlog::Record rec{"fiona.env", Level::info, "100% done\nnext", local_time(2026, 12, 31, 23, 59, 58)};
    struct Case {
        const char* fmt;
        const char* datefmt;
        const char* expected;
    };
    // Between them the cases cover %% as one literal percent sign, a date format other than the
    // usual one, a field used twice, and a format with no field at all.
    for (const Case& c : std::vector<Case>{
             {"[%(levelname)s] %(message)s", "%Y-%m-%d %H:%M:%S", "[INFO] 100% done\nnext"},
             {"%(name)s|%(levelname)s|%%|%(message)s", "%Y-%m-%d %H:%M:%S", "fiona.env|INFO|%|100% done\nnext"},
             {"%(asctime)s", "%d/%m/%Y %H:%M", "31/12/2026 23:59"},
             {"%(asctime)s %(asctime)s", "%Y-%m-%d %H:%M:%S", "2026-12-31 23:59:58 2026-12-31 23:59:58"},
             {"plain text", "%Y-%m-%d %H:%M:%S", "plain text"},
         }) {
        EXPECT_EQ(zlog::Formatter(c.fmt, c.datefmt).format(rec), c.expected) << c.fmt;
    }
    EXPECT_EQ(zlog::Formatter().format(rec), "100% done\nnext");
}

TEST_F(Log, FormatterRefusesWhatItCannotFill) {
    // The constructor itself must throw, so a bad format shows up before any record is logged. The
    // list mixes an unknown field, a wrong conversion letter, percent signs that start no field,
    // and fields that are cut short.
    for (const char* bad : {"%(levelno)s", "%(message)d", "%s", "trailing %", "%(asctime", "%(message)"}) {
        EXPECT_THROW(zlog::Formatter{bad}, zem::ValueError) << bad;
    }
    try {
        zlog::Formatter f("%(lineno)s");
        FAIL();
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "Formatting field not found in record: 'lineno'");
    }
}

TEST_F(Log, LevelsOfRootAndLibraryLoggers) {
    auto cap = zlog::testing::capture(Level::info);
    cap->set_formatter(zlog::Formatter("%(name)s %(levelname)s %(message)s"));
    zlog::Logger& mpl = zlog::get_logger("matplotlib");
    zlog::Logger& other = zlog::get_logger("gdal");
    // A logger's own level takes the place of the root's, so "mpl info" is dropped although the
    // root, at info, would let it through.
    mpl.set_level(Level::warning);

    zlog::debug("root debug");
    zlog::info("root info");
    mpl.info("mpl info");
    mpl.warning("mpl warning");
    other.debug("gdal debug");   // no own level: follows the root (info)
    other.info("gdal info");

    EXPECT_THAT(cap->lines(), ::testing::ElementsAre("root INFO root info", "matplotlib WARNING mpl warning",
                                                     "gdal INFO gdal info"));
    EXPECT_TRUE(zlog::enabled(Level::info));
    EXPECT_FALSE(zlog::enabled(Level::debug));
    EXPECT_FALSE(mpl.enabled(Level::info));
    EXPECT_EQ(other.effective_level(), Level::info);

    // The same logger object for the same name; the root under its own names.
    EXPECT_EQ(&zlog::get_logger("matplotlib"), &mpl);
    // Addresses are compared, not names: a level set through one reference has to show through
    // every later lookup of the same logger.
    EXPECT_EQ(&zlog::get_logger(""), &zlog::root());
    EXPECT_EQ(&zlog::get_logger("root"), &zlog::root());

    // A library logger at warning keeps dropping infos when the root goes to debug.
    zlog::set_level(Level::debug);
    cap->clear();
    mpl.info("still dropped");
    other.debug("now passes");
    EXPECT_THAT(cap->messages(), ::testing::ElementsAre("now passes"));
}

TEST_F(Log, HandlerLevelsOrderAndRemoval) {
    zlog::testing::reset();
    zlog::set_level(Level::debug);
    auto all = std::make_shared<zlog::CaptureHandler>();
    // A handler's level is a second filter after the logger's. The root passes everything from
    // debug up, so it is this handler alone that turns "one" away.
    auto errors_only = std::make_shared<zlog::CaptureHandler>(Level::error);
    zlog::add_handler(all);
    zlog::add_handler(errors_only);
    ASSERT_EQ(zlog::handlers().size(), 2u);
    // Handlers are kept in the order they were attached.
    EXPECT_EQ(zlog::handlers()[0], all);

    zlog::info("one");
    zlog::error("two");
    EXPECT_THAT(all->messages(), ::testing::ElementsAre("one", "two"));
    EXPECT_THAT(errors_only->messages(), ::testing::ElementsAre("two"));

    zlog::remove_handler(all);
    zlog::remove_handler(all);  // not attached any more: ignored
    zlog::critical("three");
    // The count stays at two because "three" was logged after the removal. The test's own
    // shared_ptr keeps the detached handler alive for this check.
    EXPECT_EQ(all->messages().size(), 2u);
    EXPECT_THAT(errors_only->messages(), ::testing::ElementsAre("two", "three"));

    zlog::clear_handlers();
    EXPECT_TRUE(zlog::handlers().empty());
}

TEST_F(Log, MessagesAreBuiltOnlyWhenTheLevelPasses) {
    int calls = 0;
    auto cap = zlog::testing::capture(Level::info);
    // The argument is handed over but must not be turned into text, since debug is below info. The
    // named logger on the next line has no level of its own and follows the root to the same
    // result.
    zlog::debug("{}", CountsFormatting{&calls});
    zlog::get_logger("rasterio").debug("{}", CountsFormatting{&calls});
    EXPECT_EQ(calls, 0);
    zlog::info("{}", CountsFormatting{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(cap->messages(), ::testing::ElementsAre("formatted"));
}

TEST_F(Log, DebugFramingLines) {
    auto cap = zlog::testing::capture(Level::debug);
    zlog::frame_start(true, "read_station_data");
    zlog::frame_end(true, "read_station_data");
    zlog::frame_start(false, "quiet");
    zlog::frame_end(false, "quiet");
    auto entries = cap->entries();
    // Only the pair called with true leaves records; the pair called with false adds nothing, even
    // though debug is enabled.
    ASSERT_EQ(entries.size(), 2u);
    // "Start: " and "End:   " are both seven characters wide, so the stars and names of a pair
    // line up.
    EXPECT_EQ(entries[0].message, "Start: ************************ read_station_data ************************");
    EXPECT_EQ(entries[1].message, "End:   ************************ read_station_data ************************");
    EXPECT_EQ(entries[0].level, Level::debug);

    // At info level the framing lines are filtered like any debug record.
    zlog::set_level(Level::info);
    zlog::frame_start(true, "x");
    EXPECT_EQ(cap->entries().size(), 2u);
}

TEST_F(Log, FileHandlerAppendsAndFlushesEachRecord) {
    fs::path dir = scratch("file");
    fs::path file = dir / "run.log";
    {
        // The temporary stream is destroyed at the end of this statement, which puts the text on
        // disk before the handler opens the file.
        std::ofstream(file) << "earlier line\n";
    }
    zlog::testing::reset();
    zlog::set_level(Level::info);
    auto fh = std::make_shared<zlog::FileHandler>(file.string());
    fh->set_formatter(zlog::Formatter(kRunLogFormat));
    zlog::add_handler(fh);
    zlog::testing::set_time(local_time(2026, 1, 2, 3, 4, 5));

    zlog::info("first");
    // Readable at once, while the handler still holds the file open.
    EXPECT_EQ(read_file(file), "earlier line\n[2026-01-02 03:04:05] INFO: first\n");
    zlog::warning("second");
    EXPECT_EQ(read_file(file),
              "earlier line\n[2026-01-02 03:04:05] INFO: first\n[2026-01-02 03:04:05] WARNING: second\n");

    // A second handler on the same path appends after what is there.
    zlog::clear_handlers();
    // clear_handlers dropped the list's reference and this drops the test's, so the first handler
    // is gone before the second one opens the path.
    fh.reset();
    auto again = std::make_shared<zlog::FileHandler>(file.string());
    zlog::add_handler(again);
    zlog::info("third");
    // The new handler was given no formatter, so it writes the bare message without a time or
    // level.
    EXPECT_EQ(split_lines(read_file(file)).back(), "third");
    EXPECT_EQ(split_lines(read_file(file)).front(), "earlier line");
}

TEST_F(Log, FileHandlerInMissingFolderFailsWithoutCreatingIt) {
    fs::path dir = scratch("missing");
    fs::path file = dir / "no" / "such" / "run.log";
    try {
        zlog::FileHandler h(file.string());
        FAIL() << "opened a file in a missing folder";
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + file.string() + "'");
    }
    // Looking for the topmost missing folder is enough, since nothing below it can exist without
    // it.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(Log, EightThreadsLoseAndInterleaveNoLine) {
    fs::path file = scratch("threads") / "threads.log";
    zlog::testing::reset();
    zlog::set_level(Level::info);
    auto fh = std::make_shared<zlog::FileHandler>(file.string());
    fh->set_formatter(zlog::Formatter(kRunLogFormat));
    auto cap = std::make_shared<zlog::CaptureHandler>();
    zlog::add_handler(fh);
    zlog::add_handler(cap);
    // With the clock frozen all lines share one prefix, so the full expected text can be built in
    // advance.
    zlog::testing::set_time(local_time(2026, 1, 2, 3, 4, 5));

    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    const std::string padding(150, 'x');  // long lines make torn writes likely if they could happen
    {
        // A jthread joins when destroyed, so leaving this block waits for all writers. Reading the
        // file any earlier would miss lines.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the rest
            // outlives them and can be captured by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) zlog::info("thread {} line {} {}", t, i, padding);
            });
        }
    }
    // A set is used because the order of lines between threads is not fixed. Thread and line
    // numbers make every entry distinct, 8 * 2000 = 16000 in all.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            expected.insert(fmt::format("[2026-01-02 03:04:05] INFO: thread {} line {} {}", t, i, padding));
        }
    }
    std::vector<std::string> lines = split_lines(read_file(file));
    // Sizes are compared before the lines go into a set, which would hide a duplicate. With equal
    // counts and equal sets, no line is lost, doubled or torn.
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(cap->entries().size(), expected.size());
}

namespace {
// Fails for messages that contain "bad", like a console that went away.
class FlakyHandler : public zlog::Handler {
public:
    std::vector<std::string> written;
    std::vector<std::string> failed;
    // A "bad" message raises an ordinary error, which must end up in handle_error. The message
    // "exit" raises ExitRequest, which must travel on to whoever made the logging call.
    void emit(const zlog::Record& r) override {
        if (r.message.find("bad") != std::string_view::npos) throw zem::RuntimeError("console gone");
        if (r.message == "exit") throw zem::ExitRequest{3};
        written.emplace_back(format(r));
    }
    void handle_error(const zlog::Record& r, const std::exception& e) override {
        // The message is a string_view, so it is made a string before the other parts can be
        // appended with +.
        failed.push_back(std::string(r.message) + " -> " + e.what());
    }
};
}  // namespace

TEST_F(Log, FailingHandlerDoesNotStopLoggingButExitRequestsPass) {
    zlog::testing::reset();
    zlog::set_level(Level::info);
    auto flaky = std::make_shared<FlakyHandler>();
    auto cap = std::make_shared<zlog::CaptureHandler>();
    zlog::add_handler(flaky);
    zlog::add_handler(cap);

    zlog::info("good 1");
    EXPECT_NO_THROW(zlog::info("bad one"));
    zlog::info("good 2");
    EXPECT_THAT(flaky->written, ::testing::ElementsAre("good 1", "good 2"));
    EXPECT_THAT(flaky->failed, ::testing::ElementsAre("bad one -> console gone"));
    // The flaky handler is attached first, so "bad one" arriving here shows that its failure does
    // not keep the record from later handlers.
    EXPECT_THAT(cap->messages(), ::testing::ElementsAre("good 1", "bad one", "good 2"));

    try {
        zlog::info("exit");
        FAIL() << "ExitRequest swallowed";
    } catch (const zem::ExitRequest& e) {
        EXPECT_EQ(e.code, 3);
    }
}

// A log file that is a named pipe with a reader (`cat pipe`, which ends at
// the first end of its input) is opened once and written: the reader takes
// every line in the one stretch of input it reads, and the handler never
// waits for a reader that is gone. A handler that finds no reader yet is
// refused at once, and is tried again until the reader is there.
TEST_F(Log, ANamedPipeWithAReaderIsOpenedOnceAndWritten) {
    const fs::path pipe = scratch("fifo") / "run.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // A writer whose reader went gets EPIPE, not the end of the tests.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    // Which side opens the pipe first depends on thread scheduling, so the exchange is repeated to
    // meet both orders.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        zlog::testing::reset();
        zlog::set_level(Level::info);
        // launch::async makes this run on its own thread at once. A deferred reader would start
        // only at get(), and the writer would retry without end.
        auto reader = std::async(std::launch::async, [&] {
            const int fd = ::open(pipe.c_str(), O_RDONLY);  // waits for a writer, as cat does
            std::string got;
            char buffer[4096];
            // read returns 0 once no writer holds the pipe open, which ends the loop. Lines sent
            // through a second opening would therefore be missing from the result.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            return got;
        });
        auto writer = std::async(std::launch::async, [&] {
            for (;;) {
                try {
                    auto fh = std::make_shared<zlog::FileHandler>(pipe.string());
                    fh->set_formatter(zlog::Formatter("%(levelname)s: %(message)s"));
                    zlog::add_handler(fh);
                    break;
                } catch (const zem::Error& e) {
                    // Only the refusal for a missing reader is retried. Any other error leaves the
                    // loop and comes out of writer.get() below.
                    if (std::string(e.what()).find("nothing reads it") == std::string::npos) throw;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the reader is not there yet
                }
            }
            zlog::info("first");
            zlog::warning("second");
            zlog::clear_handlers();  // the last reference: the file is closed
        });
        // The wait is bounded so that an opening that blocks becomes a reported failure instead of
        // a test run that hangs.
        if (writer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the log's opening waits on the named pipe";
            // A reader for the writer, however often it opens the pipe.
            const int rescue = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            char buffer[4096];
            do {
                // Draining the pipe keeps the writer from blocking on a full buffer, and the loop
                // goes on until its thread has finished.
                while (::read(rescue, buffer, sizeof buffer) > 0) {
                }
            } while (writer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
            ::close(rescue);
        }
        try {
            writer.get();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
        }
        EXPECT_EQ(reader.get(), "INFO: first\nWARNING: second\n");
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

// A log that can no longer be written (a full disk: /dev/full fails every
// write with ENOSPC) is reported once on standard error, not once per
// record; the other handlers still get every record.
TEST_F(Log, ALogThatCannotBeWrittenIsReportedOnce) {
    zlog::testing::reset();
    zlog::set_level(Level::info);
    // Opening /dev/full succeeds and only writing fails, so the error arises while logging and not
    // in the constructor.
    auto full = std::make_shared<zlog::FileHandler>("/dev/full");
    auto cap = std::make_shared<zlog::CaptureHandler>();
    zlog::add_handler(full);
    zlog::add_handler(cap);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 60; ++i) zlog::info("record {}", i);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t blocks = 0;
    // Each search resumes one character past the last match, so a header is not counted twice.
    for (auto at = err.find("--- Logging error ---"); at != std::string::npos;
         at = err.find("--- Logging error ---", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 1u) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("No space left on device"));
    // The single report belongs to the first record, the one whose write failed first.
    EXPECT_THAT(err, ::testing::HasSubstr("Message: 'record 0'"));
    EXPECT_EQ(cap->messages().size(), 60u);
}

TEST_F(Log, MisfitRuntimeFormatIsReportedNotThrown) {
    auto cap = zlog::testing::capture(Level::info);
    ::testing::internal::CaptureStderr();
    // fmt::runtime turns off the compile-time check, which would reject two placeholders with one
    // argument. The mismatch then appears only when the message is built.
    EXPECT_NO_THROW(zlog::info(fmt::runtime("{} and {}"), 1));
    zlog::info("next");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The misfit record reaches no handler, as its text could not be made; the report shows the
    // raw format string instead.
    EXPECT_THAT(cap->messages(), ::testing::ElementsAre("next"));
    EXPECT_THAT(err, ::testing::StartsWith("--- Logging error ---\n"));
    EXPECT_THAT(err, ::testing::HasSubstr("Message: '{} and {}'"));
}

TEST_F(Log, WithoutHandlersWarningsStillReachStandardError) {
    zlog::testing::reset();
    zlog::set_level(Level::debug);
    ::testing::internal::CaptureStderr();
    zlog::info("quiet info");
    zlog::warning("loud warning");
    // The info line is missing although the root level is debug, so output without handlers has a
    // threshold of its own. The text is the bare message.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "loud warning\n");
}

TEST_F(Log, StreamHandlerWritesFormattedLines) {
    zlog::testing::reset();
    zlog::set_level(Level::info);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    auto sh = std::make_shared<zlog::StreamHandler>(f);
    sh->set_formatter(zlog::Formatter("[%(levelname)s] %(message)s"));
    zlog::add_handler(sh);
    zlog::info("\nOpening stage");
    zlog::error("  detail");
    // C requires a repositioning call between writing and reading the same stream; rewind also
    // goes back to the first line.
    std::rewind(f);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    // The prefix comes before the message's own leading newline, and leading spaces are kept:
    // nothing is trimmed.
    EXPECT_EQ(std::string(buf, n), "[INFO] \nOpening stage\n[ERROR]   detail\n");
}

TEST_F(Log, ResetRestoresAFreshProcess) {
    zlog::set_level(Level::debug);
    zlog::get_logger("PIL").set_level(Level::error);
    zlog::add_handler(std::make_shared<zlog::CaptureHandler>());
    zlog::testing::set_time(local_time(2000, 1, 1, 0, 0, 0));
    zlog::testing::reset();
    EXPECT_EQ(zlog::level(), Level::warning);
    // notset means the logger has no level of its own and follows the root again.
    EXPECT_EQ(zlog::get_logger("PIL").level(), Level::notset);
    EXPECT_TRUE(zlog::handlers().empty());
    // A clock still frozen in the year 2000 would fail this comparison.
    EXPECT_GT(zlog::now(), local_time(2020, 1, 1, 0, 0, 0));
}
