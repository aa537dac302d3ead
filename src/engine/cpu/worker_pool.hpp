// Threads that live as long as the engine: each dispatch hands every worker the
// same job and waits until all have finished it, without creating a thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvosk::engine::cpu {

class WorkerPool {
public:
    // `workers` in all: the calling thread is worker 0, the pool starts the others.
    explicit WorkerPool(unsigned workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return workers_; }
    // Runs job(w) on every worker w in [0, size()) and returns when all are done.
    void run(const std::function<void(unsigned)>& job);

private:
    void loop(unsigned worker);

    unsigned workers_;
    std::vector<std::jthread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned running_ = 0;
    bool stopping_ = false;
};

}  // namespace tarvosk::engine::cpu
