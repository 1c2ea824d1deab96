// backup FILE: the device's whole flash into a backup file
// (docs/backup-file.md); restore FILE: a backup written back onto the
// device it came from, then read back.
#include "cli.h"
#include "format.h"
#include "interrupt.h"
#include "progress.h"
#include "prompt.h"
#include "record.h"
#include "session.h"

#include "appcore/backup.h"
#include "appcore/digest.h"
#include "appcore/restore.h"
#include "appcore/update.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The rate the expected time is given at; negative: not measured.
double measure(DeviceLink* link) {
    return ZK_Update_measureReportMs(link);
}

std::string expectedText(uint64_t ms, double msPerReport) {
    if (msPerReport <= 0)
        return "unknown (the device's report rate could not be measured)";
    char rate[48];
    std::snprintf(rate, sizeof rate, " at %.3g ms per 64-byte report", msPerReport);
    return KorvanaCli_expected(ms) + rate;
}

std::string timeText(int64_t seconds) {
    std::time_t t = (std::time_t)seconds;
    std::tm local{};
    char text[32] = "unknown";
    if (localtime_r(&t, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

int runBackup(const CliContext& ctx, const std::string& file) {
    if (int bad = KorvanaCli_checkOutputFile(file))
        return bad;
    TerminalProgress progress(ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO);
    progress.setWord("Read");
    CliSession s;
    if (int rc = KorvanaCli_openSession(ctx, s, KorvanaCli_onProgress, &progress))
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;
    const uint32_t size = s.link->info.flashSize;
    if (!ctx.quiet) {
        double rate = measure(s.link);
        std::fprintf(stderr, "Reading the whole flash (%s) into %s; expected time: %s.\n",
                     KorvanaCli_bytes(size).c_str(), file.c_str(),
                     expectedText(ZK_Backup_expectedMs(size, rate), rate).c_str());
    }
    CliRecord record(ZK_HISTORY_BACKUP);
    record.device(s);
    record.file(file);
    BackupOutcome outcome;
    int result = ZK_Backup_take(s.link, file, &outcome);
    progress.endLine();
    if (result != ZK_BACKUP_OK) {
        std::fprintf(stderr, "The backup could not be taken: %s.\n", outcome.cause.c_str());
        record.finish(false, "The backup could not be taken", result, outcome.cause,
                      (int64_t)outcome.durationMs);
        return result == ZK_BACKUP_WRITE_FAILED ? CLI_EXIT_USAGE : CLI_EXIT_FAILED;
    }
    record.finish(true, "The backup was written", result, "", (int64_t)outcome.durationMs);
    std::printf("The whole flash (%s) was saved in %s.\nSHA-256 of the image: %s\n",
                KorvanaCli_bytes(outcome.header.flashSize).c_str(), file.c_str(),
                ZK_Digest_hex(outcome.header.sha256, ZK_SHA256_BYTES).c_str());
    return CLI_EXIT_OK;
}

void printQuestion(const std::string& file, const BackupImage& backup, double msPerReport) {
    const BackupHeader& h = backup.header;
    std::fprintf(stderr, "Restore %s onto the device:\n", file.c_str());
    std::fprintf(stderr, "  taken %s from a device of %s, boot version %u\n",
                 timeText(h.time).c_str(),
                 ZK_Restore_deviceText(h.board, h.flashSize, h.layout502).c_str(), h.bootVersion);
    std::fprintf(stderr,
                 "The whole flash is written back (the boot loader last) and read back; what "
                 "the device holds now is lost, its user settings included.\n");
    std::fprintf(
        stderr, "Expected time: %s.\n",
        expectedText(ZK_Restore_expectedMs(h.flashSize, h.layout502, msPerReport), msPerReport)
            .c_str());
    std::fprintf(stderr, "Do not unplug the device while it is being written.\n");
}

int runRestore(const CliContext& ctx, const std::string& file, bool yes, bool otherBoard) {
    if (int bad = KorvanaCli_checkInputFile(file))
        return bad;
    // The file is read whole and checked before the device is touched.
    BackupImage backup;
    std::string why;
    if (!ZK_Backup_load(file, &backup, &why)) {
        std::fprintf(stderr, "%s\nNothing was written.\n", why.c_str());
        return CLI_EXIT_USAGE;
    }
    if (!yes && isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr, "not asking without a terminal; pass --yes\n");
        return CLI_EXIT_USAGE;
    }
    InterruptWatch interrupts("\nInterrupting leaves the device partly restored; it then needs "
                              "another restore. Press Ctrl-C again to stop after the current "
                              "command.\n");
    if (!interrupts.start())
        std::fprintf(stderr, "warning: Ctrl-C cannot be handled gently: the signal watcher did "
                             "not start\n");
    TerminalProgress progress(ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO);
    progress.setWord("Restored");
    CliSession s;
    if (int rc = KorvanaCli_openSession(ctx, s, KorvanaCli_onProgress, &progress))
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;

    CliRecord record(ZK_HISTORY_RESTORE);
    record.device(s);
    record.file(file);
    // Another board, size or layout is the wrong file for this device: bad
    // input, refused before the question. Only the user can say that an
    // update or damage changed what the device reports; never its flash size.
    if (ZK_Restore_check(s.link->info, backup.header, &why) != ZK_RESTORE_OK) {
        const bool sameSize = s.link->info.flashSize == backup.header.flashSize;
        if (!otherBoard || !sameSize) {
            std::fprintf(stderr,
                         "This backup does not fit this device: %s.\nNothing was written.\n",
                         why.c_str());
            if (sameSize)
                std::fprintf(stderr, "If it was taken from this very device (an update or damage "
                                     "can change the board and layout it reports), give "
                                     "--other-board.\n");
            record.finish(false, "The backup does not fit this device", ZK_RESTORE_OTHER_DEVICE,
                          why);
            return CLI_EXIT_USAGE;
        }
        std::fprintf(stderr, "warning: %s; restoring anyway (--other-board).\n", why.c_str());
    }
    if (!yes) {
        double rate = measure(s.link);
        printQuestion(file, backup, rate);
        if (!KorvanaCli_askYesNo("Restore " + file + " onto the device?")) {
            std::fprintf(stderr, "Nothing was written.\n");
            return CLI_EXIT_FAILED;
        }
    } else if (!ctx.quiet) {
        std::fprintf(stderr, "Do not unplug the device while it is being written.\n");
    }
    if (!ZK_Link_claim(s.link)) {
        std::fprintf(stderr, "The device is busy with another operation.\n");
        return CLI_EXIT_FAILED;
    }
    interrupts.writing(&s.link->channel->cancelled);
    RestoreOutcome outcome;
    RestoreRequest request;
    request.otherBoard = otherBoard;
    int result = ZK_Restore_run(s.link, backup, &outcome, request);
    ZK_Link_unclaim(s.link);
    progress.endLine();
    if (result == ZK_RESTORE_OK) {
        record.finish(true, "The backup was restored", result, "");
        std::printf("The backup was restored: the flash reads back as the image.\n");
        return CLI_EXIT_OK;
    }
    std::string text = outcome.wrote ? "The backup was not restored" : "Nothing was written";
    std::fprintf(stderr, "%s.\ncause: %s\n", text.c_str(), outcome.cause.c_str());
    if (result == ZK_RESTORE_WRITE_FAILED)
        std::fprintf(stderr, "The device's flash is partly written: restore the backup again "
                             "(or update the device) before using it.\n");
    else if (outcome.wrote)
        std::fprintf(stderr, "The flash was written but does not read back as the backup: "
                             "restore it again (or update the device) before using it.\n");
    record.finish(false, text, result, outcome.cause);
    if (interrupts.stopRequested())
        return CLI_EXIT_INTERRUPTED;
    return result == ZK_RESTORE_OTHER_DEVICE || result == ZK_RESTORE_OTHER_CLIENT ||
                   result == ZK_RESTORE_BAD_IMAGE
               ? CLI_EXIT_USAGE
               : CLI_EXIT_FAILED;
}

} // namespace

void KorvanaCli_addBackupCommands(CLI::App& app, CliContext& ctx) {
    struct Options {
        std::string backupFile, restoreFile;
        bool yes = false;
        bool otherBoard = false;
    };
    auto opts = std::make_shared<Options>();
    auto* backup = app.add_subcommand(
        "backup", "Read the device's whole flash into FILE (a backup for 'restore')");
    backup->add_option("FILE", opts->backupFile, "Backup file to write")->required();
    backup->callback([&ctx, opts] { ctx.exitCode = runBackup(ctx, opts->backupFile); });

    auto* restore = app.add_subcommand(
        "restore", "Write a backup made by 'backup' back onto the device it came from, and read "
                   "it back (asks first)");
    restore->add_option("FILE", opts->restoreFile, "Backup file to restore")->required();
    restore->add_flag("--yes,-y", opts->yes,
                      "Write without asking (needed when standard input is not a terminal)");
    restore->add_flag("--other-board", opts->otherBoard,
                      "Restore although the device reports another board or layout than the "
                      "backup (an update or damage can change them); the flash size must match");
    restore->callback([&ctx, opts] {
        ctx.exitCode = runRestore(ctx, opts->restoreFile, opts->yes, opts->otherBoard);
    });
}
