// The device for a front-end: the real one or the simulator, attached to a
// fresh link, and the process-wide set-up that must precede every thread.
//
// Qt-free. Results are codes; each front-end words them.
#pragma once

#include "device/link.h"
#include "device/trace.h"
#include "sim.h"
#include "support/log.h"

#include <string>
#include <vector>

// Once per process, before any thread starts: the log sink (none: no
// diagnostics), the simulator's HID backend and its hotplug notifications
// into discovery.
// The timer service is started by whoever follows devices (ZK_Timer_start).
void ZK_App_initProcess(ZK_LogSink sink, void* sinkUser);

// The most simulated devices one session attaches (a hub's worth).
constexpr int ZK_SESSION_MAX_SIM_COUNT = 16;

struct SessionOptions {
    bool simulate = false;
    // Empty: the simulated flash lives in memory only. With one device it is
    // kept in this file; with several, device k (from 0) keeps it in
    // "<simFlashFile>.<k>" and this file itself is not touched.
    std::string simFlashFile;
    std::string simProfile = "new-502";
    // "K/NAME": device K (from 0) takes profile NAME instead of simProfile.
    std::vector<std::string> simDeviceProfiles;
    // "[K/]KIND[:CODE[:SKIP]]" or "[K/]disconnect:REPORTS": on device K
    // (from 0) only, without K on every simulated device.
    std::vector<std::string> simFaults;
    uint32_t simBootVersion = 0; // 0: the simulator's default
    uint32_t simFlashSize = 0;   // bytes; 0: the simulator's default
    uint32_t simReportUs = 0;    // wall time of each report, per device; 0: none
    // Simulated devices, 1..ZK_SESSION_MAX_SIM_COUNT: device k is named
    // "korvana<k>" (path "sim:korvana<k>#vid_0416&pid_b500", serial the same
    // name), each with its own flash.
    int simCount = 1;
    std::string devicePath; // empty: the first simulated device, or the first match
    std::string recordFile; // --record: the device's traffic goes there
    std::string replayFile; // --replay: this recording stands in for the device
    ZK_ProgressCallback progress = nullptr;
    void* progressUser = nullptr;
};

enum ZK_SessionResult {
    ZK_SESSION_OK = 0,
    ZK_SESSION_BAD_SIMULATOR = 1, // bad profile, fault text or flash file (see `error`)
    ZK_SESSION_NO_LINK = 2,       // out of memory
    ZK_SESSION_NO_DEVICE = 3,     // no matching HID interface, or it could not be opened
    ZK_SESSION_ACCESS = 4,        // no permission on the node (udev rule), see hidResult
    ZK_SESSION_BUSY = 5,          // another tool has the device
    ZK_SESSION_REFUSED = 6,       // attached, but the device belongs to another client
};

struct AppSession {
    SimDevice* sim = nullptr;     // the first simulated device (sims.front()), none without
    std::vector<SimDevice*> sims; // every simulated device, in order; the session owns them
    DeviceLink* link = nullptr;
    int hidResult = 0;
    std::string error; // why the simulator could not start or its flash file not be saved
    AppSession() = default;
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;
    ~AppSession(); // ZK_Session_close
};

// Parses a --sim-fault text. False for one that does not parse. *device
// (optional) is the K of a "K/" prefix, -1 without one; a prefix is refused
// when device is none.
[[nodiscard]] bool ZK_Session_parseFault(const std::string& text, SimFault* fault,
                                         int* device = nullptr);
// Creates and plugs the simulated devices of `options` (count, profile, flash
// files, report time, faults), device 0 first. True with *devices filled;
// false with *why set and nothing left created.
[[nodiscard]] bool ZK_Session_startSimulators(const SessionOptions& options,
                                              std::vector<SimDevice*>* devices, std::string* why);
// Destroys them, every one even when one fails, and clears the list. 1, or 0
// when a flash file missed a change (*why, optional, says which).
int ZK_Session_stopSimulators(std::vector<SimDevice*>* devices, std::string* why);
// For a front-end that follows one device: creates and plugs the one
// simulated device of `options`. None with *why set, also when `options`
// asks for more than one.
[[nodiscard]] SimDevice* ZK_Session_startSimulator(const SessionOptions& options, std::string* why);
// Opens the device of `options` into `session` (link created with the
// client check and the progress sink): --device's path, else the first
// simulated device. ZK_SessionResult; the link and the simulated devices stay
// in the session whatever the result, for the caller to close.
[[nodiscard]] int ZK_Session_open(const SessionOptions& options, AppSession* session);
// --record and --replay, for the whole process: every device the process
// opens is recorded, and a replayed device is the only one it sees (the real
// ones are not even listed). Start it after ZK_App_initProcess, before any
// device is opened; stop it after the last one is closed.
struct AppTrace {
    TraceRecorder* recorder = nullptr;
    TracePlayer* player = nullptr;
    AppTrace() = default;
    AppTrace(const AppTrace&) = delete;
    AppTrace& operator=(const AppTrace&) = delete;
    ~AppTrace(); // ZK_Session_stopTrace, outcome dropped
};
// `tool` names the program in the recording's header. False with *why (the
// option and the reason, e.g. "--replay: line 3: ...") for a recording that
// cannot be read, a file that cannot be written, or --replay with
// --simulate; nothing is then left started.
[[nodiscard]] bool ZK_Session_startTrace(const SessionOptions& options, const char* tool,
                                         AppTrace* trace, std::string* why);
struct TraceOutcome {
    int recorded = ZK_TRACE_RECORDED; // ZK_TraceRecordResult; RECORDED without --record
    std::string recordError;          // FAILED: why lines were lost
    bool replayed = false;            // --replay was given
    TracePlayerState replay{};        // where the replay stopped, and its difference
};
// Stops both (safe when none was started) and says how they ended.
TraceOutcome ZK_Session_stopTrace(AppTrace* trace);

// Releases the link, then the simulated devices. 1, or 0 when a simulated
// flash file missed a change (session->error says why): the run must then fail.
int ZK_Session_close(AppSession* session);
