/*
 * Runs one job on a fixed set of threads per call. run publishes the job with a new generation
 * number and a count of threads still busy; each thread runs it once and counts down, while the
 * caller acts as worker 0 and waits for zero.
 */
#include "engine/cpu/worker_pool.hpp"

#include <algorithm>

namespace tarvosk::engine::cpu {

// Clamped to at least one worker, so with 0 or 1 no thread starts and run executes the job on the
// caller alone.
WorkerPool::WorkerPool(unsigned workers) : workers_(std::max(workers, 1u)) {
    threads_.reserve(workers_ - 1);
    for (unsigned w = 1; w < workers_; ++w) threads_.emplace_back([this, w] { loop(w); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    // Each jthread joins here, after stopping_ has woken it out of its wait.
    threads_.clear();  // joins
}

void WorkerPool::run(const std::function<void(unsigned)>& job) {
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        running_ = workers_ - 1;
        // Workers compare this with the last generation they ran, so a wakeup without a new call
        // is ignored and no thread runs one call's job twice.
        generation_ += 1;
    }
    start_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
}

void WorkerPool::loop(unsigned worker) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        (*job)(worker);
        {
            std::lock_guard lock(mutex_);
            running_ -= 1;
        }
        done_.notify_one();
    }
}

}  // namespace tarvosk::engine::cpu
