// The update workflow: one package written to the connected device, from the
// client check through the province selection to the final message.
//
// Qt-free. It talks to whoever runs it (the main window, the terminal) only
// through UpdateHost, and to the device only through the machine layer and
// the link the host lends it. Run it on a worker thread; every host call is
// made on that thread and the host forwards it to its own thread as it needs.
#pragma once

#include "appcore/backup.h"
#include "appcore/progress.h"
#include "appcore/texts.h"
#include "appcore/verify.h"
#include "device/link.h"
#include "device/machine.h"
#include "package/package.h"
#include "package/province.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct UpdateOutcome;
struct UpdatePlan;

// What the window provides to the workflow.
class UpdateHost {
  public:
    virtual ~UpdateHost() = default;
    // The package chosen or dropped; empty: fetch one.
    virtual std::string localFile() = 0;
    // Downloads the newest package when no local file is chosen. Returns true
    // with *path set, or false with *error set. The default knows no server.
    virtual bool fetchPackage(std::string* path, std::string* error) {
        (void)path;
        *error = ZK_TEXT_OPEN_FAILED;
        return false;
    }
    // Deletes what fetchPackage wrote in this run.
    virtual void discardDownloadFiles() {}
    // Opens the package at `path` for the run, which owns and closes it. A
    // host that already opened it to check it first hands that one over.
    virtual UpdatePackage* openPackage(const std::string& path) {
        return ZK_Package_open(path.c_str());
    }
    virtual DeviceLink* link() = 0;
    // Set while the window is being destroyed: no failure box then.
    virtual bool closing() { return false; }
    virtual void setButtonsEnabled(bool enabled) = 0;
    virtual void setProgressText(const char* text) = 0;
    virtual void setProgressRange(uint32_t maximum) = 0;
    virtual void setProgressPosition(uint32_t position) = 0;
    // Every progress report of the write, with bytes and region. The default
    // does what the window's write-progress handler does: kind 0 sets the
    // range and position 0, every other kind the position and the text
    // "%s%s %.02f%%   %s %d %s".
    virtual void progressEvent(const ProgressEvent& event);
    // Asks the user for provinces whose data fits `capacity` bytes. Returns 0
    // when provinces were confirmed, with *chosen and `flags` (34 entries in
    // ProvinceTable order) set; anything else means cancelled, both unchanged.
    virtual int selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                                int* chosen) = 0;
    // The one final message: success with the caption, or a failure text.
    virtual void showResult(bool success, const std::string& text) = 0;
    // The final message with all the run knows (its cause, whether the
    // device was written, whether kept settings went back). The default
    // shows the text alone through showResult.
    virtual void showOutcome(const UpdateOutcome& outcome);
    // Asked before anything is written when the plan marks data older than
    // the device's (with UpdateRunOptions::askWhenOlder): true writes it
    // anyway. The default writes.
    virtual bool confirmOlder(const UpdatePlan& plan) {
        (void)plan;
        return true;
    }
};

// What a run asks for beyond the package.
struct UpdateRunOptions {
    // Keep the device's user settings (its sector and mobile-data record)
    // across the write, which resets them: they are taken before anything is
    // written and written back after a successful write. When they cannot be
    // taken, nothing is written.
    bool keepSettings = false;
    // With keepSettings: also save them in this file (docs/settings-file.md)
    // before the write; a file that cannot be written stops the run first.
    // Without a file, a device that holds no settings has none to keep and
    // is written all the same.
    std::string settingsFile;
    // When the last information read lost a reply, read it once more before
    // deciding (a transient fault needs no replug).
    bool readAgain = false;
    // Ask the host (confirmOlder) before writing data older than the device's.
    bool askWhenOlder = false;
    // Read the whole flash into this backup file (docs/backup-file.md) before
    // anything is written; a backup that cannot be taken stops the run first.
    // The host is told ZK_TEXT_BACKING_UP, then gets the read's progress.
    std::string backupFile;
    // Read every written region back right after a successful write and
    // compare it with the bytes sent (padding included): a difference fails
    // the run. The host is told ZK_TEXT_VERIFYING, then gets the read's progress.
    bool verify = false;
};

// Whether the settings kept across the write went back.
enum ZK_SettingsKept {
    ZK_KEPT_NOT_ASKED = -1,   // not asked for, or the run ended before writing
    ZK_KEPT_NOT_RESTORED = 0, // written, but the settings did not go back (settingsCause)
    ZK_KEPT_RESTORED = 1,
};

struct UpdateOutcome {
    bool success = false;
    std::string text;   // shown text: the failure text with its "  %d" suffix, or the success text
    int resultCode = 0; // last check or write result; 0 when none
    std::string cause;  // what the lower layers know of a failure, when they know it; else empty
    // True once anything was sent to the flash: a failure then leaves the
    // device needing a new update before it is used.
    bool wrote = false;
    int settingsKept = ZK_KEPT_NOT_ASKED; // ZK_SettingsKept
    std::string settingsCause;            // why they did not go back (or none were kept)
    // The host declined older data (confirmOlder): nothing was written and
    // nothing is shown.
    bool declined = false;
    // With options.backupFile: the backup (result ZK_BACKUP_NOT_RUN when the
    // run ended before it).
    BackupOutcome backup;
    // With options.verify: what the read-back found (ZK_VERIFY_NOT_RUN when
    // the write did not succeed).
    VerifyReport verify;
};

// Runs one update for `host` and returns what it ended with (the host has
// already been shown it). The package is always closed; the device stays
// attached. Blocks for the whole write (every command bounded by the report
// time-out); run it on a worker thread.
UpdateOutcome ZK_Update_run(UpdateHost& host, const UpdateRunOptions& options = {});

// The link's progress callback for a host (user = the UpdateHost): kind 0
// sets the range to the value, every other kind the position and the text.
int ZK_Update_onWriteProgress(void* user, DeviceLink* link, int kind, uint32_t value,
                              uint32_t startTick);
// "%s%s %.02f%%   %s %d %s": step text, "Updated", value / 100, "Time",
// whole seconds since startTick, "Second".
void ZK_Update_progressText(const DeviceLink* link, uint32_t value, uint32_t startTick,
                            uint32_t nowTick, char* out, size_t capacity);
std::string ZK_Update_progressText(const ProgressEvent& event);
// The same with `word` in place of "Updated" ("Read", "Restored"), for the
// reads and writes that are no update.
std::string ZK_Update_progressText(const ProgressEvent& event, const char* word);

// True when the package holds only its one program image (the program write
// alone updates it).
bool ZK_Update_isProgramOnly(const UpdatePackage* package);
// The options every run starts from.
void ZK_Update_initialOptions(UpdateOptions* options);

// ---------------------------------------------------------------- the package check

enum ZK_PackageCheckResult {
    ZK_PACKAGE_USABLE = 0,
    ZK_PACKAGE_UNREADABLE = 1,   // no such file, not a regular file, or it cannot be read
    ZK_PACKAGE_NOT_PACKAGE = 2,  // the reader refused it: not an update package, or damaged
    ZK_PACKAGE_OTHER_CLIENT = 3, // its title lacks this build's client tag
};

struct PackageCheck {
    int result = ZK_PACKAGE_UNREADABLE; // ZK_PackageCheckResult
    // The open package when usable; the caller closes it (ZK_Package_close).
    UpdatePackage* package = nullptr;
    // Why it cannot be used, as one clause ("PATH: is a directory", "the
    // package is for client 'XXXX', this tool for 'TAVO'"); empty when usable.
    std::string cause;
    // Regions of a usable package that cannot be read (an update leaves them
    // out), one line each (ZK_Package_unreadableRegions).
    std::vector<std::string> unreadable;
};

// True when `path` names an update package by its extension ("dzk", any
// case): the files a drop, the command line and a second start hand over.
bool ZK_Update_isPackageName(const std::string& path);

// Whether an update can use the file at `path`: a readable regular file (a
// FIFO or device node is refused at once, never read), an update package,
// for this build's client. Opens it; sends nothing. Returns out->result.
[[nodiscard]] int ZK_Update_checkPackage(const std::string& path, PackageCheck* out);

// ---------------------------------------------------------------- the plan

// One region the run writes, in writing order.
struct UpdatePlanRow {
    const char* region;    // "gps", "voice", "radar mute", "update tool", "oled", "program", "boot"
    uint32_t address;      // 0 when not laid out (provinces still to be chosen)
    uint32_t size;         // bytes
    RegionDate deviceDate; // the device's stamp of that region; all zero when none
    RegionDate packageDate; // the package's; all zero when none
    bool older;             // both dated and the package's data is older than the device's
    // The bytes the write sends (`size` of them, padded with 0xFF to whole
    // pages on the way), borrowed from the package: valid while it is open.
    // None when the region is not laid out yet.
    const uint8_t* data = nullptr;
    uint8_t mode = 0; // the mode byte the write sends them with
};

// A region the check lays out and resets rather than writes.
struct UpdatePlanArea {
    const char* region; // "server data", "track data"
    uint32_t address;
    uint32_t size;
};

// What the run does about provinces.
enum ZK_PlanProvinces {
    ZK_PLAN_PROVINCES_NOT_NEEDED = 0, // the GPS data fits
    ZK_PLAN_PROVINCES_TO_CHOOSE = 1,  // it does not fit: provinces will be asked for
    ZK_PLAN_PROVINCES_CHOSEN = 2,     // it does not fit: the provinces given are written
    ZK_PLAN_PROVINCES_NONE = 3,       // it does not fit and the package has no provinces
};

struct UpdatePlan {
    int check = 0;            // the check's result (ZK_CheckResult); 0 also for program only
    bool writes = false;      // a write would follow (check 0, or 1 with provinces to choose)
    bool programOnly = false; // only the program (and its app flag) is written
    bool fixedLayout = false; // the board takes the fixed layout: no main setting written
    bool layout502 = false;   // the layout the data is laid out in
    uint32_t dataBase = 0;    // where the data area starts
    uint32_t usedEnd = 0;     // where the laid-out regions end
    uint32_t flashSize = 0;   // the device's
    int provinces = ZK_PLAN_PROVINCES_NOT_NEEDED; // ZK_PlanProvinces
    uint32_t gpsAvailable = 0;                    // check 1: room the GPS data may take
    uint32_t gpsNeeded = 0;                       // check 1: end of the regions with all of it
    uint32_t provinceBytes = 0;                   // the chosen provinces' merged data
    bool resetsSettings = false;                  // the user-settings sector is erased
    std::vector<UpdatePlanRow> rows;              // in writing order
    std::vector<UpdatePlanArea> areas;            // reset by the check (not for the fixed layout)
    uint64_t bytes = 0;                           // data bytes the write sends (whole pages)
    double msPerReport = 0;                       // measured; 0 or less: unknown
    uint64_t expectedMs = 0;                      // at that rate; 0 when unknown
};

struct PlanRequest {
    // Provinces given up front (ProvinceTable indexes): merged into the
    // package and planned with when the GPS data does not fit. None: the
    // plan says they will be asked for.
    const std::vector<int>* provinces = nullptr;
    // Measure the device's report rate (a few get-version exchanges) for the
    // expected time.
    bool measure = false;
};

// Plans the run for the attached device and `package`: what goes where,
// which data is older than the device's, the settings reset, the provinces
// and the expected time. Nothing reaches the flash; with request.measure a
// few get-version commands are sent (each bounded by the report time-out).
// Given provinces are merged into the package (its provinceMerged), as the
// run would. True with *out filled when a write would follow; false when the
// run would end with a failure text before writing (out->check says which)
// or the information read was incomplete (out->check 0, no rows).
[[nodiscard]] bool ZK_Update_plan(DeviceLink* link, UpdatePackage* package,
                                  const PlanRequest& request, UpdatePlan* out);
// The text the run would end with when the plan writes nothing ("Error!No
// sound found!", "Open update file failed!  3", ...); empty when it writes.
std::string ZK_Update_planFailureText(const UpdatePlan& plan);
// Measures the device's report rate with a few get-version exchanges:
// milliseconds per report, or a negative value when an exchange failed.
// Blocks for those exchanges (each bounded by the report time-out).
[[nodiscard]] double ZK_Update_measureReportMs(DeviceLink* link);
// Expected milliseconds to send `bytes` in 64-byte reports at `msPerReport`.
uint64_t ZK_Update_expectedMs(uint64_t bytes, double msPerReport);
