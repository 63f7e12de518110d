#pragma once
// A pool of worker threads for reading files in parallel.
//
// One task per item is queued before the first result is taken; up to
// `max_workers` threads run them in item order, and the calling thread takes
// each outcome as its task completes (completion order). With one worker
// the tasks complete, and are handed over, in item order.
//
//     zem::pool::for_each_completed(files, max_workers,
//         [&](const std::string& f) { return read_one(f); },
//         [&](zem::pool::Completed<Dataset>& done) {
//             bar.update();
//             if (!done.ok()) { log the error of files[done.index()]; return; }
//             store(std::move(done.value()));
//         });
//
// If the completion callback throws (done.value() rethrows a task's error),
// no further outcome is handed over, the queued and running tasks still run
// to their end, and then the exception reaches the caller.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zem/base/errors.hpp"

namespace zem::pool {

// Refuses a pool without workers: ValueError "max_workers must be greater than 0".
inline void check_max_workers(int max_workers) {
    if (max_workers <= 0) throw ValueError("max_workers must be greater than 0");
}

// The most threads one piece of work may run on at once, the calling thread
// counted: every pool of this header (the kept threads of share_out_kept
// included) and every count taken from machine_threads() keeps within it.
// 0: no cap (the default). Process-wide; set by a run from its max_workers,
// for as long as the run lasts, through ThreadCap.
unsigned thread_cap();

// Caps the threads of every piece of work at `most` (at least 1) while it
// lives; the cap before it comes back when it goes. Caps are not nested
// across threads: one is set by the run's own thread around its work.
class ThreadCap {
public:
    explicit ThreadCap(unsigned most);
    ~ThreadCap();
    ThreadCap(const ThreadCap&) = delete;
    ThreadCap& operator=(const ThreadCap&) = delete;

private:
    unsigned previous_;
};

// `wanted` threads, or the cap when it is lower (never below 1).
inline std::size_t capped_threads(std::size_t wanted) {
    const unsigned cap = thread_cap();
    const std::size_t n = cap > 0 ? std::min<std::size_t>(wanted, cap) : wanted;
    return std::max<std::size_t>(n, 1);
}

// The threads one piece of work takes by default: the machine's hardware
// threads, at least 1 and at most `most` (8 unless the work has a rule of
// its own, as the GRIB decoding's 4), nor more than the thread cap.
inline unsigned machine_threads(unsigned most = 8) {
    return static_cast<unsigned>(capped_threads(std::clamp(std::thread::hardware_concurrency(), 1u, most)));
}

// The outcome of one task: its result or the error it threw.
template <class R>
class Completed {
public:
    Completed(std::size_t index, std::optional<R> value, std::exception_ptr error)
        : index_(index), value_(std::move(value)), error_(std::move(error)) {}

    // Position of the task's item in the submitted items.
    std::size_t index() const { return index_; }
    bool ok() const { return !error_; }
    // The task's result; rethrows the task's error when it failed.
    R& value() {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    std::exception_ptr error() const { return error_; }

private:
    std::size_t index_;
    std::optional<R> value_;
    std::exception_ptr error_;
};

// Runs task(item) for every item on up to `max_workers` threads (nor more
// than the thread cap) and calls
// on_done(Completed<R>&) on the calling thread for each task as it
// completes. Returns once every task has finished. Under a thread cap of 1
// the calling thread runs the tasks itself, in item order, each handed over
// as it completes.
template <std::ranges::random_access_range Items, class Task, class OnDone>
void for_each_completed(const Items& items, int max_workers, Task&& task, OnDone&& on_done) {
    using Item = std::ranges::range_reference_t<const Items>;
    using R = std::remove_cvref_t<std::invoke_result_t<Task&, Item>>;
    static_assert(!std::is_void_v<R>, "pool tasks return a value");

    check_max_workers(max_workers);
    const auto count = static_cast<std::size_t>(std::ranges::size(items));
    if (count == 0) return;

    std::vector<std::optional<R>> results(count);
    std::vector<std::exception_ptr> errors(count);
    std::mutex mutex;
    std::condition_variable ready;
    // The tasks completed, in order, and how many of them were handed over;
    // room for all is made first, so a worker never allocates to report
    // (running out of memory there would end the process).
    std::vector<std::size_t> done;
    done.reserve(count);
    std::size_t handed = 0;
    std::size_t next = 0;  // next task to start, guarded by `mutex`

    auto worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard lock(mutex);
                if (next == count) return;
                i = next++;
            }
            // Transport whatever the task throws to the calling thread, as
            // std::async does; nothing is swallowed here.
            try {
                results[i].emplace(std::invoke(task, std::ranges::begin(items)[i]));
            } catch (...) {
                errors[i] = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                done.push_back(i);
            }
            ready.notify_one();
        }
    };

    std::exception_ptr failure;
    if (thread_cap() == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                results[i].emplace(std::invoke(task, std::ranges::begin(items)[i]));
            } catch (...) {
                errors[i] = std::current_exception();
            }
            if (failure) continue;  // the tasks run to the end; nothing more is handed over
            try {
                Completed<R> outcome(i, std::move(results[i]), errors[i]);
                on_done(outcome);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }
    {
        std::vector<std::jthread> threads;
        try {
            const auto n_threads = std::min(count, capped_threads(static_cast<std::size_t>(max_workers)));
            for (std::size_t t = 0; t < n_threads; ++t) threads.emplace_back(worker);
            for (std::size_t taken = 0; taken < count; ++taken) {
                std::size_t i;
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return handed < done.size(); });
                    i = done[handed++];
                }
                Completed<R> outcome(i, std::move(results[i]), errors[i]);
                on_done(outcome);
            }
        } catch (...) {
            // Rethrown below, once every task has finished.
            failure = std::current_exception();
        }
    }  // joins the workers; they run the remaining tasks to the end
    if (failure) std::rethrow_exception(failure);
}

// The results of task(item) for every item, in completion order. A failed
// task's error is rethrown after every task has finished.
template <std::ranges::random_access_range Items, class Task>
auto run_all(const Items& items, int max_workers, Task&& task) {
    using R = std::remove_cvref_t<std::invoke_result_t<Task&, std::ranges::range_reference_t<const Items>>>;
    std::vector<R> out;
    out.reserve(static_cast<std::size_t>(std::ranges::size(items)));
    for_each_completed(items, max_workers, task, [&](Completed<R>& c) { out.push_back(std::move(c.value())); });
    return out;
}

// Runs fn(k) for every k in [0, count), shared out as they come between
// the calling thread and up to `threads - 1` threads started for the call
// (`threads` no more than the thread cap):
// each takes the next k not yet taken, so a thread that gets no processor
// (a busy machine) leaves its share to the others instead of holding up
// the call. Returns once every k has run; the error of the first k that
// threw, if any, is then rethrown.
template <class Fn>
void share_out(std::size_t count, std::size_t threads, Fn&& fn) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
            try {
                fn(k);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t n = std::min(capped_threads(threads), count);
        helpers.reserve(n);
        for (std::size_t t = 1; t < n; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // the threads there are take the rest
            }
        }
        work();
    }  // joins the helpers
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// share_out on threads kept for the process (the machine's threads, less
// the caller's), started as they are first needed and shared by every
// caller; a call takes no more of them than the thread cap leaves beside
// the caller (none under a cap of 1): for
// work of a fraction of a millisecond, as drawing the pieces of one line
// on a chart, where starting and joining threads for each call took about
// 0.3 ms of CPU (12 % of a run drawing 100 station charts). On one of the
// kept threads itself, or where no thread could be started, the caller
// runs every k.
void share_out_kept(std::size_t count, const std::function<void(std::size_t)>& fn);

// Runs fn(k) for every k in [0, count) side by side: k = 0 on the calling
// thread, every other k on a thread of its own (on the calling thread when
// no thread can be started). Under a thread cap lower than `count`, the k
// are shared out between the calling thread and cap - 1 threads instead (no
// k may wait for another). Returns once all have finished; the error of the
// first k that threw, if any, is then rethrown.
template <class Fn>
void run_side_by_side(std::size_t count, Fn&& fn) {
    if (capped_threads(count) < count) {
        share_out(count, count, fn);
        return;
    }
    std::vector<std::exception_ptr> errors(count);
    auto run = [&](std::size_t k) {
        try {
            fn(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(count);
        for (std::size_t k = 1; k < count; ++k) {
            try {
                threads.emplace_back(run, k);
            } catch (const std::system_error&) {
                run(k);
            }
        }
        if (count > 0) run(0);
    }  // joins the threads
    for (const auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Makes the values of blocks 0..count-1 side by side and hands them over in
// order: make(worker, b, value) fills `value` with block b on one of up to
// `workers` threads (worker in [0, workers)), while the calling thread
// passes each block's value to take(value) in block order as soon as it is
// ready. At most 2 * workers values are held at once, made or being made and
// not yet taken, whatever `count`: block b is begun only once block
// b - 2 * workers has been taken. The values are texts unless T says
// otherwise: a text is given to make empty, keeping the room of the slot's
// earlier texts; any other value is given freshly made (T{}) and is let go
// as soon as take returns (take may move it away). The first error thrown
// by make or take is rethrown once every thread has stopped; no block is
// taken after it. With one worker (the thread cap bounds `workers`), or
// when no thread can be started, the calling thread makes the blocks
// itself (worker 0), each taken before the next is made.
template <class T = std::string, class Make, class Take>
void ordered_blocks(std::size_t count, std::size_t workers, Make&& make, Take&& take) {
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>);
    // A slot's value made empty for the next block; a text keeps its room.
    const auto empty = [](T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            value.clear();
        } else {
            value = T{};
        }
    };
    // A value other than a text is let go once taken.
    const auto let_go = [&](T& value) {
        if constexpr (!std::is_same_v<T, std::string>) empty(value);
    };
    workers = std::min(capped_threads(workers), count);
    auto in_turn = [&] {
        T value{};
        for (std::size_t b = 0; b < count; ++b) {
            empty(value);
            make(std::size_t{0}, b, value);
            take(value);
            let_go(value);
        }
    };
    if (workers <= 1) {
        in_turn();
        return;
    }
    // Block b is made in slot b % slots once block b - slots was taken.
    const std::size_t slots = 2 * workers;
    std::vector<T> slot(slots);
    std::vector<char> ready(slots, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;   // next block to make
    std::size_t taken = 0;  // blocks taken
    bool stop = false;
    std::exception_ptr error;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
        stop = true;
        changed.notify_all();
    };
    auto worker = [&](std::size_t k) {
        for (;;) {
            std::size_t b;
            {
                std::unique_lock lock(mutex);
                if (stop || next == count) return;
                b = next++;
                changed.wait(lock, [&] { return stop || b < taken + slots; });
                if (stop) return;
            }
            T& value = slot[b % slots];
            try {
                empty(value);
                make(k, b, value);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            std::lock_guard lock(mutex);
            ready[b % slots] = 1;
            changed.notify_all();
        }
    };
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t k = 0; k < workers; ++k) {
            try {
                threads.emplace_back(worker, k);
            } catch (const std::system_error&) {
                break;  // the threads that did start make every block
            }
        }
        if (threads.empty()) {
            in_turn();
            return;
        }
        try {
            for (std::size_t b = 0; b < count; ++b) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || ready[b % slots]; });
                    if (stop) break;
                }
                take(slot[b % slots]);
                let_go(slot[b % slots]);
                std::lock_guard lock(mutex);
                ready[b % slots] = 0;
                ++taken;
                changed.notify_all();
            }
        } catch (...) {
            fail(std::current_exception());
        }
    }  // joins the threads
    if (error) std::rethrow_exception(error);
}

}  // namespace zem::pool
