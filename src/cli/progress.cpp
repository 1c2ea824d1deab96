#include "progress.h"

#include "format.h"

#include "appcore/update.h"
#include "platform/terminal.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

int terminalColumns() {
    return ZK_Terminal_columns(STDERR_FILENO);
}

void printJson(const nlohmann::ordered_json& line) {
    KorvanaCli_printJson(line);
}

} // namespace

TerminalProgress::TerminalProgress(ProgressStyle style)
    : style_(style), tty_(style == PROGRESS_AUTO && isatty(STDERR_FILENO) != 0) {}

std::string TerminalProgress::barText(const ProgressEvent& e, int columns) {
    uint32_t elapsedMs = e.nowTick - e.startTick;
    std::string tail;
    if (e.bytesTotal) {
        tail += "  " + KorvanaCli_bytes(e.bytesDone) + " / " + KorvanaCli_bytes(e.bytesTotal);
        if (elapsedMs >= 500 && e.bytesDone > 0) {
            double rate = (double)e.bytesDone * 1000.0 / elapsedMs;
            tail += "  " + KorvanaCli_bytes((uint64_t)rate) + "/s";
            uint64_t left =
                e.bytesTotal > e.bytesDone
                    ? (uint64_t)std::llround((double)(e.bytesTotal - e.bytesDone) / rate)
                    : 0;
            tail += "  " + KorvanaCli_duration(left) + " left";
        } else {
            tail += "  --:-- left";
        }
    }
    if (!e.region.empty())
        tail += "  " + e.region;
    char percent[16];
    std::snprintf(percent, sizeof percent, " %6.2f%%", e.value / 100.0);
    // A bar of steady width (what an 80-column line leaves beside the longest
    // texts); the line is cut to the terminal, never wrapped.
    int width = columns - 62;
    width = width > 30 ? 30 : width < 10 ? 10 : width;
    int filled = (int)((uint64_t)e.value * (uint64_t)width / 10000);
    std::string line = "[" + std::string((size_t)filled, '#') +
                       std::string((size_t)(width - filled), '-') + "]" + percent + tail;
    if (columns > 1 && line.size() > (size_t)columns - 1)
        line.resize((size_t)columns - 1);
    return line;
}

void TerminalProgress::event(const ProgressEvent& e) {
    if (e.kind == ZK_PROGRESS_STARTED || style_ == PROGRESS_QUIET)
        return;
    if (e.kind == ZK_PROGRESS_TEXT) {
        message(e.step);
        return;
    }
    bool newRegion = e.region != lastRegion_;
    lastRegion_ = e.region;
    if (style_ == PROGRESS_JSON) {
        uint32_t percent = e.value / 100;
        if (percent == lastStep_ && !newRegion)
            return;
        lastStep_ = percent;
        printJson(
            {{"schema", 1},
             {"type", "progress"},
             {"percent", e.value / 100.0},
             {"bytesDone", e.bytesDone},
             {"bytesTotal", e.bytesTotal},
             {"region", e.region.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.region)},
             {"elapsedMs", e.nowTick - e.startTick}});
        return;
    }
    if (tty_) {
        if (open_ && e.nowTick - lastDraw_ < 100 && e.value < 10000 && !newRegion)
            return;
        std::fprintf(stderr, "\r%s\033[K", barText(e, terminalColumns()).c_str());
        open_ = true;
        lastDraw_ = e.nowTick;
    } else {
        // In a log: a line whenever a new region starts and every 10 %.
        uint32_t step = e.value / 1000;
        if (step == lastStep_ && !newRegion)
            return;
        std::string text = ZK_Update_progressText(e);
        if (word_) {
            char line[128];
            std::snprintf(line, sizeof line, "%s %.02f%%   Time %d Second", word_, e.value / 100.0,
                          (int)((e.nowTick - e.startTick) / 1000));
            text = line;
        }
        if (!e.region.empty())
            text += "   (" + e.region + ")";
        std::fprintf(stderr, "%s\n", text.c_str());
        lastStep_ = step;
    }
    std::fflush(stderr);
}

void TerminalProgress::message(const std::string& text) {
    if (text.empty()) {
        endLine();
        return;
    }
    if (style_ == PROGRESS_JSON) {
        printJson({{"schema", 1}, {"type", "message"}, {"text", text}});
        return;
    }
    if (style_ == PROGRESS_QUIET)
        return;
    endLine();
    std::fprintf(stderr, "%s\n", text.c_str());
}

void TerminalProgress::endLine() {
    if (open_)
        std::fputc('\n', stderr);
    open_ = false;
}

int KorvanaCli_onProgress(void* user, DeviceLink* link, int kind, uint32_t value,
                          uint32_t startTick) {
    if (auto* p = static_cast<TerminalProgress*>(user))
        p->event(ZK_Progress_event(link, kind, value, startTick));
    return 0;
}
