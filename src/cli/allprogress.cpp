#include "allprogress.h"

#include "format.h"

#include "appcore/update.h"
#include "platform/terminal.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

int terminalColumns() {
    return ZK_Terminal_columns(STDERR_FILENO);
}

} // namespace

AllProgress::AllProgress(const std::vector<std::string>& paths,
                         const std::vector<std::string>& boards, ProgressStyle style)
    : style_(style), tty_(style == PROGRESS_AUTO && isatty(STDERR_FILENO) != 0) {
    devices_.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        devices_[i].path = paths[i];
        devices_[i].board = i < boards.size() ? boards[i] : std::string();
    }
}

std::string AllProgress::lineText(const std::string& path, const std::string& board,
                                  const ProgressEvent& e, const std::string& state, int columns) {
    std::string line = path + "  " + (board.empty() ? std::string("----") : board);
    if (!state.empty()) {
        line += "  " + state;
    } else {
        char percent[16];
        std::snprintf(percent, sizeof percent, "  %6.2f%%", e.value / 100.0);
        line += percent;
        line += "  " + (e.region.empty() ? std::string("-") : e.region);
        uint32_t elapsedMs = e.nowTick - e.startTick;
        if (e.bytesTotal && elapsedMs >= 500 && e.bytesDone > 0) {
            double rate = (double)e.bytesDone * 1000.0 / elapsedMs;
            uint64_t left =
                e.bytesTotal > e.bytesDone
                    ? (uint64_t)std::llround((double)(e.bytesTotal - e.bytesDone) / rate)
                    : 0;
            line += "  " + KorvanaCli_bytes((uint64_t)rate) + "/s  " + KorvanaCli_duration(left) +
                    " left";
        } else {
            line += "  --:-- left";
        }
    }
    if (columns > 1 && line.size() > (size_t)columns - 1)
        line.resize((size_t)columns - 1);
    return line;
}

void AllProgress::progress(size_t index, const ProgressEvent& e) {
    if (style_ == PROGRESS_QUIET || e.kind == ZK_PROGRESS_STARTED || index >= devices_.size())
        return;
    if (e.kind == ZK_PROGRESS_TEXT) {
        step(index, e.step);
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = devices_[index];
    bool newRegion = e.region != d.lastRegion;
    if (tty_) {
        // Kept for the next redraw; nothing is printed here.
        d.last = e;
        d.haveEvent = true;
        d.state.clear();
        d.lastRegion = e.region;
        return;
    }
    if (style_ == PROGRESS_JSON) {
        uint32_t percent = e.value / 100;
        if (percent == d.lastStep && !newRegion)
            return;
        d.lastStep = percent;
        d.lastRegion = e.region;
        pendingJson_.push_back(
            {{"schema", 1},
             {"type", "progress"},
             {"device", d.path},
             {"percent", e.value / 100.0},
             {"bytesDone", e.bytesDone},
             {"bytesTotal", e.bytesTotal},
             {"region", e.region.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.region)},
             {"elapsedMs", e.nowTick - e.startTick}});
    } else {
        uint32_t tenth = e.value / 1000;
        if (tenth == d.lastStep && !newRegion)
            return;
        d.lastStep = tenth;
        d.lastRegion = e.region;
        std::string text = d.path + ": " + ZK_Update_progressText(e);
        if (!e.region.empty())
            text += "   (" + e.region + ")";
        pendingLines_.push_back(text);
    }
    wake_.notify_one();
}

void AllProgress::step(size_t index, const std::string& text) {
    if (style_ == PROGRESS_QUIET || text.empty() || index >= devices_.size())
        return;
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = devices_[index];
    if (tty_) {
        d.state = text;
        return;
    }
    if (style_ == PROGRESS_JSON)
        pendingJson_.push_back(
            {{"schema", 1}, {"type", "message"}, {"device", d.path}, {"text", text}});
    else
        pendingLines_.push_back(d.path + ": " + text);
    wake_.notify_one();
}

void AllProgress::finished(size_t index, const UpdateAllResult& result) {
    if (index >= devices_.size())
        return;
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = devices_[index];
    d.finished = true;
    d.state = result.text;
    if (style_ == PROGRESS_AUTO && !tty_)
        pendingLines_.push_back(d.path + ": " + result.text);
    wake_.notify_one();
}

void AllProgress::done() {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
    wake_.notify_one();
}

void AllProgress::drawLocked() {
    int columns = terminalColumns();
    std::string out;
    if (drawn_)
        out += "\033[" + std::to_string(devices_.size()) + "A";
    for (const Device& d : devices_) {
        std::string state = d.state;
        if (state.empty() && !d.haveEvent)
            state = "waiting";
        out += "\r" + lineText(d.path, d.board, d.last, state, columns) + "\033[K\n";
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void AllProgress::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (tty_)
            wake_.wait_for(guard, std::chrono::milliseconds(100));
        else
            wake_.wait(guard,
                       [this] { return done_ || !pendingLines_.empty() || !pendingJson_.empty(); });
        std::deque<std::string> lines;
        std::deque<nlohmann::ordered_json> json;
        lines.swap(pendingLines_);
        json.swap(pendingJson_);
        bool last = done_;
        if (tty_)
            drawLocked();
        // Printed without the lock: a slow reader of the output must not hold
        // up the workers' reports.
        guard.unlock();
        for (const std::string& line : lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        if (!lines.empty())
            std::fflush(stderr);
        for (const auto& doc : json)
            KorvanaCli_printJson(doc);
        guard.lock();
        if (last && pendingLines_.empty() && pendingJson_.empty())
            return;
    }
}
