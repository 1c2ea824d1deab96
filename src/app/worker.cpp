#include "app/worker.h"

#include <chrono>
#include <cstdlib>

CWorker::CWorker(std::function<void()> ended) : ended_(std::move(ended)) {}

CWorker::~CWorker() {
    if (thread_ && !shutDown(0))
        std::abort(); // a job that would run on with its window gone
}

bool CWorker::start(std::function<void()> job) {
    if (thread_)
        return false;
    returned_ = false;
    thread_ = std::make_unique<std::thread>([this, job = std::move(job)] {
        job();
        {
            std::lock_guard<std::mutex> guard(lock_);
            returned_ = true;
        }
        done_.notify_all();
        if (ended_)
            ended_();
    });
    return true;
}

void CWorker::finished() {
    if (!thread_)
        return;
    thread_->join();
    thread_.reset();
}

bool CWorker::shutDown(uint32_t timeoutMs) {
    if (!thread_)
        return true;
    std::unique_lock<std::mutex> wait(lock_);
    bool returned =
        done_.wait_for(wait, std::chrono::milliseconds(timeoutMs), [this] { return returned_; });
    wait.unlock();
    if (!returned)
        return false;
    thread_->join();
    thread_.reset();
    return true;
}
