// update: write a package to the device, with the terminal as the workflow's host.
#include "cli.h"
#include "interrupt.h"
#include "progress.h"
#include "session.h"

#include "appcore/client.h"
#include "appcore/packagecheck.h"
#include "appcore/provinces.h"
#include "appcore/settingsfile.h"
#include "appcore/update.h"
#include "package/merge.h"
#include "support/text.h"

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
};

// The terminal as the workflow's host: progress on stderr, the provinces from
// the command line or a prompt, the final text.
class TerminalHost : public UpdateHost {
  public:
    TerminalHost(const UpdateArgs& args, DeviceLink*& link, ProgressStyle style)
        : args_(args), link_(link), progress_(style) {
        interactive_ = isatty(STDIN_FILENO) != 0 && style != PROGRESS_JSON;
    }
    std::string localFile() override { return args_.package; }
    // The package checked before the device was opened: not read a second time.
    void handOver(UpdatePackage* checked) { checked_ = checked; }
    ~TerminalHost() override { ZK_Package_close(checked_); }
    UpdatePackage* openPackage(const std::string& path) override {
        if (!checked_ || path != args_.package)
            return UpdateHost::openPackage(path);
        UpdatePackage* p = checked_;
        checked_ = nullptr;
        return p;
    }
    DeviceLink* link() override { return link_; }
    void setButtonsEnabled(bool) override {}
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    // Only the workflow's own texts come here ("updating", or empty before
    // the final text); the write's progress comes as events.
    void setProgressText(const char* text) override { progress_.message(text ? text : ""); }
    void progressEvent(const ProgressEvent& event) override { progress_.event(event); }
    int selectProvinces(UpdatePackage* package, uint32_t capacity, int32_t* flags,
                        int* chosen) override {
        progress_.endLine();
        std::fprintf(stderr,
                     "The GPS data does not fit the device: choose provinces (at most %uK).\n",
                     capacity / 1024);
        if (args_.haveProvinces)
            return accept(package, capacity, args_.picked, flags, chosen) ? 0 : 1;
        if (!interactive_) {
            std::fprintf(stderr, "Give them with --provinces (indexes or names).\n");
            return 1;
        }
        listProvinces(package);
        for (;;) {
            std::fprintf(stderr, "Provinces to write (indexes or names, comma-separated; "
                                 "empty line cancels): ");
            std::string line;
            if (!std::getline(std::cin, line) ||
                line.find_first_not_of(" \t\r") == std::string::npos)
                return 1;
            std::vector<int> picked;
            std::string bad;
            if (!ZK_Provinces_parseList(line, &picked, &bad)) {
                std::fprintf(stderr, "Unknown province: %s\n", bad.c_str());
                continue;
            }
            if (accept(package, capacity, picked, flags, chosen))
                return 0;
        }
    }
    void showResult(bool success, const std::string& text) override {
        progress_.endLine();
        if (progress_.style() == PROGRESS_JSON) // the result line carries it
            return;
        std::fprintf(success ? stdout : stderr, "%s\n", text.c_str());
        std::fflush(stdout);
    }

  private:
    void listProvinces(UpdatePackage* package) {
        for (int i = 0; i < ZK_PROVINCE_COUNT; ++i)
            std::fprintf(stderr, "  %2d  %s (%s)  %uK\n", i, ZK_Provinces_name(i).c_str(),
                         ZK_Provinces_englishName(i), ZK_Provinces_kilobytes(package, i));
    }
    // The province dialog's rules, as the application core keeps them.
    bool accept(UpdatePackage* package, uint32_t capacity, const std::vector<int>& picked,
                int32_t* flags, int* chosen) {
        ProvinceSelection selection(package, capacity);
        if (selection.setList(picked) == ZK_PROVINCES_TOO_LARGE) {
            uint64_t total = 0;
            for (int i : picked)
                total += ZK_Provinces_bytes(package, i);
            std::fprintf(stderr, "%s (%lluK > %uK)\n%s\n", ZK_TEXT_PROVINCE_TOO_LARGE,
                         (unsigned long long)(total / 1024), capacity / 1024,
                         KorvanaCli_english(ZK_TEXT_PROVINCE_TOO_LARGE));
            return false;
        }
        if (selection.confirm(flags) == ZK_PROVINCES_NONE) {
            std::fprintf(stderr, "%s\n%s\n", ZK_TEXT_PROVINCE_AT_LEAST_ONE,
                         KorvanaCli_english(ZK_TEXT_PROVINCE_AT_LEAST_ONE));
            return false;
        }
        *chosen = 1;
        std::fprintf(stderr, "Chosen: %lluK of %uK\n",
                     (unsigned long long)(selection.totalBytes() / 1024), capacity / 1024);
        return true;
    }

    const UpdateArgs& args_;
    DeviceLink*& link_;
    TerminalProgress progress_;
    bool interactive_ = false;
    UpdatePackage* checked_ = nullptr;
};

// Opens the package and checks that an update can use it (readable, a
// package, this build's client) before any device is touched. CLI_EXIT_OK
// with *out set, else the workflow's text and a cause on stderr and exit 2.
// Regions that cannot be read are named; the update takes them as absent.
int openUsablePackage(const std::string& path, UpdatePackage** out, size_t* unreadable = nullptr) {
    *out = nullptr;
    if (int bad = KorvanaCli_checkInputFile(path))
        return bad;
    UpdatePackage* package = ZK_Package_open(path.c_str());
    if (!package) {
        std::fprintf(stderr, "%s\ncause: %s is not an update package, or it is damaged\n",
                     ZK_TEXT_OPEN_FAILED, path.c_str());
        return CLI_EXIT_USAGE;
    }
    if (!ZK_Client_titleMatches(package->title, sizeof package->title)) {
        std::fprintf(stderr, "%s\ncause: the package is for client '%s', this tool for '%s'\n",
                     ZK_TEXT_OPEN_FAILED, ZK_Text_display(package->title, 4).c_str(), CLIENT_TAG);
        ZK_Package_close(package);
        return CLI_EXIT_USAGE;
    }
    std::vector<std::string> problems = ZK_Package_unreadableRegions(package);
    for (const std::string& problem : problems)
        std::fprintf(stderr, "warning: %s: %s; it is left out\n", path.c_str(), problem.c_str());
    if (unreadable)
        *unreadable = problems.size();
    *out = package;
    return CLI_EXIT_OK;
}

void printRegion(const char* name, uint32_t address, uint32_t size) {
    if (size)
        std::printf("  %-12s 0x%07X  %9u bytes\n", name, address, size);
}

// --plan: what a run would write where, with nothing sent to the flash.
int runPlan(const CliContext& ctx, const UpdateArgs& args) {
    UpdatePackage* package = nullptr;
    if (int bad = openUsablePackage(args.package, &package))
        return bad;
    struct Closer {
        UpdatePackage* p;
        ~Closer() { ZK_Package_close(p); }
    } closer{package};
    CliSession s;
    int rc = KorvanaCli_openSession(ctx, s);
    if (rc != CLI_EXIT_OK)
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;
    const DeviceInfo& info = s.link->info;
    char board[8];
    ZK_Link_boardText(s.link, board, sizeof board);
    std::printf("Device: board %s, %s layout, flash %u bytes\n", *board ? board : "(none)",
                info.layout502 ? "502" : "legacy", info.flashSize);
    if (ZK_Update_isProgramOnly(package)) {
        const ProgramEntry* e =
            ZK_Package_findProgram(package, ZK_Board_word(info.mainSetting.board));
        std::printf("Plan: program only\n");
        if (e)
            printRegion("program", ZK_PROGRAM_ADDR, e->size);
        return e ? CLI_EXIT_OK : CLI_EXIT_FAILED;
    }
    UpdateOptions options;
    ZK_Update_initialOptions(&options);
    MachinePlan plan;
    int r = ZK_Machine_planParamAndMainSetting(s.link, &options, package, &plan);
    bool provincesNeeded = false;
    if (r == ZK_CHECK_TOO_LARGE && args.haveProvinces) {
        provincesNeeded = true;
        int32_t flags[ZK_PROVINCE_COUNT] = {};
        for (int i : args.picked)
            flags[i] = 1;
        uint32_t capacity = options.gpsAvailable;
        if (!ZK_Package_mergeProvinces(package, flags)) {
            std::fprintf(stderr, "%s\n", ZK_TEXT_OPEN_FAILED);
            return CLI_EXIT_FAILED;
        }
        std::printf("Provinces chosen: %u bytes of %u available for GPS data\n",
                    package->provinceMerged.size, capacity);
        options.provincesSelected = 1;
        r = ZK_Machine_planParamAndMainSetting(s.link, &options, package, &plan);
    }
    const MainSetting& ms = plan.setting;
    switch (r) {
    case ZK_CHECK_OK:
    case ZK_CHECK_TOO_LARGE:
        break;
    case ZK_CHECK_NO_VOICE:
        std::printf("Plan: %s\n", ZK_TEXT_NO_SOUND);
        return CLI_EXIT_FAILED;
    case ZK_CHECK_NO_OLED:
        std::printf("Plan: %s\n", ZK_TEXT_NO_OLED);
        return CLI_EXIT_FAILED;
    case ZK_CHECK_NO_PROGRAM:
        std::printf("Plan: no program in the package for board %s\n", board);
        return CLI_EXIT_FAILED;
    default:
        std::printf("Plan: %s  %d\n", ZK_TEXT_OPEN_FAILED, r);
        return CLI_EXIT_FAILED;
    }
    struct Row {
        const char* name;
        uint32_t address, size;
    };
    std::vector<Row> rows = {{"voice", options.voice.address, options.voice.size},
                             {"radar mute", options.radarMute.address, options.radarMute.size},
                             {"update tool", options.updateTool.address, options.updateTool.size},
                             {"oled", options.oled.address, options.oled.size},
                             {"gps", options.gps.address, options.gps.size},
                             {"program", ZK_PROGRAM_ADDR, options.program.size},
                             {"boot", ZK_BOOT_ADDR, options.boot.size}};
    if (plan.fixedLayout) {
        std::printf("Plan: fixed legacy layout (the main setting is not written)\n");
    } else {
        std::printf("Plan: %s layout, data area from 0x%X\n", options.layout502 ? "502" : "legacy",
                    ms.reservedAddr);
        rows.push_back({"server data", ms.serverAddr, ms.serverSize});
        rows.push_back({"track data", ms.trackAddr, ms.trackSize});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
    for (const Row& row : rows)
        printRegion(row.name, row.address, row.size);
    if (r == ZK_CHECK_TOO_LARGE) {
        std::printf("Does not fit: the regions end at 0x%X, beyond the flash (0x%X).\n",
                    options.gpsNeeded, info.flashSize);
        if (package->province.provinceCount > 0)
            std::printf("Provinces would have to be chosen: GPS data may take %u bytes "
                        "(%uK).\n",
                        options.gpsAvailable, options.gpsAvailable / 1024);
        else
            std::printf("The package has no provincial data: %s\n", ZK_TEXT_GPS_TOO_LARGE);
        return CLI_EXIT_FAILED;
    }
    if (!plan.fixedLayout)
        std::printf("Room left: %u bytes after 0x%X\n", info.flashSize - ms.usedEnd, ms.usedEnd);
    std::printf("Provinces: %s\n", provincesNeeded ? "chosen as given" : "not needed");
    return CLI_EXIT_OK;
}

// The terminal's wording of a date: "2024-07-01", or "-" for none.
std::string dayText(const RegionDate& d) {
    if (d.year == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", (unsigned)d.year, (unsigned)d.month,
                  (unsigned)d.day);
    return text;
}

std::string sizeText(uint64_t n) {
    char text[32];
    if (n >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", (double)n / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", (double)n / 1024.0);
    return text;
}

std::string expectedText(uint64_t ms) {
    if (ms < 1000)
        return "under a second";
    uint64_t s = (ms + 500) / 1000;
    char text[48];
    if (s >= 60)
        std::snprintf(text, sizeof text, "about %llu min %02llu s", (unsigned long long)(s / 60),
                      (unsigned long long)(s % 60));
    else
        std::snprintf(text, sizeof text, "about %llu s", (unsigned long long)s);
    return text;
}

// The question before anything is written: what goes where, which data is
// older than the device's, that the settings are reset, and how long it
// takes. True when the user answered yes.
bool confirm(const UpdateArgs& args, DeviceLink* link, const UpdatePreview& preview,
             size_t unreadable) {
    std::fprintf(stderr, "Update the device with %s:\n", args.package.c_str());
    std::fprintf(stderr, "  %-12s %-10s %10s  %-11s %-12s\n", "region", "address", "size",
                 "device data", "package data");
    bool older = false;
    for (const UpdatePreviewRow& row : preview.rows) {
        char address[16] = "-";
        if (row.address || !std::strcmp(row.region, "boot"))
            std::snprintf(address, sizeof address, "0x%07X", row.address);
        std::fprintf(stderr, "  %-12s %-10s %10s  %-11s %-12s%s\n", row.region, address,
                     sizeText(row.size).c_str(), dayText(row.deviceDate).c_str(),
                     dayText(row.packageDate).c_str(), row.older ? "  * older" : "");
        older = older || row.older;
    }
    if (older)
        std::fprintf(stderr, "  * the package's data is older than what the device holds\n");
    if (preview.provincesToChoose)
        std::fprintf(stderr, "The GPS data does not fit the device: %s\n",
                     args.haveProvinces ? "only the provinces given with --provinces are written."
                                        : "provinces are chosen next.");
    if (preview.resetsSettings) {
        if (args.saveSettings.empty())
            std::fprintf(stderr, "The device's user settings (radar bands, time zone, screens, "
                                 "units) will be reset to their defaults; keep them with "
                                 "--save-settings FILE.\n");
        else
            std::fprintf(stderr,
                         "The device's user settings will be reset, then restored from %s.\n",
                         args.saveSettings.c_str());
    }
    double msPerReport = ZK_Update_measureReportMs(link);
    if (msPerReport > 0)
        std::fprintf(stderr, "Expected time: %s (%s at %.3g ms per 64-byte report).\n",
                     expectedText(ZK_Update_expectedMs(preview.bytes, msPerReport)).c_str(),
                     sizeText(preview.bytes).c_str(), msPerReport);
    else
        std::fprintf(stderr, "Expected time: unknown (the device's report rate could not be "
                             "measured).\n");
    if (unreadable)
        std::fprintf(stderr,
                     "%zu region(s) of the package cannot be read and will not be written (see "
                     "the warnings above).\n",
                     unreadable);
    std::fprintf(stderr, "Do not unplug the device while it is being written.\n");
    std::fprintf(stderr, "Write %s to the device? [y/N] ", args.package.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        std::fputc('\n', stderr);
    return answer == "y" || answer == "Y" || answer == "yes";
}

// How the command ends: the text and exit code, and in --json the result line.
struct Ending {
    const UpdateArgs& args;
    int finish(int exitCode, bool success, const std::string& text, int code,
               const std::string& cause, int settingsRestored = -1) const {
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
            line["settingsRestored"] = settingsRestored < 0 ? nlohmann::json(nullptr)
                                                            : nlohmann::json(settingsRestored == 1);
        std::printf("%s\n",
                    line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
        return exitCode;
    }
};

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
    UpdatePackage* checked = nullptr;
    size_t unreadable = 0;
    if (int bad = openUsablePackage(args.package, &checked, &unreadable))
        return end.finish(bad, false, ZK_TEXT_OPEN_FAILED, 0, "the package cannot be used");
    struct Closer {
        UpdatePackage*& p;
        ~Closer() { ZK_Package_close(p); }
    } closer{checked};
    if (!args.yes && isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr, "not asking without a terminal; pass --yes\n");
        return end.finish(CLI_EXIT_USAGE, false, "not asking without a terminal; pass --yes", 0,
                          "");
    }
    if (!args.saveSettings.empty())
        if (int bad = KorvanaCli_checkOutputFile(args.saveSettings))
            return end.finish(bad, false, "the settings file cannot be written", 0, "");

    // Ctrl-C is taken by a watcher thread from here on; the session's threads
    // start after it and so never see it.
    InterruptWatch interrupts;
    if (!interrupts.start())
        std::fprintf(stderr, "warning: Ctrl-C cannot be handled gently: %s\n",
                     "the signal watcher did not start");

    ProgressStyle style = args.json ? PROGRESS_JSON : ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO;
    CliSession s;
    TerminalHost host(args, s.link, style);
    int rc = KorvanaCli_openSession(ctx, s, ZK_Update_onWriteProgress, &host);
    if (rc != CLI_EXIT_OK)
        return end.finish(rc, false, s.failure, 0, "");
    if (KorvanaCli_reportIncomplete(s))
        return end.finish(CLI_EXIT_FAILED, false, ZK_TEXT_UPDATE_FAILED, s.link->info.readResult,
                          "the device did not answer every read");

    SettingsFile saved{};
    if (!args.saveSettings.empty()) {
        int kept = ZK_SettingsFile_capture(s.link, &saved);
        if (kept != ZK_SETTINGSFILE_OK) {
            std::string why = ZK_SettingsFile_resultText(kept, s.link->info, saved);
            std::fprintf(stderr, "The settings cannot be kept: %s. Nothing was written.\n",
                         why.c_str());
            return end.finish(CLI_EXIT_FAILED, false, "the settings cannot be kept", 0, why);
        }
        std::string why;
        if (!ZK_SettingsFile_save(args.saveSettings.c_str(), saved, &why)) {
            std::fprintf(stderr, "%s\nNothing was written.\n", why.c_str());
            return end.finish(CLI_EXIT_USAGE, false, "the settings file cannot be written", 0, why);
        }
        if (!ctx.quiet && !args.json)
            std::fprintf(stderr, "The settings were kept in %s.\n", args.saveSettings.c_str());
    }

    UpdatePreview preview;
    bool willWrite = ZK_Update_preview(s.link, checked, &preview);
    // A run that ends before writing (no voice, no program for the board...)
    // needs no question: the workflow says why.
    if (willWrite && !args.yes) {
        if (!confirm(args, s.link, preview, unreadable)) {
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
    host.handOver(checked);
    checked = nullptr;
    interrupts.writing(&s.link->channel->cancelled);
    UpdateOutcome outcome = ZK_Update_run(host);
    int exitCode = outcome.success ? CLI_EXIT_OK : CLI_EXIT_FAILED;
    std::string cause = outcome.cause;
    int restored = -1;
    if (outcome.success && !args.saveSettings.empty()) {
        // The write's own re-read may have missed an answer: read once more
        // rather than restore from what it left.
        if (!ZK_Link_infoComplete(s.link))
            (void)ZK_Link_readInfo(s.link);
        int r = ZK_SettingsFile_restore(s.link, saved);
        restored = r == ZK_SETTINGSFILE_OK ? 1 : 0;
        if (r == ZK_SETTINGSFILE_OK) {
            if (!ctx.quiet && !args.json)
                std::fprintf(stderr, "The settings were restored from %s.\n",
                             args.saveSettings.c_str());
        } else {
            cause = "the settings were not restored: " +
                    ZK_SettingsFile_resultText(r, s.link->info, saved);
            std::fprintf(stderr,
                         "%s.\nThey are kept in %s; 'korvana-cli settings restore %s' writes "
                         "them back.\n",
                         cause.c_str(), args.saveSettings.c_str(), args.saveSettings.c_str());
            exitCode = CLI_EXIT_FAILED;
        }
    }
    ZK_Link_unclaim(s.link);
    if (!outcome.success && !cause.empty() && !args.json)
        std::fprintf(stderr, "cause: %s\n", cause.c_str());
    if (exitCode != CLI_EXIT_OK && interrupts.stopRequested())
        exitCode = CLI_EXIT_INTERRUPTED;
    return end.finish(exitCode, exitCode == CLI_EXIT_OK, outcome.text, outcome.resultCode, cause,
                      restored);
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
    cmd->callback([&ctx, args, provinces] {
        args->haveProvinces = provinces->count() > 0;
        if (args->online && args->plan) {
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
