// Ctrl-C while the device is written: never in the middle of a report
// exchange. The signals are blocked in every thread and taken by one watcher
// thread with sigwait, so no system call of the transfer is interrupted and
// no handler runs inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <vector>

class InterruptWatch {
  public:
    // `warning`: what the first press prints (a static text); by default
    // that an interrupted update leaves the device needing a new one.
    explicit InterruptWatch(const char* warning = nullptr) : warning_(warning) {}
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    // Stops the watcher. The signals stay blocked: the process is ending,
    // and a late press must not kill it while it closes the device.
    ~InterruptWatch();

    // Blocks SIGINT, SIGTERM and SIGHUP in this thread, and so in every thread it
    // starts later, and starts the watcher. Call it before any other thread
    // exists. Until writing() a press ends the process at once with 130
    // (nothing has been written). False when the watcher cannot start (the
    // default handling then stays).
    [[nodiscard]] bool start();
    // From here on the device is being written: the first press (SIGINT)
    // only warns; the second, or SIGTERM or SIGHUP, sets `*cancel` (the channel's
    // cancelled flag), so that the run ends after the current command.
    void writing(std::atomic<int32_t>* cancel);
    // The same for several devices written at once: a stop sets every flag.
    void writing(const std::vector<std::atomic<int32_t>*>& cancels);
    // True once a stop was asked for.
    bool stopRequested() const { return stop_.load(); }

  private:
    static void* run(void* self);
    const char* warning_;
    pthread_t thread_{};
    bool started_ = false;
    std::atomic<bool> writing_{false};
    std::atomic<int> presses_{0};
    std::atomic<bool> stop_{false};
    // Set before writing_ and read only after it was seen set.
    std::vector<std::atomic<int32_t>*> cancels_;
};
