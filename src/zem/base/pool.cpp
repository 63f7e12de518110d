// Threads kept for the process (share_out_kept), and the thread cap.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "zem/base/pool.hpp"

namespace zem::pool {

namespace {

std::atomic<unsigned> g_thread_cap{0};

// The threads of share_out_kept, shared by every caller and started as
// calls first need them. Never destroyed: its threads wait for work to the
// end of the process.
class KeptThreads {
public:
    static KeptThreads& instance() {
        static KeptThreads* const helpers = new KeptThreads();
        return *helpers;
    }

    // fn(k) for every k < count, each once, shared between the calling
    // thread and the kept threads; returns once every k has run, then
    // rethrows the error of the first k that threw. On a kept thread
    // itself, or where no thread could be started, the caller runs them all.
    void run(std::size_t count, const std::function<void(std::size_t)>& fn) {
        // The kept threads this call may take beside the caller.
        const std::size_t wanted = std::min<std::size_t>(count, machine_threads()) - 1;
        auto job = std::make_shared<Job>(fn, count, wanted);
        bool shared = false;
        if (count > 1 && wanted > 0 && !on_helper()) {
            std::lock_guard lock(mutex_);
            start(wanted);
            if (helpers_ > 0) {
                jobs_.push_back(job);
                shared = true;
            }
        }
        if (shared) work_.notify_all();
        work_on(job);
        if (shared) {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [&] { return job->done == job->count; });
        }
        for (const auto& e : job->errors) {
            if (e) std::rethrow_exception(e);
        }
    }

private:
    struct Job {
        Job(const std::function<void(std::size_t)>& f, std::size_t n, std::size_t most_helpers)
            : fn(f), count(n), helpers_left(most_helpers), errors(n) {}
        const std::function<void(std::size_t)>& fn;
        const std::size_t count;
        std::size_t helpers_left;  // kept threads that may still join, under the mutex
        std::atomic<std::size_t> next{0};
        std::size_t done = 0;  // under the mutex
        std::vector<std::exception_ptr> errors;
    };

    static bool& on_helper() {
        thread_local bool helper = false;
        return helper;
    }

    // Under the mutex: at least `n` kept threads, as far as they can be had.
    void start(std::size_t n) {
        while (helpers_ < n && !out_of_threads_) {
            try {
                std::thread(&KeptThreads::help, this).detach();
                ++helpers_;
            } catch (const std::system_error&) {
                out_of_threads_ = true;  // the threads there are take the work
            }
        }
    }

    // A kept thread joins the first queued job that still wants one.
    void help() {
        on_helper() = true;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !jobs_.empty(); });
                job = jobs_.front();
                if (--job->helpers_left == 0) jobs_.pop_front();  // no other kept thread joins it
            }
            work_on(job);
        }
    }

    // Takes the job's k not yet taken until none is left, then counts them done.
    void work_on(const std::shared_ptr<Job>& job) {
        std::size_t ran = 0;
        for (std::size_t k = job->next.fetch_add(1); k < job->count; k = job->next.fetch_add(1)) {
            try {
                job->fn(k);
            } catch (...) {
                job->errors[k] = std::current_exception();
            }
            ++ran;
        }
        std::lock_guard lock(mutex_);
        const auto queued = std::find(jobs_.begin(), jobs_.end(), job);
        if (queued != jobs_.end()) jobs_.erase(queued);  // every k is taken
        job->done += ran;
        if (job->done == job->count) finished_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::size_t helpers_ = 0;  // the kept threads started (detached)
    bool out_of_threads_ = false;
};

}  // namespace

unsigned thread_cap() { return g_thread_cap.load(std::memory_order_relaxed); }

ThreadCap::ThreadCap(unsigned most) : previous_(g_thread_cap.exchange(std::max(most, 1u))) {}

ThreadCap::~ThreadCap() { g_thread_cap.store(previous_); }

void share_out_kept(std::size_t count, const std::function<void(std::size_t)>& fn) {
    KeptThreads::instance().run(count, fn);
}

}  // namespace zem::pool
