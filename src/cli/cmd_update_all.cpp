// update --all: one package written to every attached device of this client
// at once. What is decided (the devices, each device's run, the end) is the
// application core's (appcore/updateall.h); here it is asked and printed.
#include "allprogress.h"
#include "cli.h"
#include "format.h"
#include "interrupt.h"
#include "prompt.h"
#include "session.h"

#include "appcore/updateall.h"
#include "platform/hid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string boardOf(const UpdateAllDevice& d) {
    if (!d.link || d.openResult != 0)
        return {};
    char board[8];
    ZK_Link_boardText(d.link, board, sizeof board);
    return board;
}

// The question's line for one device: its board and, per region, the
// device's date and the package's.
std::string questionLine(const UpdateAllDevice& d) {
    std::string line = "  " + d.path + "  board " + boardOf(d);
    if (!ZK_Link_infoComplete(d.link))
        return line + "  (the information read was incomplete: it fails)";
    if (!d.planned) {
        std::string why = ZK_Update_planFailureText(d.plan);
        if (d.plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE)
            why = std::string(ZK_TEXT_GPS_TOO_LARGE) + " (no --provinces given)";
        return line + "  (not written: " + (why.empty() ? ZK_TEXT_UPDATE_FAILED : why) + ")";
    }
    if (d.plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE)
        return line + "  (the GPS data does not fit and no --provinces were given: it fails)";
    for (const UpdatePlanRow& row : d.plan.rows) {
        std::string device = KorvanaCli_date(row.deviceDate, CLI_DATE_DAY);
        std::string package = KorvanaCli_date(row.packageDate, CLI_DATE_DAY);
        if (device.empty() && package.empty())
            continue;
        line += "\n      " + std::string(row.region) + ": " +
                (device.empty() ? std::string("none") : device) + " -> " +
                (package.empty() ? std::string("undated") : package) +
                (row.older ? " (older than the device's)" : "");
    }
    if (d.plan.provinces == ZK_PLAN_PROVINCES_CHOSEN)
        line += "\n      the provinces given are written (the GPS data does not fit)";
    return line;
}

std::string durationText(uint64_t ms) {
    return KorvanaCli_duration((ms + 500) / 1000);
}

// The table at the end: device, result text, cause, time.
void printTable(const std::vector<UpdateAllResult>& results) {
    size_t pathWidth = 6, textWidth = 6, causeWidth = 5;
    for (const UpdateAllResult& r : results) {
        pathWidth = std::max(pathWidth, r.path.size());
        textWidth = std::max(textWidth, r.text.size());
        causeWidth = std::max(causeWidth, r.cause.empty() ? 1 : r.cause.size());
    }
    std::printf("%-*s  %-*s  %-*s  %s\n", (int)pathWidth, "DEVICE", (int)textWidth, "RESULT",
                (int)causeWidth, "CAUSE", "TIME");
    for (const UpdateAllResult& r : results)
        std::printf("%-*s  %-*s  %-*s  %s\n", (int)pathWidth, r.path.c_str(), (int)textWidth,
                    r.text.c_str(), (int)causeWidth, r.cause.empty() ? "-" : r.cause.c_str(),
                    durationText(r.durationMs).c_str());
    std::fflush(stdout);
}

int exitCodeOf(int end) {
    switch (end) {
    case ZK_UPDATE_ALL_SUCCEEDED:
        return CLI_EXIT_OK;
    case ZK_UPDATE_ALL_STOPPED:
        return CLI_EXIT_INTERRUPTED;
    default:
        return CLI_EXIT_FAILED;
    }
}

void printJsonEnd(const std::vector<UpdateAllResult>& results, int exitCode) {
    size_t succeeded = 0;
    for (const UpdateAllResult& r : results) {
        succeeded += r.success ? 1 : 0;
        KorvanaCli_printJson(nlohmann::ordered_json{
            {"schema", 1},
            {"type", "result"},
            {"device", r.path},
            {"success", r.success},
            {"stopped", r.stopped},
            {"text", r.text},
            {"code", r.code},
            {"cause", r.cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.cause)},
            {"durationMs", r.durationMs}});
    }
    KorvanaCli_printJson(nlohmann::ordered_json{{"schema", 1},
                                                {"type", "summary"},
                                                {"success", exitCode == CLI_EXIT_OK},
                                                {"devices", results.size()},
                                                {"succeeded", succeeded},
                                                {"failed", results.size() - succeeded},
                                                {"exitCode", exitCode}});
}

// A failure before any device was written: in --json also as a summary line.
int failEarly(const UpdateAllCliArgs& args, int exitCode, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (args.json)
        KorvanaCli_printJson(nlohmann::ordered_json{{"schema", 1},
                                                    {"type", "summary"},
                                                    {"success", false},
                                                    {"devices", 0},
                                                    {"succeeded", 0},
                                                    {"failed", 0},
                                                    {"text", text},
                                                    {"exitCode", exitCode}});
    return exitCode;
}

// Owns what the run opened: the links and package copies, then the
// simulated devices (after the links that use them).
struct AllResources {
    const CliContext& ctx;
    std::vector<SimDevice*> sims;
    std::vector<UpdateAllDevice> devices;
    PackageCheck checked;
    ~AllResources() {
        ZK_UpdateAll_close(devices);
        ZK_Package_close(checked.package);
        KorvanaCli_stopSimulators(ctx, &sims);
    }
};

} // namespace

int KorvanaCli_runUpdateAll(const CliContext& ctx, const UpdateAllCliArgs& args) {
    AllResources res{ctx, {}, {}, {}};
    // The package is opened and checked once, before any device is touched.
    switch (ZK_Update_checkPackage(args.package, &res.checked)) {
    case ZK_PACKAGE_USABLE:
        for (const std::string& problem : res.checked.unreadable)
            std::fprintf(stderr, "warning: %s: %s; it is left out\n", args.package.c_str(),
                         problem.c_str());
        break;
    case ZK_PACKAGE_UNREADABLE:
        return failEarly(args, CLI_EXIT_USAGE, res.checked.cause);
    default:
        return failEarly(args, CLI_EXIT_USAGE,
                         std::string(ZK_TEXT_OPEN_FAILED) + "\ncause: " + res.checked.cause);
    }
    if (!args.yes && isatty(STDIN_FILENO) == 0)
        return failEarly(args, CLI_EXIT_USAGE, "not asking without a terminal; pass --yes");

    // Ctrl-C is taken by a watcher thread from here on; the simulators' and
    // workers' threads start after it and so never see it.
    InterruptWatch interrupts("\nInterrupting leaves the devices being written needing a new "
                              "update. Press Ctrl-C again to stop them all after their current "
                              "command.\n");
    if (!interrupts.start())
        std::fprintf(stderr, "warning: Ctrl-C cannot be handled gently: %s\n",
                     "the signal watcher did not start");
    if (ctx.simulate && !KorvanaCli_startSimulators(ctx, &res.sims))
        return failEarly(args, CLI_EXIT_USAGE, "the simulated devices cannot be started");

    int hidResult = 0;
    std::vector<std::string> attached = ZK_UpdateAll_attached(&hidResult);
    if (hidResult < 0)
        std::fprintf(stderr, "HID interfaces cannot be listed: %s\n", ZK_Hid_describe(hidResult));
    const bool picked = !ctx.devicePaths.empty();
    for (const std::string& path : ZK_UpdateAll_pick(attached, ctx.devicePaths)) {
        UpdateAllDevice d;
        d.path = path;
        int opened = ZK_UpdateAll_open(&d);
        // Without --device only this client's devices are taken; another's is
        // left alone (a --device named it: it fails in the table).
        if (opened == ZK_SESSION_REFUSED && !picked) {
            char client[ZK_CLIENT_TEXT_CAPACITY];
            ZK_Link_clientText(d.link, client);
            if (!ctx.quiet)
                std::fprintf(stderr, "%s belongs to another client (%s); it is left alone.\n",
                             path.c_str(), client);
            ZK_Link_release(d.link);
            continue;
        }
        res.devices.push_back(std::move(d));
    }
    if (res.devices.empty())
        return failEarly(args, CLI_EXIT_FAILED,
                         std::string("No device of this client is attached") +
                             (attached.empty() ? std::string(" (") + ZK_TEXT_NO_HARDWARE + ")"
                                               : std::string(".")));

    UpdateAllOptions options;
    options.packagePath = args.package;
    options.package = res.checked.package; // each device gets a copy; it is only read
    options.provinces = args.haveProvinces ? &args.provinces : nullptr;
    options.verify = args.verify;
    options.historyPackage = ZK_History_package(args.package, res.checked.package);
    for (UpdateAllDevice& d : res.devices)
        if (d.openResult == 0)
            (void)ZK_UpdateAll_plan(&d, options);

    if (!args.yes) {
        std::fprintf(stderr, "%s goes to %zu device%s:\n", args.package.c_str(), res.devices.size(),
                     res.devices.size() == 1 ? "" : "s");
        for (const UpdateAllDevice& d : res.devices) {
            if (d.openResult != 0) {
                UpdateAllResult failure = ZK_UpdateAll_openFailure(d);
                std::fprintf(stderr, "  %s  (cannot be opened: %s)\n", d.path.c_str(),
                             failure.cause.c_str());
            } else {
                std::fprintf(stderr, "%s\n", questionLine(d).c_str());
            }
        }
        std::fprintf(stderr, "Do not unplug the devices while they are being written.\n");
        if (!KorvanaCli_askYesNo("Write " + args.package + " to these devices?")) {
            std::fprintf(stderr, "Nothing was written.\n");
            return CLI_EXIT_FAILED;
        }
    } else if (!ctx.quiet && !args.json) {
        std::fprintf(stderr, "Do not unplug the devices while they are being written.\n");
    }

    std::vector<std::string> paths, boards;
    for (const UpdateAllDevice& d : res.devices) {
        paths.push_back(d.path);
        boards.push_back(boardOf(d));
    }
    ProgressStyle style = args.json ? PROGRESS_JSON : ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO;
    AllProgress view(paths, boards, style);
    interrupts.writing(ZK_UpdateAll_cancelFlags(res.devices));
    std::vector<UpdateAllResult> results;
    std::thread runner([&] {
        results = ZK_UpdateAll_run(res.devices, options, view);
        view.done();
    });
    view.run();
    runner.join();

    for (const UpdateAllResult& r : results)
        if (!r.historyWarning.empty())
            std::fprintf(stderr, "warning: %s: the history was not written: %s\n", r.path.c_str(),
                         r.historyWarning.c_str());
    int exitCode = exitCodeOf(ZK_UpdateAll_end(results, interrupts.stopRequested()));
    if (args.json)
        printJsonEnd(results, exitCode);
    else
        printTable(results);
    return exitCode;
}
