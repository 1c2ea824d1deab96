// The one progress printer of every command that moves data, fed with the
// application core's progress events.
#pragma once

#include "appcore/progress.h"

#include <cstdint>
#include <string>

enum ProgressStyle {
    PROGRESS_AUTO = 0,  // a bar on a terminal, lines in a log (stderr)
    PROGRESS_QUIET = 1, // nothing but failures
    PROGRESS_JSON = 2,  // JSON lines on stdout (see docs in README: update --json)
};

class TerminalProgress {
  public:
    explicit TerminalProgress(ProgressStyle style = PROGRESS_AUTO);
    // A progress report. On a terminal a bar with percentage, bytes, rate,
    // time left and region is redrawn in place (at most every 100 ms, and
    // always at 100 %); in a log a line every 10 % and whenever another
    // region starts; as JSON a line for every percent and region change.
    void event(const ProgressEvent& event);
    // A text of its own line (a step or failure text); on stderr, or as a
    // JSON "message" line.
    void message(const std::string& text);
    // Ends a line being redrawn, so that what follows starts on its own.
    void endLine();
    // The bar's line as it would be drawn for `event` (for tests and the log).
    static std::string barText(const ProgressEvent& event, int columns);
    // What the log lines say is done ("Read", "Verified"); none: the
    // update's own text. Bars and JSON lines do not change.
    void setWord(const char* word) { word_ = word; }
    bool terminal() const { return tty_; }
    ProgressStyle style() const { return style_; }

  private:
    ProgressStyle style_;
    bool tty_ = false;
    bool open_ = false;
    uint32_t lastDraw_ = 0;
    uint32_t lastStep_ = 0xFFFFFFFFu;
    std::string lastRegion_;
    const char* word_ = nullptr;
};

// The link's progress callback for a TerminalProgress (user).
int KorvanaCli_onProgress(void* user, DeviceLink* link, int kind, uint32_t value,
                          uint32_t startTick);
