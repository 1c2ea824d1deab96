// The history entry of one command (appcore/history.h, HistoryRecord):
// begun when the command starts acting on the device, appended when it ends.
// A history that cannot be written costs a warning, never the command.
#pragma once

#include "session.h"

#include "appcore/history.h"

#include <cstdint>
#include <string>

struct UpdatePackage;

class CliRecord {
  public:
    // `action`: one of the ZK_HISTORY_* names.
    explicit CliRecord(const char* action) : record_("korvana-cli", action) {}
    // The device the session attached, as its information read found it.
    void device(const CliSession& session);
    // The package file and, when open, what it holds (its digest is read here).
    void package(const std::string& path, const UpdatePackage* package) {
        record_.package(path, package);
    }
    // The backup or settings file of the action.
    void file(const std::string& path) { record_.file(path); }
    // Appends the entry with its result and the time since construction (or
    // `durationMs` when given). Once; later calls do nothing.
    void finish(bool success, const std::string& text, int code, const std::string& cause,
                int64_t durationMs = -1);
    // Another entry for a step of the same run (a backup or read-back of an
    // update), with this one's time, device and, optionally, package.
    CliRecord step(const char* action, bool withPackage) const {
        return CliRecord(record_.step(action, withPackage));
    }

  private:
    explicit CliRecord(HistoryRecord record) : record_(std::move(record)) {}
    HistoryRecord record_;
};

// The path the session's device was reached by: the simulator's, --device,
// or the first matching HID interface (as the session picked it).
std::string KorvanaCli_devicePath(const CliSession& session);
