// The progress of `update --all`: one line per device redrawn in place on a
// terminal, a line per device per region and every 10 % in a log, or JSON
// lines with the device's path.
//
// The workers only store what they report, under one lock; the main thread
// prints (draw()), so no two threads ever write a line at once and a
// report costs a lock and a copy, never a redraw.
#pragma once

#include "progress.h"

#include "appcore/updateall.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class AllProgress : public UpdateAllObserver {
  public:
    // `boards`: each device's board, in the run's order, beside its path.
    AllProgress(const std::vector<std::string>& paths, const std::vector<std::string>& boards,
                ProgressStyle style);

    void progress(size_t device, const ProgressEvent& event) override;
    void step(size_t device, const std::string& text) override;
    void finished(size_t device, const UpdateAllResult& result) override;

    // The main thread's loop: prints what the workers stored, every 100 ms
    // on a terminal and whenever lines are waiting otherwise, until done()
    // was called; then prints the last state once more.
    void run();
    // Called once the run has ended (from any thread): run() returns.
    void done();
    // One device's line as the terminal shows it (for tests).
    static std::string lineText(const std::string& path, const std::string& board,
                                const ProgressEvent& event, const std::string& state, int columns);

  private:
    struct Device {
        std::string path, board;
        ProgressEvent last{};
        bool haveEvent = false;
        std::string state; // a step text, or the result text once finished
        bool finished = false;
        uint32_t lastStep = 0xFFFFFFFFu; // 10 % step (log) or percent (JSON) last printed
        std::string lastRegion;
    };
    void drawLocked(); // the terminal's lines, in place

    ProgressStyle style_;
    bool tty_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Device> devices_;
    std::deque<std::string> pendingLines_;           // log lines for stderr, in order
    std::deque<nlohmann::ordered_json> pendingJson_; // JSON lines for stdout, in order
    bool done_ = false;
    bool drawn_ = false;
};
