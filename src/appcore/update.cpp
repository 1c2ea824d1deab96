#include "appcore/update.h"

#include "appcore/client.h"
#include "appcore/files.h"
#include "appcore/packagecheck.h"
#include "appcore/settingsfile.h"
#include "device/cmd.h"
#include "package/merge.h"
#include "support/clock.h"
#include "support/mem.h"
#include "support/str.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool regionEmpty(const PackageRegion& r) {
    return r.size == 0;
}

// The outcome of the data path: empty text is success.
struct Run {
    std::string errorText;
    int resultCode = 0;
    std::string cause;
};

uint32_t mergedRecordCount(const UpdatePackage* package) {
    uint32_t count = 0;
    const PackageRegion& merged = package->provinceMerged;
    if (!merged.data || !ZK_Bytes_readU32LE(merged.data, merged.size, 12, &count))
        return 0;
    return count;
}

// `written` (optional) receives the options the write ran with.
void dataPath(UpdateHost& host, UpdatePackage* package, Run& run, bool* wrote,
              UpdateOptions* written) {
    DeviceLink* link = host.link();
    UpdateOptions options;
    ZK_Update_initialOptions(&options);
    // The check writes the main setting (and erases) when it passes, or
    // fails on the way: from then on the device holds part of this update.
    auto check = [&] {
        int result = ZK_Machine_checkParamAndMainSetting(link, &options, package);
        if (result == ZK_CHECK_OK || result == ZK_CHECK_WRITE_FAILED)
            *wrote = true;
        return result;
    };
    int r = check();
    run.resultCode = r;
    if (r == ZK_CHECK_TOO_LARGE) {
        if (!package->province.provinces || package->province.provinceCount == 0) {
            run.errorText = ZK_TEXT_GPS_TOO_LARGE;
            run.cause = "the package's data does not fit the device and it has no provinces to "
                        "choose from";
            return;
        }
        int32_t flags[ZK_PROVINCE_COUNT] = {};
        int chosen = 0;
        if (host.selectProvinces(package, options.gpsAvailable, flags, &chosen) != 0 || !chosen) {
            run.errorText = ZK_TEXT_GPS_TOO_LARGE;
            run.cause = "no provinces were chosen";
            return;
        }
        if (!ZK_Package_mergeProvinces(package, flags)) {
            run.errorText = ZK_TEXT_OPEN_FAILED;
            return;
        }
        // Only provinces the package lacks: an empty GPS region would replace
        // the device's camera data with nothing.
        if (mergedRecordCount(package) == 0) {
            run.errorText = ZK_TEXT_GPS_TOO_LARGE;
            run.cause = "none of the chosen provinces has data in this package";
            return;
        }
        options.provincesSelected = (uint32_t)chosen;
        r = check();
        run.resultCode = r;
        if (r == ZK_CHECK_TOO_LARGE) {
            run.errorText = ZK_TEXT_GPS_TOO_LARGE;
            return;
        }
    }
    switch (r) {
    case ZK_CHECK_NO_VOICE:
        run.errorText = ZK_TEXT_NO_SOUND;
        return;
    case ZK_CHECK_NO_GPS:
    case ZK_CHECK_WRITE_FAILED:
        run.errorText = ZK_TEXT_OPEN_FAILED;
        return;
    case ZK_CHECK_NO_OLED:
        // The check stopped before it placed the regions: nothing may be written.
        run.errorText = ZK_TEXT_NO_OLED;
        return;
    default:
        break;
    }
    if (options.voice.size == 0) {
        run.errorText = ZK_TEXT_UPDATE_FAILED;
        return;
    }
    options.writeClientId =
        (link->info.layout502 != options.layout502 ||
         LookupClient(link->info.clientBlock, sizeof link->info.clientBlock) == -1)
            ? 1
            : 0;
    *wrote = true;
    int w = ZK_Machine_write(&options, link, package);
    if (w != 0) {
        run.resultCode = w;
        run.errorText = ZK_TEXT_UPDATE_FAILED;
    }
    if (written)
        *written = options;
}

} // namespace

void ZK_Update_initialOptions(UpdateOptions* options) {
    std::memset(options, 0, sizeof *options);
    options->writeBoot = options->writeProgram = options->writeVoice = 1;
    options->writeRadarMute = options->writeGps = options->writeUpdateTool = 1;
    // One client keeps its users' settings across updates.
    options->resetSetting = std::strcmp(CLIENT_TAG, "TQM") == 0 ? 0 : 1;
}

bool ZK_Update_isProgramOnly(const UpdatePackage* p) {
    if (!p || p->programCount != 1)
        return false;
    return regionEmpty(p->boot) && regionEmpty(p->radarMute) && regionEmpty(p->gps) &&
           regionEmpty(p->voice) && regionEmpty(p->voiceAlt) && regionEmpty(p->updateTool) &&
           p->provinceLegacy.size == 0 && p->provinceLegacy.provinceCount == 0 &&
           regionEmpty(p->voice2) && regionEmpty(p->voice2Alt) && regionEmpty(p->voice3) &&
           regionEmpty(p->voice3Alt) && regionEmpty(p->gps2);
}

namespace {

// Takes the settings to keep before anything is written. Empty, or why the
// run must not write. A device without settings has none to keep: that is
// no reason to stop unless a file of them was asked for (*none is then set).
std::string keepSettings(DeviceLink* link, const UpdateRunOptions& options, SettingsFile* kept,
                         bool* none) {
    *none = false;
    int r = ZK_SettingsFile_capture(link, kept);
    if (r == ZK_SETTINGSFILE_NO_SECTOR && options.settingsFile.empty()) {
        *none = true;
        return {};
    }
    if (r != ZK_SETTINGSFILE_OK)
        return "the settings cannot be kept: " + ZK_SettingsFile_resultText(r, link->info, *kept);
    std::string why;
    if (!options.settingsFile.empty() &&
        !ZK_SettingsFile_save(options.settingsFile.c_str(), *kept, &why))
        return "the settings cannot be kept: " + why;
    return {};
}

// Writes the kept settings back after a successful write.
void restoreSettings(DeviceLink* link, const SettingsFile& kept, UpdateOutcome* outcome) {
    // The write's own re-read may have missed an answer: read once more
    // rather than restore from what it left.
    if (!ZK_Link_infoComplete(link))
        (void)ZK_Link_readInfo(link);
    int r = ZK_SettingsFile_restore(link, kept);
    outcome->settingsKept = r == ZK_SETTINGSFILE_OK ? ZK_KEPT_RESTORED : ZK_KEPT_NOT_RESTORED;
    if (r != ZK_SETTINGSFILE_OK)
        outcome->settingsCause = ZK_SettingsFile_resultText(r, link->info, kept);
}

// The package's reasons to stop before the device is asked anything, in the
// package check's words.
std::string packageCause(const UpdatePackage* package, const std::string& path, int* result) {
    if (!package) {
        *result = ZK_PACKAGE_NOT_PACKAGE;
        return path + " is not an update package, or it is damaged";
    }
    if (!ZK_Client_titleMatches(package->title, sizeof package->title)) {
        *result = ZK_PACKAGE_OTHER_CLIENT;
        return "the package is for client '" + ZK_Text_display(package->title, 4) +
               "', this tool for '" + CLIENT_TAG + "'";
    }
    *result = ZK_PACKAGE_USABLE;
    return {};
}

// The backup asked for before anything is written. False when it could not
// be taken.
bool takeBackup(UpdateHost& host, const UpdateRunOptions& options, BackupOutcome* backup) {
    host.setProgressText(ZK_TEXT_BACKING_UP);
    return ZK_Backup_take(host.link(), options.backupFile, backup) == ZK_BACKUP_OK;
}

void addWrittenRows(UpdatePlan* out, const UpdateOptions& options, const UpdatePackage* package,
                    const DeviceInfo& info, bool choosing);
bool addProgramOnlyRow(UpdatePlan* out, const UpdatePackage* package, const DeviceInfo& info);

// Reads back what a successful write sent. True when the device holds it.
bool verifyWritten(UpdateHost& host, const UpdatePackage* package, bool programOnly,
                   const UpdateOptions& written, VerifyReport* report) {
    DeviceLink* link = host.link();
    UpdatePlan plan;
    plan.writes = true;
    if (programOnly)
        (void)addProgramOnlyRow(&plan, package, link->info);
    else
        addWrittenRows(&plan, written, package, link->info, false);
    host.setProgressText(ZK_TEXT_VERIFYING);
    return ZK_Verify_regions(link, ZK_Verify_regionsOf(plan), report) == ZK_VERIFY_EQUAL;
}

bool packageRefused(const UpdatePackage* package, const std::string& path, Run& run) {
    int result = ZK_PACKAGE_USABLE;
    std::string cause = packageCause(package, path, &result);
    if (result == ZK_PACKAGE_USABLE)
        return false;
    run.errorText = ZK_TEXT_OPEN_FAILED;
    run.cause = cause;
    return true;
}

} // namespace

namespace {

// What the run takes before it writes.
struct Preparation {
    SettingsFile kept{};
    bool keeping = false;
};

// Everything before the first write: the package, the information read
// (once more when asked and it lost a reply), older data, the settings to
// keep. True to go on; false with run.errorText set, or with
// outcome->declined when the host did not want older data.
bool prepare(UpdateHost& host, const UpdateRunOptions& options, UpdatePackage* package,
             const std::string& path, Run& run, UpdateOutcome* outcome, Preparation* p) {
    if (packageRefused(package, path, run))
        return false;
    DeviceLink* link = host.link();
    if (options.readAgain && ZK_Link_isAttached(link) && !ZK_Link_infoComplete(link))
        (void)ZK_Link_readInfo(link);
    if (!ZK_Link_infoComplete(link)) {
        // What a failed read left (a zero version or flash size, an unread
        // setting tail or client block) must never decide or feed a write.
        run.errorText = ZK_TEXT_UPDATE_FAILED;
        run.resultCode = link ? link->info.readResult : ZK_CMD_ERR_NOT_SENT;
        char why[160];
        ZK_Link_infoFailureText(link, why, sizeof why);
        run.cause = why;
        return false;
    }
    if (options.askWhenOlder) {
        UpdatePlan plan;
        bool older = false;
        if (ZK_Update_plan(link, package, PlanRequest{}, &plan))
            for (const UpdatePlanRow& row : plan.rows)
                older = older || row.older;
        if (older && !host.confirmOlder(plan)) {
            outcome->declined = true;
            outcome->cause = "nothing was written: the package's data is older than the device's";
            return false;
        }
    }
    if (options.keepSettings) {
        bool none = false;
        run.cause = keepSettings(link, options, &p->kept, &none);
        if (!run.cause.empty()) {
            run.errorText = ZK_TEXT_UPDATE_FAILED;
            run.cause += "; nothing was written";
            return false;
        }
        p->keeping = !none;
        if (none)
            outcome->settingsCause = "the device held no settings to keep";
    }
    return true;
}

} // namespace

namespace {

// Shows an outcome that is no success (unless the window is going away) and
// gives the buttons back once its box is closed.
UpdateOutcome endUnsuccessful(UpdateHost& host, const UpdateOutcome& outcome) {
    if (!host.closing()) {
        host.setProgressText("");
        host.showOutcome(outcome);
        host.setButtonsEnabled(true);
    }
    return outcome;
}

// The write itself, once everything before it went through: the program
// alone or the data path, then the read-back when asked. False when the
// read-back found the device not holding what was sent.
bool writePackage(UpdateHost& host, const UpdateRunOptions& options, UpdatePackage* package,
                  Run& run, UpdateOutcome* outcome) {
    host.setProgressText(ZK_TEXT_UPDATING);
    const bool programOnly = ZK_Update_isProgramOnly(package);
    UpdateOptions written;
    ZK_Update_initialOptions(&written);
    if (programOnly) {
        outcome->wrote = true;
        if (!ZK_Machine_writeProgram(host.link(), package, 1))
            run.errorText = ZK_TEXT_UPDATE_FAILED;
    } else {
        dataPath(host, package, run, &outcome->wrote, &written);
    }
    // The bytes sent are the package's: read back while it is open.
    if (run.errorText.empty() && options.verify)
        return verifyWritten(host, package, programOnly, written, &outcome->verify);
    return true;
}

} // namespace

UpdateOutcome ZK_Update_run(UpdateHost& host, const UpdateRunOptions& options) {
    Run run;
    UpdateOutcome outcome;
    host.setButtonsEnabled(false);
    if (DeviceLink* link = host.link()) {
        link->progress.region = nullptr;
        if (link->channel)
            link->channel->lastCause = ZK_CAUSE_NONE;
    }

    std::string packagePath = host.localFile();
    bool haveFile = !packagePath.empty();
    if (!haveFile)
        haveFile = host.fetchPackage(&packagePath, &run.errorText);

    Preparation prepared;
    bool verifyFailed = false;
    if (haveFile) {
        UpdatePackage* package = host.openPackage(packagePath);
        if (!prepare(host, options, package, packagePath, run, &outcome, &prepared)) {
        } else if (!options.backupFile.empty() && !takeBackup(host, options, &outcome.backup)) {
            run.errorText = ZK_TEXT_UPDATE_FAILED;
            run.cause =
                "the backup could not be taken: " + outcome.backup.cause + "; nothing was written";
            prepared.keeping = false;
        } else {
            verifyFailed = !writePackage(host, options, package, run, &outcome);
        }
        ZK_Package_close(package);
    }

    host.discardDownloadFiles();
    if (outcome.declined)
        return endUnsuccessful(host, outcome);
    // A device failure the lower layers could explain: say which and where.
    if (!run.errorText.empty() && run.cause.empty())
        run.cause = ZK_Progress_causeText(host.link());
    outcome.resultCode = run.resultCode;
    outcome.cause = run.cause;
    if (!run.errorText.empty()) {
        outcome.text = run.errorText;
        if (run.resultCode != 0)
            outcome.text += "  " + std::to_string(run.resultCode);
        return endUnsuccessful(host, outcome);
    }
    // The write went through: the kept settings go back even when the
    // read-back then fails the run.
    if (prepared.keeping)
        restoreSettings(host.link(), prepared.kept, &outcome);
    if (verifyFailed) {
        outcome.text = ZK_TEXT_UPDATE_FAILED;
        outcome.cause = outcome.verify.result == ZK_VERIFY_DIFFERS
                            ? "the device does not hold what was written: " + outcome.verify.cause
                            : "what was written could not be read back: " + outcome.verify.cause;
        return endUnsuccessful(host, outcome);
    }
    outcome.success = true;
    outcome.text = ZK_TEXT_SUCCESS;
    host.showOutcome(outcome);
    if (ZK_Link_isAttached(host.link()))
        host.setButtonsEnabled(true);
    return outcome;
}

void UpdateHost::showOutcome(const UpdateOutcome& outcome) {
    if (!outcome.declined) // the user's own answer: nothing to tell
        showResult(outcome.success, outcome.text);
}

std::string ZK_Update_progressText(const ProgressEvent& e) {
    return ZK_Update_progressText(e, "Updated");
}

std::string ZK_Update_progressText(const ProgressEvent& e, const char* word) {
    char text[512];
    ZK_Str_format(text, sizeof text, "%s%s %.02f%%   %s %d %s", e.step.c_str(), word,
                  e.value / 100.0, "Time", (int)((e.nowTick - e.startTick) / 1000), "Second");
    return text;
}

void ZK_Update_progressText(const DeviceLink* link, uint32_t value, uint32_t startTick,
                            uint32_t nowTick, char* out, size_t capacity) {
    ProgressEvent e{};
    e.value = value;
    e.step = link ? link->stepText : "";
    e.startTick = startTick;
    e.nowTick = nowTick;
    ZK_Str_copy(capacity, ZK_Update_progressText(e).c_str(), out, 0);
}

void UpdateHost::progressEvent(const ProgressEvent& e) {
    if (e.kind == ZK_PROGRESS_STARTED) {
        setProgressRange(e.value);
        setProgressPosition(0);
        return;
    }
    setProgressPosition(e.value);
    setProgressText(ZK_Update_progressText(e).c_str());
}

int ZK_Update_onWriteProgress(void* user, DeviceLink* link, int kind, uint32_t value,
                              uint32_t startTick) {
    UpdateHost* host = static_cast<UpdateHost*>(user);
    if (host)
        host->progressEvent(ZK_Progress_event(link, kind, value, startTick));
    return 0;
}

namespace {

// The package's date of the bytes a region of the options points at.
RegionDate packageDateOf(const UpdatePackage* package, const uint8_t* data) {
    if (!data)
        return {};
    for (int slot = 1; slot <= ZK_SLOT_COUNT; ++slot) {
        const PackageRegion* r = ZK_Package_region(package, slot);
        if (r && r->data == data)
            return r->date;
    }
    if (package->provinceMerged.data == data)
        return package->provinceMerged.date;
    return {};
}

bool isOlder(const RegionDate& package, const RegionDate& device) {
    uint32_t p = 0, d = 0;
    return package.year && device.year && ZK_Date_toSeconds(&package, &p) &&
           ZK_Date_toSeconds(&device, &d) && p < d;
}

uint32_t pageRounded(uint32_t size) {
    return (uint32_t)(((uint64_t)size + 255) / 256 * 256);
}

void addRow(UpdatePlan* out, const char* region, uint32_t address, uint32_t size,
            const RegionDate& device, const RegionDate& packaged, const uint8_t* data,
            uint8_t mode) {
    if (!size)
        return;
    out->rows.push_back(
        {region, address, size, device, packaged, isOlder(packaged, device), data, mode});
    out->bytes += pageRounded(size);
}

// The regions the write of laid-out `options` sends, in its order, with the
// mode bytes ZK_Machine_write sends them with. While provinces are still to
// be chosen the GPS region has no place and no bytes yet.
void addWrittenRows(UpdatePlan* out, const UpdateOptions& options, const UpdatePackage* package,
                    const DeviceInfo& info, bool choosing) {
    const RegionDate none{};
    const uint8_t dataMode = options.plainData ? 0 : 1;
    addRow(out, "gps", options.gps.address, options.gps.size, info.gpsDate,
           choosing ? package->province.date : packageDateOf(package, options.gps.data),
           choosing ? nullptr : options.gps.data, dataMode);
    addRow(out, "voice", options.voice.address, options.voice.size, info.voiceDate,
           packageDateOf(package, options.voice.data), options.voice.data, dataMode);
    addRow(out, "radar mute", options.radarMute.address, options.radarMute.size, info.radarMuteDate,
           packageDateOf(package, options.radarMute.data), options.radarMute.data, dataMode);
    addRow(out, "update tool", options.updateTool.address, options.updateTool.size, none,
           packageDateOf(package, options.updateTool.data), options.updateTool.data, 0);
    addRow(out, "oled", options.oled.address, options.oled.size, none,
           packageDateOf(package, options.oled.data), options.oled.data, dataMode);
    if (options.writeProgram)
        addRow(out, "program", ZK_PROGRAM_ADDR, options.program.size, none, none,
               options.program.data, 1);
    if (options.writeBoot)
        addRow(out, "boot", ZK_BOOT_ADDR, options.boot.size, none, package->boot.date,
               options.boot.data, (uint8_t)package->bootWriteFlag);
}

// The one row of a program-only run: the entry for the device's board, as
// ZK_Machine_writeProgram takes it. False when none fits.
bool addProgramOnlyRow(UpdatePlan* out, const UpdatePackage* package, const DeviceInfo& info) {
    const ProgramEntry* e = ZK_Package_findProgram(package, ZK_Board_word(info.mainSetting.board));
    if (!e || !e->size)
        return false;
    addRow(out, "program", ZK_PROGRAM_ADDR, e->size, {}, {}, e->image, 1);
    return true;
}

} // namespace

namespace {

// The text a run ends with when the check result `check` stops it before
// writing (as dataPath words it).
std::string checkFailureText(int check) {
    switch (check) {
    case ZK_CHECK_TOO_LARGE:
        return ZK_TEXT_GPS_TOO_LARGE;
    case ZK_CHECK_NO_VOICE:
        return ZK_TEXT_NO_SOUND;
    case ZK_CHECK_NO_OLED:
        return ZK_TEXT_NO_OLED;
    case ZK_CHECK_OK:
        return ZK_TEXT_UPDATE_FAILED;
    default:
        return std::string(ZK_TEXT_OPEN_FAILED) + "  " + std::to_string(check);
    }
}

} // namespace

bool ZK_Update_plan(DeviceLink* link, UpdatePackage* package, const PlanRequest& request,
                    UpdatePlan* out) {
    *out = UpdatePlan{};
    if (!link || !package || !ZK_Link_infoComplete(link))
        return false;
    const DeviceInfo& info = link->info;
    out->flashSize = info.flashSize;
    out->layout502 = info.layout502 != 0;
    auto timed = [&] {
        if (request.measure) {
            out->msPerReport = ZK_Update_measureReportMs(link);
            out->expectedMs = ZK_Update_expectedMs(out->bytes, out->msPerReport);
        }
        return out->writes;
    };
    if (ZK_Update_isProgramOnly(package)) {
        out->programOnly = true;
        if (!addProgramOnlyRow(out, package, info)) {
            out->check = ZK_CHECK_NO_PROGRAM;
            return false;
        }
        out->writes = true;
        return timed();
    }
    UpdateOptions options;
    ZK_Update_initialOptions(&options);
    MachinePlan plan;
    out->check = ZK_Machine_planParamAndMainSetting(link, &options, package, &plan);
    if (out->check == ZK_CHECK_TOO_LARGE) {
        out->gpsNeeded = options.gpsNeeded;
        out->gpsAvailable = options.gpsAvailable;
        if (!package->province.provinces || package->province.provinceCount == 0) {
            out->provinces = ZK_PLAN_PROVINCES_NONE;
            return false;
        }
        out->provinces = ZK_PLAN_PROVINCES_TO_CHOOSE;
        if (request.provinces) {
            out->provinces = ZK_PLAN_PROVINCES_CHOSEN;
            int32_t flags[ZK_PROVINCE_COUNT] = {};
            for (int i : *request.provinces)
                if (i >= 0 && i < ZK_PROVINCE_COUNT)
                    flags[i] = 1;
            if (!ZK_Package_mergeProvinces(package, flags)) {
                out->check = ZK_CHECK_NO_GPS;
                return false;
            }
            out->provinceBytes = package->provinceMerged.size;
            if (mergedRecordCount(package) == 0)
                return false; // the run refuses an empty GPS region
            options.provincesSelected = 1;
            out->check = ZK_Machine_planParamAndMainSetting(link, &options, package, &plan);
            if (out->check == ZK_CHECK_TOO_LARGE)
                return false;
        }
    }
    const bool choosing = out->provinces == ZK_PLAN_PROVINCES_TO_CHOOSE;
    if ((out->check != ZK_CHECK_OK && !choosing) || options.voice.size == 0)
        return false;
    out->fixedLayout = plan.fixedLayout != 0;
    out->layout502 = options.layout502 != 0;
    if (!choosing && !plan.fixedLayout) {
        out->dataBase = plan.setting.reservedAddr;
        out->usedEnd = plan.setting.usedEnd;
        out->areas.push_back({"server data", plan.setting.serverAddr, plan.setting.serverSize});
        out->areas.push_back({"track data", plan.setting.trackAddr, plan.setting.trackSize});
    }
    addWrittenRows(out, options, package, info, choosing);
    out->resetsSettings = options.resetSetting != 0;
    out->writes = true;
    return timed();
}

std::string ZK_Update_planFailureText(const UpdatePlan& plan) {
    if (plan.writes)
        return {};
    if (plan.programOnly)
        return ZK_TEXT_UPDATE_FAILED;
    if (plan.provinces == ZK_PLAN_PROVINCES_CHOSEN && plan.check == ZK_CHECK_OK)
        return ZK_TEXT_GPS_TOO_LARGE; // none of the chosen provinces has data
    return checkFailureText(plan.check);
}

bool ZK_Update_isPackageName(const std::string& path) {
    return strcasecmp(ZK_Str_extension(path).c_str(), "dzk") == 0;
}

int ZK_Update_checkPackage(const std::string& path, PackageCheck* out) {
    *out = PackageCheck{};
    if (!ZK_Files_checkInput(path, &out->cause)) {
        out->result = ZK_PACKAGE_UNREADABLE;
        return out->result;
    }
    UpdatePackage* package = ZK_Package_open(path.c_str());
    out->cause = packageCause(package, path, &out->result);
    if (out->result != ZK_PACKAGE_USABLE) {
        ZK_Package_close(package);
        return out->result;
    }
    out->unreadable = ZK_Package_unreadableRegions(package);
    out->package = package;
    return out->result;
}

double ZK_Update_measureReportMs(DeviceLink* link) {
    if (!ZK_Link_isAttached(link))
        return -1;
    constexpr int kExchanges = 4;
    double spentMs[kExchanges];
    for (int i = 0; i < kExchanges; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (ZK_Cmd_getVersion(link->channel) == 0)
            return -1;
        spentMs[i] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    }
    // The middle two: one exchange held up by the scheduler would otherwise
    // skew the whole estimate. Each exchange is one report out and one back.
    std::sort(spentMs, spentMs + kExchanges);
    return (spentMs[1] + spentMs[2]) / 2.0 / 2.0;
}

uint64_t ZK_Update_expectedMs(uint64_t bytes, double msPerReport) {
    if (msPerReport <= 0)
        return 0;
    uint64_t reports = (bytes + 63) / 64;
    return (uint64_t)((double)reports * msPerReport);
}
