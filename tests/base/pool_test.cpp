#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/pool.hpp"

using namespace std::chrono_literals;
using zem::pool::Completed;

TEST(Pool, RefusesAPoolWithoutWorkers) {
    std::vector<int> items{1, 2};
    for (int workers : {0, -3}) {
        try {
            zem::pool::run_all(items, workers, [](int x) { return x; });
            FAIL() << workers;
        } catch (const zem::ValueError& e) {
            EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
        }
    }
    // Also with nothing to do.
    EXPECT_THROW(zem::pool::run_all(std::vector<int>{}, 0, [](int x) { return x; }), zem::ValueError);
    EXPECT_TRUE(zem::pool::run_all(std::vector<int>{}, 4, [](int x) { return x; }).empty());
}

TEST(Pool, OneWorkerKeepsSubmissionOrder) {
    // Early items are the slow ones: any parallelism would reorder them.
    std::vector<int> items{5, 4, 3, 2, 1, 0};
    auto results = zem::pool::run_all(items, 1, [](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ms;
    });
    EXPECT_EQ(results, items);
}

TEST(Pool, OutcomesArriveOnTheCallingThreadInCompletionOrder) {
    // Task 0 finishes only after the caller has taken task 1's outcome, so
    // the order is fixed without relying on timing.
    std::atomic<bool> second_taken{false};
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    std::vector<int> values;
    zem::pool::for_each_completed(std::views::iota(0, 2), 2,
        [&](int i) {
            if (i == 0) {
                while (!second_taken) std::this_thread::sleep_for(1ms);
            }
            return i * 10;
        },
        [&](Completed<int>& done) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            order.push_back(done.index());
            values.push_back(done.value());
            if (done.index() == 1) second_taken = true;
        });
    EXPECT_THAT(order, ::testing::ElementsAre(1u, 0u));
    EXPECT_THAT(values, ::testing::ElementsAre(10, 0));
}

TEST(Pool, FailureIsRethrownAfterEveryOtherTaskCompleted) {
    std::atomic<int> finished{0};
    std::vector<int> items(16);
    std::iota(items.begin(), items.end(), 0);
    try {
        zem::pool::run_all(items, 8, [&](int i) -> int {
            if (i == 0) throw zem::RuntimeError("file 0 is broken");
            std::this_thread::sleep_for(20ms);
            ++finished;
            return i;
        });
        FAIL() << "no error";
    } catch (const zem::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "file 0 is broken");
        EXPECT_EQ(finished.load(), 15);
    }
}

TEST(Pool, CallbackCanHandleFailuresAndGoOn) {
    std::vector<std::string> files{"a.nc", "bad.nc", "c.nc", "worse.nc"};
    std::vector<std::string> loaded;
    std::vector<std::string> failed;
    zem::pool::for_each_completed(files, 3,
        [](const std::string& f) {
            if (f.find("bad") != std::string::npos) throw zem::ValueError("cannot read " + f);
            if (f.find("worse") != std::string::npos) throw zem::ExitRequest{2};
            return f + " loaded";
        },
        [&](Completed<std::string>& done) {
            if (done.ok()) {
                loaded.push_back(done.value());
                return;
            }
            try {
                std::rethrow_exception(done.error());
            } catch (const zem::ValueError& e) {
                failed.push_back(files[done.index()] + ": " + e.what());
            } catch (const zem::ExitRequest& e) {
                failed.push_back(files[done.index()] + ": exit " + std::to_string(e.code));
            }
        });
    EXPECT_THAT(loaded, ::testing::UnorderedElementsAre("a.nc loaded", "c.nc loaded"));
    EXPECT_THAT(failed, ::testing::UnorderedElementsAre("bad.nc: cannot read bad.nc", "worse.nc: exit 2"));
}

TEST(Pool, ThrowingCallbackStopsHandOverButNotTheTasks) {
    std::atomic<int> ran{0};
    int handed = 0;
    std::vector<int> items(6, 0);
    try {
        zem::pool::for_each_completed(items, 2,
            [&](int) {
                std::this_thread::sleep_for(5ms);
                return ++ran;
            },
            [&](Completed<int>&) {
                ++handed;
                throw zem::KeyError("obs_path");
            });
        FAIL() << "no error";
    } catch (const zem::KeyError& e) {
        EXPECT_STREQ(e.what(), "obs_path");
    }
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(ran.load(), 6);
}

// Every k runs, the others beside the calling thread's k = 0; an error of
// any k waits for all of them and the first by k is the one rethrown.
TEST(Pool, SideBySideRunsEveryPartAndRethrowsTheFirstError) {
    for (std::size_t count : {0, 1, 5}) {
        std::vector<int> runs(count, 0);
        std::vector<std::thread::id> ids(count);
        zem::pool::run_side_by_side(count, [&](std::size_t k) {
            ++runs[k];
            ids[k] = std::this_thread::get_id();
        });
        EXPECT_EQ(runs, std::vector<int>(count, 1));
        if (count > 0) {
            EXPECT_EQ(ids[0], std::this_thread::get_id());
        }
    }
    std::atomic<int> finished{0};
    try {
        zem::pool::run_side_by_side(4, [&](std::size_t k) {
            if (k == 3) throw zem::ValueError("three");
            if (k == 1) {
                std::this_thread::sleep_for(20ms);
                ++finished;
                throw zem::ValueError("one");
            }
            ++finished;
        });
        FAIL() << "no error";
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "one");
    }
    EXPECT_EQ(finished.load(), 3);
}

// Every k runs once, whichever thread takes it, with any number of
// threads (more than the ks included); an error of any k waits for all
// of them and the first by k is the one rethrown.
TEST(Pool, SharedOutRunsEveryPartOnceAndRethrowsTheFirstError) {
    for (const auto& [count, threads] : {std::pair<std::size_t, std::size_t>{0, 4}, {1, 4}, {5, 1}, {37, 4}, {3, 8}}) {
        std::vector<std::atomic<int>> runs(count);
        zem::pool::share_out(count, threads, [&](std::size_t k) { ++runs[k]; });
        for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(runs[k].load(), 1) << count << " parts, part " << k;
    }
    std::atomic<int> finished{0};
    try {
        zem::pool::share_out(6, 3, [&](std::size_t k) {
            if (k == 4) throw zem::ValueError("four");
            if (k == 2) {
                std::this_thread::sleep_for(20ms);
                ++finished;
                throw zem::ValueError("two");
            }
            ++finished;
        });
        FAIL() << "no error";
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "two");
    }
    EXPECT_EQ(finished.load(), 5);
}

// Blocks made on several threads (in any order, some slower than others)
// are taken in block order on the calling thread; an error of make or of
// take stops the work and reaches the caller once the threads are done.
TEST(Pool, OrderedBlocksAreTakenInOrder) {
    for (const auto& [count, workers] : {std::pair<std::size_t, std::size_t>{0, 4}, {1, 4}, {7, 1}, {50, 3}, {50, 8}}) {
        std::string all;
        std::vector<int> made(count, 0);
        const auto caller = std::this_thread::get_id();
        zem::pool::ordered_blocks(
            count, workers,
            [&](std::size_t worker, std::size_t b, std::string& text) {
                EXPECT_LT(worker, std::max<std::size_t>(workers, 1));
                EXPECT_TRUE(text.empty());
                if (b % 5 == 0) std::this_thread::sleep_for(2ms);
                ++made[b];
                text = std::to_string(b) + ";";
            },
            [&](const std::string& text) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                all += text;
            });
        std::string want;
        for (std::size_t b = 0; b < count; ++b) want += std::to_string(b) + ";";
        EXPECT_EQ(all, want) << count << " blocks, " << workers << " workers";
        EXPECT_EQ(made, std::vector<int>(count, 1));
    }
    for (const bool in_take : {false, true}) {
        std::size_t taken = 0;
        try {
            zem::pool::ordered_blocks(
                40, 4,
                [&](std::size_t, std::size_t b, std::string& text) {
                    if (!in_take && b == 9) throw zem::ValueError("block 9");
                    text = std::to_string(b);
                },
                [&](const std::string& text) {
                    if (in_take && text == "9") throw zem::ValueError("block 9");
                    ++taken;
                });
            FAIL() << "no error";
        } catch (const zem::ValueError& e) {
            EXPECT_STREQ(e.what(), "block 9");
        }
        // A failed block stops the work: no block after it is taken.
        if (in_take) EXPECT_EQ(taken, 9u);
        else EXPECT_LE(taken, 9u);
    }
}

// Values other than texts are made and taken the same way, in block order,
// with at most 2 * workers of them made (or being made) and not yet taken
// whatever the number of blocks: while the first block is not taken no
// later block past the window is begun. Each is given to make freshly made
// and let go as soon as take returns, whatever take did with it.
TEST(Pool, OrderedValuesHoldAtMostTwoPerWorker) {
    struct Block {
        std::size_t b = 0;
        std::shared_ptr<int> resource;  // let go once taken
        std::vector<int> rows;
    };
    for (const std::size_t workers : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::size_t count = 200;
        const std::size_t window = workers == 1 ? 1 : 2 * workers;
        std::atomic<std::size_t> begun{0}, held{0}, most{0};
        std::size_t taken = 0;
        std::vector<std::weak_ptr<int>> given;
        std::vector<std::size_t> order;
        zem::pool::ordered_blocks<Block>(
            count, workers,
            [&](std::size_t, std::size_t b, Block& value) {
                EXPECT_FALSE(value.resource);
                EXPECT_TRUE(value.rows.empty());
                ++begun;
                const std::size_t now = ++held;
                for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
                value.b = b;
                value.resource = std::make_shared<int>(static_cast<int>(b));
                value.rows.assign(100, static_cast<int>(b));
            },
            [&](Block& value) {
                if (taken == 0) {
                    // The workers fill the window ahead of the first block
                    // and go no further while it is not taken.
                    while (begun < std::min(window, count)) std::this_thread::yield();
                    std::this_thread::sleep_for(10ms);
                    EXPECT_EQ(begun.load(), std::min(window, count));
                }
                // What the block before held is let go by now.
                for (const auto& w : given) EXPECT_TRUE(w.expired());
                given.assign(1, value.resource);
                order.push_back(value.b);
                if (value.b % 2 == 0) Block moved = std::move(value);  // take may move a value away
                --held;
                ++taken;
            });
        EXPECT_LE(most.load(), window);
        EXPECT_EQ(taken, count);
        std::vector<std::size_t> want(count);
        std::iota(want.begin(), want.end(), std::size_t{0});
        EXPECT_EQ(order, want);
        EXPECT_TRUE(given.back().expired());
    }
}

// Under a thread cap, no piece of work runs on more threads than the cap,
// whichever way it is shared out (the kept threads of share_out_kept
// included); under a cap of 1 everything runs on the calling thread. Every
// part still runs once, and the cap before comes back when the cap goes.
TEST(Pool, AThreadCapBoundsEveryPool) {
    using Work = std::function<void(const std::function<void(std::size_t)>&)>;
    static constexpr std::size_t kParts = 24;
    const struct {
        const char* name;
        Work run;
    } pools[] = {
        {"share_out", [](const auto& fn) { zem::pool::share_out(kParts, 8, fn); }},
        {"share_out_kept", [](const auto& fn) { zem::pool::share_out_kept(kParts, fn); }},
        {"run_side_by_side", [](const auto& fn) { zem::pool::run_side_by_side(kParts, fn); }},
        {"for_each_completed",
         [](const auto& fn) {
             zem::pool::for_each_completed(std::views::iota(std::size_t{0}, kParts), 8,
                                           [&](std::size_t k) {
                                               fn(k);
                                               return k;
                                           },
                                           [](Completed<std::size_t>&) {});
         }},
        {"ordered_blocks",
         [](const auto& fn) {
             zem::pool::ordered_blocks(kParts, 8, [&](std::size_t, std::size_t b, std::string&) { fn(b); },
                                       [](const std::string&) {});
         }},
    };
    EXPECT_EQ(zem::pool::thread_cap(), 0u);
    for (const unsigned cap : {1u, 2u, 3u}) {
        const zem::pool::ThreadCap capped(cap);
        EXPECT_LE(zem::pool::machine_threads(), cap);
        for (const auto& pool : pools) {
            SCOPED_TRACE(std::string(pool.name) + " under a cap of " + std::to_string(cap));
            std::mutex mutex;
            std::set<std::thread::id> threads;
            std::vector<std::atomic<int>> runs(kParts);
            pool.run([&](std::size_t k) {
                // A chance for every thread there is to take a part; the
                // checks below hold whatever the scheduling.
                std::this_thread::yield();
                ++runs[k];
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
            for (std::size_t k = 0; k < kParts; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
            EXPECT_LE(threads.size(), cap);
            if (cap == 1) {
                EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
            }
        }
    }
    EXPECT_EQ(zem::pool::thread_cap(), 0u);
}
