#include "appcore/session.h"

#include "appcore/client.h"
#include "device/detect.h"
#include "platform/hid.h"
#include "support/log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

void ZK_App_initProcess(ZK_LogSink sink, void* sinkUser) {
    ZK_Log_setSink(sink, sinkUser);
    ZK_Sim_registerBackend();
    ZK_Sim_setHotplugCallback(ZK_Detect_simHotplug, nullptr);
    ZK_Sim_setDiskCallback(ZK_Detect_simDiskHotplug, nullptr);
    ZK_Trace_setHotplugCallback(ZK_Detect_simHotplug, nullptr);
}

namespace {

// A whole decimal or 0x number >= 0 and within int.
bool parseCount(const std::string& t, long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(t.c_str(), &end, 0);
    return !t.empty() && end && *end == '\0' && errno == 0 && *out >= 0 && *out <= INT_MAX;
}

bool parseFaultBody(const std::string& text, SimFault* fault) {
    static const struct {
        const char* name;
        SimFaultKind kind;
    } kinds[] = {{"no-reply", SIM_FAULT_NO_REPLY},
                 {"bad-signature", SIM_FAULT_BAD_SIGNATURE},
                 {"bad-header", SIM_FAULT_BAD_HEADER},
                 {"bad-checksum", SIM_FAULT_BAD_CHECKSUM},
                 {"status", SIM_FAULT_STATUS},
                 {"short", SIM_FAULT_SHORT_REPORT},
                 {"delay", SIM_FAULT_DELAY},
                 {"disconnect", SIM_FAULT_DISCONNECT},
                 {"late-reply", SIM_FAULT_LATE_REPLY},
                 {"open-denied", SIM_FAULT_OPEN_DENIED},
                 {"corrupt-write", SIM_FAULT_CORRUPT_WRITE}};
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    *fault = SimFault{};
    for (const auto& k : kinds)
        if (parts[0] == k.name)
            fault->kind = k.kind;
    if (fault->kind == SIM_FAULT_NONE || parts.size() > 3)
        return false;
    long a = 0, b = 0;
    if (fault->kind == SIM_FAULT_DISCONNECT) {
        if (parts.size() != 2 || !parseCount(parts[1], &a))
            return false;
        fault->afterReports = (int)a;
        return true;
    }
    if (parts.size() > 1 && !parseCount(parts[1], &a))
        return false;
    if (parts.size() > 2 && !parseCount(parts[2], &b))
        return false;
    fault->onCode = (int)a;
    fault->skipCommands = (int)b;
    return true;
}

} // namespace

bool ZK_Session_parseFault(const std::string& text, SimFault* fault, int* device) {
    *fault = SimFault{};
    size_t slash = text.find('/');
    if (device)
        *device = -1;
    if (slash == std::string::npos)
        return parseFaultBody(text, fault);
    long k = 0;
    if (!device || !parseCount(text.substr(0, slash), &k))
        return false;
    *device = (int)k;
    return parseFaultBody(text.substr(slash + 1), fault);
}

bool ZK_Session_startSimulators(const SessionOptions& options, std::vector<SimDevice*>* devices,
                                std::string* why) {
    std::string reason;
    auto fail = [&](const std::string& text) {
        (void)ZK_Session_stopSimulators(devices, nullptr);
        if (why)
            *why = text;
        return false;
    };
    devices->clear();
    const int count = options.simCount;
    if (count < 1 || count > ZK_SESSION_MAX_SIM_COUNT)
        return fail("--sim-count " + std::to_string(count) + ": from 1 to " +
                    std::to_string(ZK_SESSION_MAX_SIM_COUNT) + " simulated devices");
    // Every fault is read before anything is created.
    struct Aimed {
        SimFault fault;
        int device; // -1: every device
    };
    std::vector<Aimed> faults;
    for (const auto& text : options.simFaults) {
        Aimed aimed;
        if (!ZK_Session_parseFault(text, &aimed.fault, &aimed.device))
            return fail("--sim-fault: cannot read '" + text + "'");
        if (aimed.device >= count)
            return fail("--sim-fault: '" + text + "' names device " + std::to_string(aimed.device) +
                        ", but the simulated devices are 0 to " + std::to_string(count - 1));
        faults.push_back(aimed);
    }
    std::vector<std::string> profiles((size_t)count, options.simProfile);
    for (const auto& text : options.simDeviceProfiles) {
        size_t slash = text.find('/');
        long k = 0;
        if (slash == std::string::npos || !parseCount(text.substr(0, slash), &k))
            return fail("--sim-profile: cannot read '" + text + "'");
        if (k >= count)
            return fail("--sim-profile: '" + text + "' names device " + std::to_string(k) +
                        ", but the simulated devices are 0 to " + std::to_string(count - 1));
        profiles[(size_t)k] = text.substr(slash + 1);
    }
    for (int k = 0; k < count; ++k) {
        const std::string name = "korvana" + std::to_string(k);
        std::string flashFile = options.simFlashFile;
        if (!flashFile.empty() && count > 1)
            flashFile += "." + std::to_string(k);
        SimConfig config;
        config.name = name.c_str();
        config.profile = profiles[(size_t)k].c_str();
        config.flashFile = flashFile.empty() ? nullptr : flashFile.c_str();
        config.reportUs = options.simReportUs;
        if (options.simBootVersion)
            config.bootVersion = options.simBootVersion;
        if (options.simFlashSize)
            config.flashSize = options.simFlashSize;
        SimDevice* sim = ZK_Sim_create(config, &reason);
        if (!sim)
            return fail(reason);
        devices->push_back(sim);
        for (const Aimed& aimed : faults)
            if (aimed.device < 0 || aimed.device == k)
                ZK_Sim_injectFault(sim, aimed.fault);
        // Front-ends never inspect the raw reports; keep none.
        ZK_Sim_setRawCaptureLimit(sim, 0);
    }
    // Plugged in order, so that the HID layer lists device 0 first.
    for (SimDevice* sim : *devices)
        ZK_Sim_plug(sim);
    return true;
}

int ZK_Session_stopSimulators(std::vector<SimDevice*>* devices, std::string* why) {
    int ok = 1;
    for (SimDevice* sim : *devices) {
        std::string reason;
        if (!ZK_Sim_destroy(sim, &reason)) {
            if (why)
                *why += (why->empty() ? "" : "; ") + reason;
            ok = 0;
        }
    }
    devices->clear();
    return ok;
}

SimDevice* ZK_Session_startSimulator(const SessionOptions& options, std::string* why) {
    if (options.simCount > 1) {
        if (why)
            *why = "--sim-count: this follows one simulated device";
        return nullptr;
    }
    std::vector<SimDevice*> devices;
    if (!ZK_Session_startSimulators(options, &devices, why))
        return nullptr;
    return devices.front();
}

int ZK_Session_open(const SessionOptions& options, AppSession* s) {
    std::string path = options.devicePath;
    if (options.simulate) {
        if (!ZK_Session_startSimulators(options, &s->sims, &s->error))
            return ZK_SESSION_BAD_SIMULATOR;
        s->sim = s->sims.front();
        if (path.empty())
            path = ZK_Sim_path(s->sim);
    }
    s->link =
        ZK_Link_create(IsDeviceClientAccepted, nullptr, options.progress, options.progressUser);
    if (!s->link || !s->link->channel)
        return ZK_SESSION_NO_LINK;
    s->hidResult = ZK_HID_OK;
    switch (ZK_Link_attach(s->link, path.empty() ? nullptr : path.c_str(), &s->hidResult)) {
    case ZK_ATTACH_OK:
        return ZK_SESSION_OK;
    case ZK_ATTACH_REFUSED:
        return ZK_SESSION_REFUSED;
    case ZK_ATTACH_OPEN_FAILED:
        if (s->hidResult == ZK_HID_ERR_ACCESS)
            return ZK_SESSION_ACCESS;
        if (s->hidResult == ZK_HID_ERR_BUSY)
            return ZK_SESSION_BUSY;
        return ZK_SESSION_NO_DEVICE;
    default:
        return ZK_SESSION_NO_DEVICE;
    }
}

int ZK_Session_close(AppSession* s) {
    if (!s)
        return 1;
    ZK_Link_release(s->link);
    s->link = nullptr;
    std::string why;
    // A device put in `sim` alone is the session's too.
    if (s->sim && std::find(s->sims.begin(), s->sims.end(), s->sim) == s->sims.end())
        s->sims.insert(s->sims.begin(), s->sim);
    int ok = ZK_Session_stopSimulators(&s->sims, &why);
    s->sim = nullptr;
    if (!ok)
        s->error = why;
    return ok;
}

AppSession::~AppSession() {
    (void)ZK_Session_close(this);
}

bool ZK_Session_startTrace(const SessionOptions& options, const char* tool, AppTrace* trace,
                           std::string* why) {
    char text[ZK_TRACE_WHY_CAPACITY] = "";
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        (void)ZK_Session_stopTrace(trace);
        return false;
    };
    if (!options.replayFile.empty()) {
        if (options.simulate)
            return fail("--replay cannot be used with --simulate: the recording is the device");
        trace->player = ZK_Trace_createPlayer(options.replayFile.c_str(), text, sizeof text);
        if (!trace->player)
            return fail("--replay: " + options.replayFile + ": " + text);
        // The recording is the device: real ones must not answer in its place.
        ZK_Hid_unregisterBackend(ZK_Hid_hidrawBackend());
        ZK_Trace_plugPlayer(trace->player);
    }
    if (!options.recordFile.empty()) {
        trace->recorder =
            ZK_Trace_createRecorder(options.recordFile.c_str(), tool, text, sizeof text);
        if (!trace->recorder)
            return fail("--record: " + options.recordFile + ": " + text);
        ZK_Trace_setRecorder(trace->recorder);
    }
    return true;
}

TraceOutcome ZK_Session_stopTrace(AppTrace* trace) {
    TraceOutcome outcome;
    if (!trace)
        return outcome;
    if (trace->recorder) {
        char why[ZK_TRACE_WHY_CAPACITY] = "";
        outcome.recorded = ZK_Trace_closeRecorder(trace->recorder, why, sizeof why);
        outcome.recordError = why;
        trace->recorder = nullptr;
    }
    if (trace->player) {
        outcome.replayed = true;
        ZK_Trace_playerState(trace->player, &outcome.replay);
        ZK_Trace_closePlayer(trace->player);
        trace->player = nullptr;
        ZK_Hid_registerBackend(ZK_Hid_hidrawBackend());
    }
    return outcome;
}

AppTrace::~AppTrace() {
    (void)ZK_Session_stopTrace(this);
}
