#include "interrupt.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

// The watcher's own stop request; blocked like the others.
constexpr int kStopSignal = SIGUSR2;

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP); // the terminal closed: as SIGTERM, never mid-exchange
    sigaddset(&set, kStopSignal);
    return set;
}

void say(const char* text) {
    // Unbuffered, so that it shows at once beside the progress line.
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

} // namespace

bool InterruptWatch::start() {
    sigset_t set = watchedSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    if (pthread_create(&thread_, nullptr, &InterruptWatch::run, this) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    started_ = true;
    return true;
}

void InterruptWatch::writing(std::atomic<int32_t>* cancel) {
    writing(std::vector<std::atomic<int32_t>*>{cancel});
}

void InterruptWatch::writing(const std::vector<std::atomic<int32_t>*>& cancels) {
    if (writing_.load())
        return; // the watcher may be reading the flags already
    cancels_ = cancels;
    writing_.store(true);
}

InterruptWatch::~InterruptWatch() {
    if (!started_)
        return;
    pthread_kill(thread_, kStopSignal);
    pthread_join(thread_, nullptr);
}

void* InterruptWatch::run(void* self) {
    auto* watch = static_cast<InterruptWatch*>(self);
    sigset_t set = watchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        if (signal == kStopSignal)
            return nullptr;
        if (!watch->writing_.load()) {
            say("\nInterrupted; nothing was written to the device.\n");
            _exit(130);
        }
        int presses = watch->presses_.fetch_add(1) + 1;
        if (signal == SIGINT && presses == 1) {
            say(watch->warning_ ? watch->warning_
                                : "\nInterrupting leaves the device needing a new update. Press "
                                  "Ctrl-C again to stop after the current command.\n");
            continue;
        }
        if (!watch->stop_.exchange(true)) {
            for (std::atomic<int32_t>* cancel : watch->cancels_)
                if (cancel)
                    cancel->store(1);
            say("\nStopping after the current command...\n");
        }
    }
}
