// update: write a package to the device, with the terminal as the workflow's host.
#include "cli.h"
#include "format.h"
#include "interrupt.h"
#include "progress.h"
#include "prompt.h"
#include "record.h"
#include "session.h"
#include "terminalhost.h"
#include "updateview.h"

#include "appcore/provinces.h"
#include "appcore/update.h"
#include "device/cmd.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

int KorvanaCli_checkPackage(const std::string& path, PackageCheck* out) {
    switch (ZK_Update_checkPackage(path, out)) {
    case ZK_PACKAGE_USABLE:
        for (const std::string& problem : out->unreadable)
            std::fprintf(stderr, "warning: %s: %s; it is left out\n", path.c_str(),
                         problem.c_str());
        return CLI_EXIT_OK;
    case ZK_PACKAGE_UNREADABLE:
        std::fprintf(stderr, "%s\n", out->cause.c_str());
        return CLI_EXIT_USAGE;
    default:
        std::fprintf(stderr, "%s\ncause: %s\n", ZK_TEXT_OPEN_FAILED, out->cause.c_str());
        return CLI_EXIT_USAGE;
    }
}

namespace {

struct UpdateArgs {
    std::string package;
    std::string provinces;
    bool haveProvinces = false;
    std::vector<int> picked; // --provinces as read before the run
    bool yes = false;
    bool plan = false;
    bool online = false;
    bool json = false;        // JSON lines on stdout
    std::string saveSettings; // keep the settings here and restore them after the write
    std::string backup;       // read the whole flash into this file before writing
    bool verify = false;      // read back what was written and compare
    bool all = false;         // --all: every attached device of this client
};

// Closes a checked package the run did not take.
struct PackageCloser {
    UpdatePackage*& package;
    ~PackageCloser() { ZK_Package_close(package); }
};

// --plan: what a run would write where, with nothing sent to the flash.
int runPlan(const CliContext& ctx, const UpdateArgs& args) {
    PackageCheck checked;
    if (int bad = KorvanaCli_checkPackage(args.package, &checked))
        return bad;
    PackageCloser closer{checked.package};
    CliSession s;
    int rc = KorvanaCli_openSession(ctx, s);
    if (rc != CLI_EXIT_OK)
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;
    PlanRequest request;
    request.provinces = args.haveProvinces ? &args.picked : nullptr;
    request.measure = true;
    UpdatePlan plan;
    (void)ZK_Update_plan(s.link, checked.package, request, &plan);
    return KorvanaCli_printPlan(s.link, plan);
}

// How the command ends: the text and exit code, and in --json the result line.
struct Ending {
    const UpdateArgs& args;
    // What the run's backup and read-back ended with, once they ran.
    int backup = ZK_BACKUP_NOT_RUN;
    int verify = ZK_VERIFY_NOT_RUN;
    int finish(int exitCode, bool success, const std::string& text, int code,
               const std::string& cause, int settingsKept = ZK_KEPT_NOT_ASKED) const {
        if (!args.json)
            return exitCode;
        nlohmann::ordered_json line = {
            {"schema", 1},
            {"type", "result"},
            {"success", success},
            {"text", text},
            {"code", code},
            {"cause", cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(cause)},
            {"exitCode", exitCode}};
        if (!args.saveSettings.empty())
            line["settingsRestored"] = settingsKept == ZK_KEPT_NOT_ASKED
                                           ? nlohmann::json(nullptr)
                                           : nlohmann::json(settingsKept == ZK_KEPT_RESTORED);
        if (!args.backup.empty())
            line["backupWritten"] = backup == ZK_BACKUP_NOT_RUN
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json(backup == ZK_BACKUP_OK);
        if (args.verify)
            line["verified"] = verify == ZK_VERIFY_NOT_RUN
                                   ? nlohmann::json(nullptr)
                                   : nlohmann::json(verify == ZK_VERIFY_EQUAL);
        KorvanaCli_printJson(line);
        return exitCode;
    }
};

// What --backup and --verify add to the question: their reads and time.
void printTrustSteps(const DeviceLink* link, const UpdatePlan& plan, const UpdateArgs& args) {
    auto at = [&](uint64_t ms) {
        return plan.msPerReport > 0 ? " (" + KorvanaCli_expected(ms) + ")" : std::string();
    };
    if (!args.backup.empty())
        std::fprintf(stderr, "First the whole flash (%s) is read into %s%s.\n",
                     KorvanaCli_bytes(link->info.flashSize).c_str(), args.backup.c_str(),
                     at(ZK_Backup_expectedMs(link->info.flashSize, plan.msPerReport)).c_str());
    if (args.verify)
        std::fprintf(stderr, "Afterwards every region written is read back and compared%s.\n",
                     at(ZK_Verify_expectedMs(plan.bytes + ZK_FLASH_PAGE,
                                             (uint32_t)plan.rows.size() + 1, plan.msPerReport))
                         .c_str());
}

// The backup and the read-back of a run are actions of their own in the
// history, before and after the update's own entry.
void recordBackup(const CliRecord& update, const UpdateArgs& args, const UpdateOutcome& outcome) {
    if (outcome.backup.result == ZK_BACKUP_NOT_RUN)
        return;
    CliRecord backup = update.step(ZK_HISTORY_BACKUP, false);
    backup.file(args.backup);
    bool ok = outcome.backup.result == ZK_BACKUP_OK;
    backup.finish(ok, ok ? "The backup was written" : "The backup could not be taken",
                  outcome.backup.result, outcome.backup.cause, (int64_t)outcome.backup.durationMs);
}

void recordVerify(const CliRecord& update, const UpdateOutcome& outcome) {
    if (outcome.verify.result == ZK_VERIFY_NOT_RUN)
        return;
    CliRecord verify = update.step(ZK_HISTORY_VERIFY, true);
    bool ok = outcome.verify.result == ZK_VERIFY_EQUAL;
    verify.finish(
        ok, ok ? "The device holds what was written" : "The device does not hold what was written",
        outcome.verify.result, outcome.verify.cause, (int64_t)outcome.verify.durationMs);
}

int runUpdate(const CliContext& ctx, UpdateArgs& args) {
    Ending end{args};
    if (args.haveProvinces) {
        std::string bad;
        if (!ZK_Provinces_parseList(args.provinces, &args.picked, &bad)) {
            std::fprintf(stderr, "--provinces: unknown province '%s'\n", bad.c_str());
            return end.finish(CLI_EXIT_USAGE, false, "unknown province " + bad, 0, "");
        }
        if (args.picked.empty()) {
            std::fprintf(stderr, "--provinces: no province given\n");
            return end.finish(CLI_EXIT_USAGE, false, "no province given", 0, "");
        }
    }
    if (args.plan)
        return runPlan(ctx, args);

    // The package is checked before the device is touched or a question asked.
    PackageCheck checked;
    if (int bad = KorvanaCli_checkPackage(args.package, &checked))
        return end.finish(bad, false, ZK_TEXT_OPEN_FAILED, 0, "the package cannot be used");
    PackageCloser closer{checked.package};
    if (!args.yes && isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr, "not asking without a terminal; pass --yes\n");
        return end.finish(CLI_EXIT_USAGE, false, "not asking without a terminal; pass --yes", 0,
                          "");
    }
    if (!args.saveSettings.empty())
        if (int bad = KorvanaCli_checkOutputFile(args.saveSettings))
            return end.finish(bad, false, "the settings file cannot be written", 0, "");
    if (!args.backup.empty())
        if (int bad = KorvanaCli_checkOutputFile(args.backup))
            return end.finish(bad, false, "the backup file cannot be written", 0, "");

    // Ctrl-C is taken by a watcher thread from here on; the session's threads
    // start after it and so never see it.
    InterruptWatch interrupts;
    if (!interrupts.start())
        std::fprintf(stderr, "warning: Ctrl-C cannot be handled gently: %s\n",
                     "the signal watcher did not start");

    ProgressStyle style = args.json ? PROGRESS_JSON : ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO;
    CliSession s;
    TerminalHost host(args.package, s.link, style);
    if (args.haveProvinces)
        host.setProvinces(args.picked);
    int rc = KorvanaCli_openSession(ctx, s, ZK_Update_onWriteProgress, &host);
    if (rc != CLI_EXIT_OK)
        return end.finish(rc, false, s.failure, 0, "");
    if (KorvanaCli_reportIncomplete(s))
        return end.finish(CLI_EXIT_FAILED, false, ZK_TEXT_UPDATE_FAILED, s.link->info.readResult,
                          "the device did not answer every read");

    PlanRequest request;
    request.provinces = args.haveProvinces ? &args.picked : nullptr;
    request.measure = !args.yes;
    UpdatePlan plan;
    bool willWrite = ZK_Update_plan(s.link, checked.package, request, &plan);
    // The history's view of the device and package, as they were before the run.
    CliRecord record(ZK_HISTORY_UPDATE);
    record.device(s);
    record.package(args.package, checked.package);
    // A run that ends before writing (no voice, no program for the board...)
    // needs no question: the workflow says why.
    if (willWrite && !args.yes) {
        KorvanaCli_printQuestion(
            plan, {args.package, args.saveSettings, args.haveProvinces, checked.unreadable.size()});
        printTrustSteps(s.link, plan, args);
        if (!KorvanaCli_askYesNo("Write " + args.package + " to the device?")) {
            std::fprintf(stderr, "Nothing was written.\n");
            return end.finish(CLI_EXIT_FAILED, false, "not confirmed", 0, "nothing was written");
        }
    } else if (!ctx.quiet && !args.json) {
        std::fprintf(stderr, "Do not unplug the device while it is being written.\n");
    }

    // The run owns the link until it ends (nothing else may attach meanwhile).
    if (!ZK_Link_claim(s.link)) {
        std::fprintf(stderr, "The device is busy with another operation.\n");
        return end.finish(CLI_EXIT_FAILED, false, "the device is busy", 0, "");
    }
    host.handOver(checked.package);
    checked.package = nullptr;
    interrupts.writing(&s.link->channel->cancelled);
    UpdateRunOptions options;
    options.keepSettings = !args.saveSettings.empty();
    options.settingsFile = args.saveSettings;
    options.backupFile = args.backup;
    options.verify = args.verify;
    UpdateOutcome outcome = ZK_Update_run(host, options);
    ZK_Link_unclaim(s.link);
    end.backup = outcome.backup.result;
    end.verify = outcome.verify.result;
    recordBackup(record, args, outcome);
    if (!ctx.quiet && !args.json) {
        if (outcome.backup.result == ZK_BACKUP_OK)
            std::fprintf(stderr, "The whole flash was saved in %s.\n", args.backup.c_str());
        if (outcome.verify.result == ZK_VERIFY_EQUAL)
            std::fprintf(stderr, "Read back: every region written holds what was sent.\n");
    }
    int exitCode = outcome.success ? CLI_EXIT_OK : CLI_EXIT_FAILED;
    std::string cause = outcome.cause;
    if (outcome.settingsKept == ZK_KEPT_RESTORED && !ctx.quiet && !args.json) {
        std::fprintf(stderr, "The settings were restored from %s.\n", args.saveSettings.c_str());
    } else if (outcome.settingsKept == ZK_KEPT_NOT_RESTORED) {
        cause = "the settings were not restored: " + outcome.settingsCause;
        std::fprintf(stderr,
                     "%s.\nThey are kept in %s; 'korvana-cli settings restore %s' writes "
                     "them back.\n",
                     cause.c_str(), args.saveSettings.c_str(), args.saveSettings.c_str());
        exitCode = CLI_EXIT_FAILED;
    }
    if (!outcome.success && !cause.empty() && !args.json)
        std::fprintf(stderr, "cause: %s\n", cause.c_str());
    if (exitCode != CLI_EXIT_OK && interrupts.stopRequested())
        exitCode = CLI_EXIT_INTERRUPTED;
    record.finish(exitCode == CLI_EXIT_OK, outcome.text, outcome.resultCode, cause);
    recordVerify(record, outcome);
    return end.finish(exitCode, exitCode == CLI_EXIT_OK, outcome.text, outcome.resultCode, cause,
                      outcome.settingsKept);
}

// update --all: the options that fit several devices, then the run.
int runUpdateAll(const CliContext& ctx, UpdateArgs& args) {
    const char* alone = args.plan                    ? "--plan"
                        : args.online                ? "--online"
                        : !args.saveSettings.empty() ? "--save-settings"
                        : !args.backup.empty()       ? "--backup"
                                                     : nullptr;
    if (alone) {
        std::fprintf(stderr, "update: %s cannot be used with --all\n", alone);
        return CLI_EXIT_USAGE;
    }
    if (args.package.empty()) {
        std::fprintf(stderr, "update: --all needs a PACKAGE\n");
        return CLI_EXIT_USAGE;
    }
    UpdateAllCliArgs all;
    all.package = args.package;
    all.yes = args.yes;
    all.json = args.json;
    all.verify = args.verify;
    if (args.haveProvinces) {
        std::string bad;
        if (!ZK_Provinces_parseList(args.provinces, &all.provinces, &bad)) {
            std::fprintf(stderr, "--provinces: unknown province '%s'\n", bad.c_str());
            return CLI_EXIT_USAGE;
        }
        if (all.provinces.empty()) {
            std::fprintf(stderr, "--provinces: no province given\n");
            return CLI_EXIT_USAGE;
        }
        all.haveProvinces = true;
    }
    return KorvanaCli_runUpdateAll(ctx, all);
}

} // namespace

void KorvanaCli_addUpdateCommands(CLI::App& app, CliContext& ctx) {
    auto args = std::make_shared<UpdateArgs>();
    auto* cmd = app.add_subcommand("update", "Write an update package (.dzk) to the device");
    auto* package =
        cmd->add_option("PACKAGE", args->package, "The update package")->type_name("FILE");
    auto* provinces =
        cmd->add_option("--provinces", args->provinces,
                        "Provinces to write when the GPS data does not fit: indexes 0-33 or names, "
                        "comma-separated (without it a terminal asks)")
            ->type_name("LIST");
    cmd->add_flag("--yes,-y", args->yes,
                  "Write without asking (needed when standard input is not a terminal)");
    cmd->add_flag("--plan", args->plan,
                  "Show what would be written where, without writing anything");
    auto* online = cmd->add_flag("--online", args->online,
                                 "Download the newest package from this build's version server "
                                 "and write it");
    online->excludes(package);
    cmd->add_flag("--json", args->json,
                  "Print JSON lines on standard output: one per progress step, then the result "
                  "(needs --yes)");
    cmd->add_option("--save-settings", args->saveSettings,
                    "Keep the device's user settings and mobile-data record in FILE first, and "
                    "write them back after the update")
        ->type_name("FILE");
    cmd->add_option("--backup", args->backup,
                    "Read the device's whole flash into FILE before writing (see 'restore')")
        ->type_name("FILE");
    cmd->add_flag("--verify", args->verify,
                  "Read back every region after writing and fail when one differs");
    cmd->add_flag("--all", args->all,
                  "Write PACKAGE to every attached device of this client at once (or to each "
                  "--device given), one line of progress per device and a table of results at "
                  "the end; --provinces, when needed, must be given up front; exit 0 only when "
                  "every device succeeded");
    cmd->callback([&ctx, args, provinces] {
        args->haveProvinces = provinces->count() > 0;
        if (args->all) {
            ctx.exitCode = runUpdateAll(ctx, *args);
        } else if (args->online && args->plan) {
            std::fprintf(stderr, "update: --plan needs a PACKAGE, not --online\n");
            ctx.exitCode = CLI_EXIT_USAGE;
        } else if (args->online) {
            ctx.exitCode = KorvanaCli_runOnlineUpdate(ctx, args->yes, [&](const std::string& p) {
                args->package = p;
                return runUpdate(ctx, *args);
            });
        } else if (args->package.empty()) {
            std::fprintf(stderr, "update: PACKAGE is required (or --online)\n");
            ctx.exitCode = CLI_EXIT_USAGE;
        } else {
            ctx.exitCode = runUpdate(ctx, *args);
        }
    });
}
