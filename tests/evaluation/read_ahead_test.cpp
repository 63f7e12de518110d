// The reading ahead of an evaluation run, through stand-in readings: what
// an experiment's reading logs is written when the run takes the
// experiment, in the run's order and never before; the matched records
// wait for the gate; the first GRIB file waits until the run asks for its
// experiment; stopping early drops what was not taken and puts the log's
// handlers back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_checks.hpp"
#include "zem/base/log.hpp"
#include "zem/evaluation/read_ahead.hpp"

namespace {

using zem::driver::detail::ExperimentFiles;
using zem::driver::detail::ReadAhead;
namespace zlog = zem::log;

class ReadAheadTest : public zem_test::LogCheckedTest {
protected:
    // A plan whose finding and reading log what they do; the reading
    // notes in `files` whether the matched records were wanted (2) or not (1).
    static ReadAhead::Plan plan(const std::vector<std::string>& experiments, bool matched_data) {
        ReadAhead::Plan p;
        p.experiments = experiments;
        p.args.resize(experiments.size());
        p.matched_data = matched_data;
        p.find = [](const std::string& exp, const auto&, ExperimentFiles&) { zlog::info("found {}", exp); };
        p.read = [](const std::string& exp, const auto&, zem::Value&, const std::function<bool()>& matched_wanted,
                    ExperimentFiles& r) {
            zlog::info("read {}", exp);
            r.files = matched_wanted() ? 2 : 1;
        };
        return p;
    }
};

TEST_F(ReadAheadTest, HeldRecordsAreWrittenWhenTheRunTakesTheExperiment) {
    zlog::info("before");
    {
        const auto ahead = ReadAhead::start(plan({"exp1", "exp2"}, false));
        ASSERT_NE(ahead, nullptr);
        zlog::info("the run's own line");  // not held: written at once
        EXPECT_EQ(ahead->take(0).files, 1u);
        zlog::info("between");
        EXPECT_EQ(ahead->take(1).files, 1u);
    }
    zlog::info("after");
    EXPECT_EQ(messages_at(zlog::Level::info),
              (std::vector<std::string>{"before", "the run's own line", "found exp1", "read exp1", "between",
                                        "found exp2", "read exp2", "after"}));
    EXPECT_EQ(zlog::handlers(), std::vector<zlog::HandlerPtr>{logs});
}

TEST_F(ReadAheadTest, MatchedRecordsWaitForTheGateWhoseFirstAnswerHolds) {
    for (const bool written : {true, false}) {
        const auto ahead = ReadAhead::start(plan({"exp1"}, true));
        ASSERT_NE(ahead, nullptr);
        ahead->open_matched_gate(written);
        ahead->open_matched_gate(!written);
        EXPECT_EQ(ahead->take(0).files, written ? 2u : 1u) << written;
    }
}

TEST_F(ReadAheadTest, StoppingBeforeTheExperimentsAreTakenDropsTheirRecords) {
    {
        // The reading waits at the gate, which is never opened: stopping
        // answers it and ends the reading.
        const auto ahead = ReadAhead::start(plan({"exp1", "exp2"}, true));
        ASSERT_NE(ahead, nullptr);
    }
    zlog::info("after");
    EXPECT_EQ(messages_at(zlog::Level::info), std::vector<std::string>{"after"});
    EXPECT_EQ(zlog::handlers(), std::vector<zlog::HandlerPtr>{logs});
}

TEST_F(ReadAheadTest, TheFirstGribFileWaitsUntilTheRunAsksForItsExperiment) {
    // exp1: a NetCDF file; exp2: a NetCDF file, then two GRIB files. The
    // reading runs ahead up to exp2's first GRIB file and reads it only once
    // the run takes exp2; a later GRIB file does not wait. Stopping answers
    // the wait, and then the file is not read. The run says "released" just
    // before it takes exp2 (or stops the reading); the reading notes what it
    // saw as it got past the first GRIB file: without the wait it gets there
    // first. When exp2 is never taken, the run waits until the reading has
    // come to that file before it stops it, so that the wait is met whatever
    // the threads' timing.
    for (const bool take_exp2 : {true, false}) {
        std::atomic<bool> released{false};
        std::atomic<int> reached{0};  // 1: at exp2's first GRIB file, 2: past it, 3: past the second
        std::atomic<bool> released_when_past{false};
        std::atomic<bool> stopped_at_grib{false};
        ReadAhead::Plan p = plan({"exp1", "exp2"}, false);
        p.read = [&](const std::string& exp, const zem::model_reader::load_model_data_args& args, zem::Value&,
                     const std::function<bool()>&, ExperimentFiles& r) {
            ASSERT_TRUE(args.before_reading);
            args.before_reading(exp + ".nc");
            if (exp == "exp2") {
                reached = 1;
                try {
                    args.before_reading(exp + "_12.grib");
                } catch (...) {
                    released_when_past = released.load();
                    stopped_at_grib = true;
                    throw;
                }
                released_when_past = released.load();
                reached = 2;
                args.before_reading(exp + "_13.grb2");
                reached = 3;
            }
            r.files = 1;
        };
        {
            const auto ahead = ReadAhead::start(std::move(p));
            ASSERT_NE(ahead, nullptr);
            EXPECT_EQ(ahead->take(0).files, 1u);
            if (!take_exp2) {
                while (reached.load() == 0) std::this_thread::yield();
            }
            released = true;
            if (take_exp2) {
                EXPECT_EQ(ahead->take(1).files, 1u);
                EXPECT_EQ(reached.load(), 3);
            }
        }
        EXPECT_EQ(reached.load(), take_exp2 ? 3 : 1) << take_exp2;
        EXPECT_EQ(stopped_at_grib.load(), !take_exp2);
        EXPECT_TRUE(released_when_past.load()) << take_exp2;
    }
}

}  // namespace
