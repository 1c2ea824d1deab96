// One package written to several attached devices at once (`update --all`):
// which devices, one worker thread per device, each on its own link (and so
// its own device lock), and what the run as a whole ended with.
//
// Qt-free. The package is opened and checked once (ZK_Update_checkPackage);
// every device gets its own copy of it (ZK_Package_copy), because a run
// changes its package (the province merge fills provinceMerged) and closes
// it at the end; the checked one is only read, by all of them. Nothing here
// prints: the front-end watches the workers through UpdateAllObserver and
// words the results.
#pragma once

#include "appcore/history.h"
#include "appcore/progress.h"
#include "appcore/update.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One device of the run, from its open to its result.
struct UpdateAllDevice {
    std::string path;
    DeviceLink* link = nullptr;       // owned (ZK_UpdateAll_close); attached when opened
    int openResult = 0;               // ZK_SessionResult: ZK_SESSION_OK when attached and accepted
    int hidResult = 0;                // the HID layer's code of a failed open
    UpdatePackage* package = nullptr; // this device's copy, planned with; the run takes it
    UpdatePlan plan;                  // with ZK_UpdateAll_plan
    bool planned = false;             // a write would follow
};

// What one device's run ended with.
struct UpdateAllResult {
    std::string path;
    bool success = false;
    bool stopped = false; // the run was asked to stop (ZK_UpdateAll_stop) and did not succeed
    std::string text;     // the workflow's text ("Update Successfully!", "Update Failed!  -4")
    int code = 0;
    std::string cause; // empty when none is known
    bool wrote = false;
    UpdateOutcome outcome;
    uint64_t durationMs = 0;
    std::string historyWarning; // why its history entry was not written; empty when it was
};

// Told from the workers, several at once (one per device): keep it short
// and thread-safe. `device` is the index into the run's devices.
class UpdateAllObserver {
  public:
    virtual ~UpdateAllObserver() = default;
    virtual void progress(size_t device, const ProgressEvent& event) = 0;
    // The workflow's own step texts (ZK_TEXT_UPDATING, ZK_TEXT_VERIFYING, ...).
    virtual void step(size_t device, const std::string& text) = 0;
    virtual void finished(size_t device, const UpdateAllResult& result) = 0;
};

struct UpdateAllOptions {
    std::string packagePath; // for the texts and the history
    // The checked package, open until the run ends: only copied from.
    const UpdatePackage* package = nullptr;
    HistoryPackage historyPackage; // the history's package part, made once
    const std::vector<int>* provinces =
        nullptr;                         // given up front; none: a device that needs them fails
    bool verify = false;                 // read back every region written
    const char* program = "korvana-cli"; // the history's program name
    std::string historyPath;             // empty: the default history file
};

// How the run as a whole ended.
enum ZK_UpdateAllEnd {
    ZK_UPDATE_ALL_SUCCEEDED = 0, // every device succeeded
    ZK_UPDATE_ALL_FAILED = 1,    // at least one failed (or none was there)
    ZK_UPDATE_ALL_STOPPED = 2,   // a stop was asked for and not every device succeeded
};

// The matching HID interfaces attached now (simulated ones first), in the
// HID layer's order. Empty with *hidResult (optional) negative when they
// cannot be listed.
std::vector<std::string> ZK_UpdateAll_attached(int* hidResult = nullptr);

// The devices the run takes: `wanted` (every --device, in order, each once)
// when given, else every attached one.
std::vector<std::string> ZK_UpdateAll_pick(const std::vector<std::string>& attached,
                                           const std::vector<std::string>& wanted);

// Opens `device->path` on a link of its own (the client check included),
// with `progress`/`progressUser` as its progress sink (may be set later on
// the link). Sets openResult and returns it.
int ZK_UpdateAll_open(UpdateAllDevice* device, ZK_ProgressCallback progress = nullptr,
                      void* progressUser = nullptr);

// Makes the device's copy of options.package and plans
// the run with the given provinces (nothing is written). True when a write
// would follow; false with device->plan saying why not.
bool ZK_UpdateAll_plan(UpdateAllDevice* device, const UpdateAllOptions& options);

// Runs the update on every opened device (openResult OK), one worker thread
// each, and waits for them all. Each link is claimed for its run and its
// history entry appended. A device that was not opened gets its failure
// result without a worker. Results in the devices' order.
std::vector<UpdateAllResult> ZK_UpdateAll_run(std::vector<UpdateAllDevice>& devices,
                                              const UpdateAllOptions& options,
                                              UpdateAllObserver& observer);

// The cancel flags of the devices' channels, for a stop between commands
// (set each to 1). Take them before ZK_UpdateAll_run.
std::vector<std::atomic<int32_t>*> ZK_UpdateAll_cancelFlags(std::vector<UpdateAllDevice>& devices);

// The result of a device that could not be opened: the text for its
// openResult and hidResult.
UpdateAllResult ZK_UpdateAll_openFailure(const UpdateAllDevice& device);

// ZK_UpdateAllEnd of the results; `stopRequested`: a stop was asked for.
int ZK_UpdateAll_end(const std::vector<UpdateAllResult>& results, bool stopRequested);

// Releases the links and the package copies the run did not take.
void ZK_UpdateAll_close(std::vector<UpdateAllDevice>& devices);
