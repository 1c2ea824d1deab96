// The window's one worker thread: the update and the settings write run on
// it, one at a time, off the window's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CWorker {
  public:
    // `ended` runs on the worker thread as the job's last act: it tells the
    // window (a posted message), which then calls finished() on its thread.
    explicit CWorker(std::function<void()> ended);
    // Joins a finished job; a job still running is the owner's to stop first
    // (shutDown), so destroying a running worker ends the process.
    ~CWorker();
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // Starts `job` on a new thread. False when a job runs already.
    [[nodiscard]] bool start(std::function<void()> job);
    // True from start until finished() (the window's view: the job may have
    // returned, its message not yet handled).
    bool running() const { return thread_ != nullptr; }
    // On the window's thread, after the job's `ended` message: joins it.
    void finished();
    // Waits at most `timeoutMs` for the job to return, then joins it. True
    // when none runs any more; false when it is still running (it uses the
    // window: the caller must not go on destroying things it uses).
    [[nodiscard]] bool shutDown(uint32_t timeoutMs);

  private:
    std::function<void()> ended_;
    std::unique_ptr<std::thread> thread_;
    std::mutex lock_;
    std::condition_variable done_;
    bool returned_ = false; // guarded by lock_
};
