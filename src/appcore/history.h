// The history of what was done to devices: one JSON line per action
// (update, settings write, settings restore, verify, backup, restore) in
// $XDG_STATE_HOME/korvana/history.jsonl, from either program.
//
// Qt-free. Each line is added with one write() on a file opened with
// O_APPEND, so two programs adding at once never mix their lines; the file
// keeps the newest ZK_HISTORY_KEEP entries, trimmed under an exclusive lock
// on the folder that every writer takes (shared) while it appends, so that
// no line is lost to a trim. A damaged line is skipped when read, with a
// warning. Nothing here touches the device.
#pragma once

#include "device/link.h"

#include <cstdint>
#include <string>
#include <vector>

struct UpdatePackage;

inline constexpr int ZK_HISTORY_SCHEMA = 1;
inline constexpr size_t ZK_HISTORY_KEEP = 1000;

// Action names as stored.
inline constexpr char ZK_HISTORY_UPDATE[] = "update";
inline constexpr char ZK_HISTORY_SETTINGS_WRITE[] = "settings-write";
inline constexpr char ZK_HISTORY_SETTINGS_RESTORE[] = "settings-restore";
inline constexpr char ZK_HISTORY_VERIFY[] = "verify";
inline constexpr char ZK_HISTORY_BACKUP[] = "backup";
inline constexpr char ZK_HISTORY_RESTORE[] = "restore";

struct HistoryDevice {
    bool present = false; // false: the entry has no device
    std::string path;     // the HID path it was reached by
    std::string board;    // UTF-8
    std::string client;   // UTF-8
    uint32_t bootVersion = 0;
    uint32_t flashSize = 0;
};

struct HistoryRegionDate {
    std::string region; // the package's region name ("gps3", "voice", ...)
    std::string date;   // ISO 8601, no time zone (the device keeps none)
};

struct HistoryPackage {
    bool present = false;
    std::string path;   // absolute when it could be made so
    std::string title;  // UTF-8
    uint64_t size = 0;  // bytes of the file
    std::string sha256; // of the file, lower-case hex; empty when it could not be read
    std::vector<HistoryRegionDate> dates;
};

struct HistoryResult {
    bool success = false;
    std::string text;  // the text shown at the end ("Update Successfully!", ...)
    int code = 0;      // the operation's own result code; 0 when none
    std::string cause; // why it failed, when known; empty otherwise
};

struct HistoryEntry {
    std::string time;    // when the action began: ISO 8601 local time with offset
    std::string program; // "korvana-cli" or "korvana"
    std::string action;  // one of the ZK_HISTORY_* names
    HistoryDevice device;
    HistoryPackage package;
    std::string file; // the backup or settings file the action read or wrote; empty when none
    HistoryResult result;
    uint64_t durationMs = 0;
    std::string line; // as read: the stored JSON line (later versions may add fields)
};

// The history file: $XDG_STATE_HOME/korvana/history.jsonl when that is an
// absolute path, else $HOME/.local/state/korvana/history.jsonl (the home
// from the password database without HOME). Empty when neither is known.
std::string ZK_History_path();

// The current time as ISO 8601 local time with its offset
// ("2026-05-01T14:03:07+02:00").
std::string ZK_History_now();

// The device part for the attached device as its last information read
// found it, reached by `path`.
HistoryDevice ZK_History_device(const DeviceLink* link, const std::string& path);
// The package part: the file at `path` (its size and SHA-256, read here)
// and, when given, the opened package's title and region dates.
HistoryPackage ZK_History_package(const std::string& path, const UpdatePackage* package);

// The entry as one JSON line (no newline), with "schema": 1; every text made
// valid UTF-8.
std::string ZK_History_line(const HistoryEntry& entry);
// Reads one line. True with *out filled (out->line = `line`); false with
// *why set for a line that is not a JSON object of schema 1 with a time and
// an action.
[[nodiscard]] bool ZK_History_parseLine(const std::string& line, HistoryEntry* out,
                                        std::string* why);

// Appends `entry` to the history file at `path` (empty: ZK_History_path()),
// making its folder (mode 0700) when needed, then trims the file to the
// newest ZK_HISTORY_KEEP entries. False with *why ("PATH: reason") when it
// could not be added; the caller's action is not affected by that. Waits for
// a lock another program holds while it trims (a fraction of a second).
[[nodiscard]] bool ZK_History_append(const HistoryEntry& entry, std::string* why,
                                     const std::string& path = {});

// One entry as an action makes it, for either program: begun (its time
// taken) when the action starts acting on the device, filled as it goes,
// appended once by finish().
class HistoryRecord {
  public:
    // `program`: "korvana-cli" or "korvana"; `action`: a ZK_HISTORY_* name.
    HistoryRecord(const char* program, const char* action);
    // The device as the link's last information read found it, reached by `path`.
    void device(const DeviceLink* link, const std::string& path);
    // The package file (its digest is read here) and, when open, what it holds.
    void package(const std::string& path, const UpdatePackage* package);
    // The package part made once (ZK_History_package) for several entries.
    void package(const HistoryPackage& part) { entry_.package = part; }
    // The backup or settings file of the action, made absolute.
    void file(const std::string& path);
    // Another entry for a step of the same run (the backup or read-back of an
    // update): this one's time, program and device, and its package when asked.
    HistoryRecord step(const char* action, bool withPackage) const;
    // Appends the entry with `result` and its duration (`durationMs`, or the
    // time since construction when negative) to `path` (empty: the
    // default). Once: later calls return true and do nothing. False with
    // *why when it could not be written.
    [[nodiscard]] bool finish(const HistoryResult& result, int64_t durationMs, std::string* why,
                              const std::string& path = {});
    const HistoryEntry& entry() const { return entry_; }

  private:
    HistoryEntry entry_;
    uint32_t startTick_;
    bool done_ = false;
};

struct HistoryRead {
    std::vector<HistoryEntry> entries; // oldest first
    // One per damaged line skipped: "line 12 is damaged (...); skipped".
    std::vector<std::string> warnings;
};
// Reads the history file at `path` (empty: ZK_History_path()). A missing
// file is an empty history. False with *why only when it exists and cannot
// be read.
[[nodiscard]] bool ZK_History_read(HistoryRead* out, std::string* why,
                                   const std::string& path = {});
