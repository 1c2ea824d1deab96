// settings save FILE / settings restore FILE: the device's user settings and
// mobile-data record kept in a file (docs/settings-file.md) and written back.
#include "cli.h"
#include "interrupt.h"
#include "record.h"
#include "session.h"

#include "appcore/settingsfile.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

int runSave(const CliContext& ctx, const std::string& file) {
    if (int bad = KorvanaCli_checkOutputFile(file))
        return bad;
    CliSession s;
    if (int rc = KorvanaCli_openSession(ctx, s))
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;
    SettingsFile saved;
    int r = ZK_SettingsFile_capture(s.link, &saved);
    if (r != ZK_SETTINGSFILE_OK) {
        std::fprintf(stderr, "The settings cannot be kept: %s.\n",
                     ZK_SettingsFile_resultText(r, s.link->info, saved).c_str());
        return CLI_EXIT_FAILED;
    }
    std::string why;
    if (!ZK_SettingsFile_save(file.c_str(), saved, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return CLI_EXIT_USAGE;
    }
    if (!ctx.quiet)
        std::fprintf(stderr, "Board %.4s, settings form %d%s.\n", saved.board, (int)saved.paramType,
                     saved.hasServer ? ", with the mobile-data record" : "");
    std::printf("The settings were saved to %s.\n", file.c_str());
    return CLI_EXIT_OK;
}

int runRestore(const CliContext& ctx, const std::string& file) {
    if (int bad = KorvanaCli_checkInputFile(file))
        return bad;
    SettingsFile saved;
    std::string why;
    // The file is read whole and checked before the device is touched.
    if (!ZK_SettingsFile_load(file.c_str(), &saved, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return CLI_EXIT_USAGE;
    }
    // Two writes: a press between them would leave half the settings.
    InterruptWatch interrupts("\nInterrupting now may leave the settings half written. Press "
                              "Ctrl-C again to stop after the current command.\n");
    if (!interrupts.start())
        std::fprintf(stderr, "warning: Ctrl-C cannot be handled gently: the signal watcher did "
                             "not start\n");
    CliSession s;
    if (int rc = KorvanaCli_openSession(ctx, s))
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;
    if (!ZK_Link_claim(s.link)) {
        std::fprintf(stderr, "The device is busy with another operation.\n");
        return CLI_EXIT_FAILED;
    }
    CliRecord record(ZK_HISTORY_SETTINGS_RESTORE);
    record.device(s);
    record.file(file);
    interrupts.writing(&s.link->channel->cancelled);
    int r = ZK_SettingsFile_restore(s.link, saved);
    ZK_Link_unclaim(s.link);
    record.finish(
        r == ZK_SETTINGSFILE_OK,
        r == ZK_SETTINGSFILE_OK ? ZK_TEXT_CONFIG_SUCCESS : "The settings were not restored", r,
        r == ZK_SETTINGSFILE_OK ? "" : ZK_SettingsFile_resultText(r, s.link->info, saved));
    if (r != ZK_SETTINGSFILE_OK && interrupts.stopRequested()) {
        std::fprintf(stderr, "Stopped: %s.\n",
                     ZK_SettingsFile_resultText(r, s.link->info, saved).c_str());
        return CLI_EXIT_INTERRUPTED;
    }
    if (r != ZK_SETTINGSFILE_OK) {
        const char* what = r == ZK_SETTINGSFILE_WRITE_FAILED || r == ZK_SETTINGSFILE_NOT_KEPT
                               ? "The settings were not restored"
                               : "The settings cannot go onto this device";
        std::fprintf(stderr, "%s: %s.\n", what,
                     ZK_SettingsFile_resultText(r, s.link->info, saved).c_str());
        return CLI_EXIT_FAILED;
    }
    std::printf("Configuration success!\n");
    return CLI_EXIT_OK;
}

} // namespace

void KorvanaCli_addSettingsFileCommands(CLI::App& settings, CliContext& ctx) {
    auto file = std::make_shared<std::string>();
    auto* save = settings.add_subcommand(
        "save", "Keep the device's user settings and mobile-data record in FILE");
    save->add_option("FILE", *file, "Settings file to write")->required();
    save->callback([&ctx, file] { ctx.exitCode = runSave(ctx, *file); });

    auto* restore = settings.add_subcommand(
        "restore", "Write the settings kept in FILE back to a device of the same board");
    restore->add_option("FILE", *file, "Settings file made by 'settings save'")->required();
    restore->callback([&ctx, file] { ctx.exitCode = runRestore(ctx, *file); });
}
