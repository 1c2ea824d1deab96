// korvana-cli: inspect packages, and read, update and configure the device.
#include "cli.h"

#include "appcore/session.h"
#include "session.h"

#include "package/transform.h"
#include "sim.h"
#include "support/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

void KorvanaCli_stderrSink(void*, const char* file, int line, const char* function, int, int level,
                           const char* text) {
    std::fprintf(stderr, "[%8s][%5d][%20s][%s]: %s\n", file, line, function,
                 ZK_Log_levelName(level), text);
}

namespace {

// Distance between two words, for the nearest-command hint.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown command 'x'" with the nearest of `app`'s subcommands when one is close.
void unknownCommand(const CLI::App& app, const std::string& word) {
    std::string best;
    size_t bestDistance = 3; // further than two edits is no hint
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        size_t d = editDistance(word, sub->get_name());
        bool prefix = sub->get_name().rfind(word, 0) == 0 && !word.empty();
        if (prefix)
            d = std::min<size_t>(d, 1);
        if (d < bestDistance) {
            bestDistance = d;
            best = sub->get_name();
        }
    }
    std::string where = app.get_parent() ? app.get_name() + " " : "";
    std::fprintf(stderr, "korvana-cli: unknown command '%s%s'", where.c_str(), word.c_str());
    if (!best.empty())
        std::fprintf(stderr, "; did you mean '%s%s'?", where.c_str(), best.c_str());
    std::fprintf(stderr, "\nRun 'korvana-cli %s--help' for the list.\n", where.c_str());
}

// A size in bytes: 16777216, 0x1000000, 16M, 16MiB, 8192K.
bool parseSize(const std::string& text, uint32_t* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str() || text[0] == '-')
        return false;
    std::string unit = end;
    unsigned long long scale = 1;
    if (unit == "K" || unit == "KiB" || unit == "k")
        scale = 1024;
    else if (unit == "M" || unit == "MiB")
        scale = 1024 * 1024;
    else if (!unit.empty())
        return false;
    if (value > 0xFFFFFFFFull / scale)
        return false;
    *out = (uint32_t)(value * scale);
    return true;
}

// How --record and --replay ended, on stderr; the exit code a lost
// recording turns a success into.
int endTrace(const CliContext& ctx, AppTrace& trace, int exitCode) {
    TraceOutcome outcome = ZK_Session_stopTrace(&trace);
    if (outcome.recorded == ZK_TRACE_NOTHING) {
        std::fprintf(stderr, "--record: no device was opened; nothing was recorded in %s\n",
                     ctx.recordFile.c_str());
    } else if (outcome.recorded == ZK_TRACE_FAILED) {
        std::fprintf(stderr, "--record: the recording is incomplete: %s\n",
                     outcome.recordError.c_str());
        if (exitCode == CLI_EXIT_OK)
            exitCode = CLI_EXIT_FAILED;
    }
    // A run that did less than the recorded one (another command, an earlier
    // stop) is told, not failed: its own result says how it went.
    const TracePlayerState& replay = outcome.replay;
    if (outcome.replayed && !replay.differed && replay.played > 0 && replay.played < replay.total &&
        !ctx.quiet)
        std::fprintf(stderr,
                     "--replay: the run ended before the recording did (line %u of %s is next)\n",
                     replay.nextLine, ctx.replayFile.c_str());
    return exitCode;
}

int run(int argc, char** argv) {
    // Started once the options are read; it outlives every command's device.
    AppTrace trace;
    CliContext ctx;
    CLI::App app{"Korvana Update: updates and configures the GPS speed-camera warner"};
    app.set_version_flag("--version", std::string("korvana-cli ") + KORVANA_PACKAGE_VERSION +
                                          " (tool version " + std::to_string(KORVANA_TOOL_VERSION) +
                                          ", client " + KORVANA_CLIENT_TAG + ")");
    app.require_subcommand(1);
    app.fallthrough();

    std::string profiles;
    for (const std::string& name : ZK_Sim_profileNames())
        profiles += (profiles.empty() ? "" : ", ") + name;
    auto* simulate =
        app.add_option("--simulate", ctx.simFlashFile,
                       "Use a simulated device instead of hardware; with =FILE its flash "
                       "is kept in FILE between runs")
            ->expected(0, 1)
            ->type_name("[=FILE]");
    std::vector<std::string> profileTexts;
    auto* profile = app.add_option("--sim-profile", profileTexts,
                                   "Profile of the simulated devices (" + profiles +
                                       "); K/NAME gives device K (from 0) its own")
                        ->allow_extra_args(false)
                        ->type_name("[K/]NAME");
    auto* faults =
        app.add_option("--sim-fault", ctx.simFaults,
                       "Make the simulated device fail, for testing: KIND[:CODE[:SKIP]] with KIND "
                       "no-reply, bad-signature, bad-header, bad-checksum, status, short, delay or "
                       "corrupt-write (the next command with CODE, after SKIP of them), "
                       "disconnect:REPORTS, or open-denied (every open refused, as without the "
                       "udev rule); every simulated device fails so, or only device K (from 0) "
                       "with K/ before it, e.g. 2/no-reply:0:5")
            ->type_name("FAULT")
            ->group("Testing");
    auto* reportUs =
        app.add_option("--sim-report-us", ctx.simReportUs,
                       "Wall time of every report the simulated device receives or sends, in "
                       "microseconds, on each device's own clock (1000: one 64-byte report per "
                       "1 ms USB frame); 0, the default, takes none")
            ->check(CLI::Range(0u, SIM_MAX_REPORT_US).description(""))
            ->type_name("US");
    auto* count =
        app.add_option("--sim-count", ctx.simCount,
                       "Attach N simulated devices, sim:korvana0 to sim:korvana<N-1>, each with "
                       "its own serial and flash (with --simulate=FILE device K keeps it in "
                       "FILE.K; with one device in FILE itself); commands use the first unless "
                       "--device picks another")
            ->check(CLI::Range(1, ZK_SESSION_MAX_SIM_COUNT).description(""))
            ->type_name("N");
    auto* bootVersion =
        app.add_option("--sim-boot-version", ctx.simBootVersion,
                       "Boot version the simulated device answers with (e.g. 1010, 1045, 1046)")
            ->check(CLI::Range(1u, 0xFFFFFFFFu).description(""))
            ->type_name("N");
    std::string flashSizeText;
    auto* flashSize = app.add_option("--sim-flash-size", flashSizeText,
                                     "Flash size of the simulated device: bytes or with K/M, a "
                                     "multiple of 4096 up to 256M (default 8M)")
                          ->type_name("SIZE");
    auto* device = app.add_option("--device", ctx.devicePaths,
                                  "Path of the device to use when several are attached (see "
                                  "'devices'); 'update --all' takes it more than once")
                       ->allow_extra_args(false)
                       ->type_name("PATH");
    app.add_option("--record", ctx.recordFile,
                   "Record the device's traffic in FILE (JSON lines; gzip-compressed when FILE "
                   "ends in .gz), for a report of a problem")
        ->type_name("FILE");
    app.add_option("--replay", ctx.replayFile,
                   "Use a recording made with --record as the device: the run must send what "
                   "the recorded one sent")
        ->type_name("FILE");
    app.add_flag("--verbose,-v", ctx.verbose, "Print the diagnostic log lines on standard error");
    app.add_flag("--quiet,-q", ctx.quiet, "Print only the result (no progress or notes)");

    // Runs after the options are stored and before any subcommand's callback.
    app.parse_complete_callback([&] {
        ctx.simulate = simulate->count() > 0;
        if (!ctx.simulate) {
            for (const CLI::Option* o : {profile, faults, bootVersion, flashSize, reportUs, count})
                if (o->count() > 0)
                    throw CLI::ValidationError(o->get_name(), "needs --simulate");
        }
        std::vector<std::string> names = ZK_Sim_profileNames();
        for (const std::string& text : profileTexts) {
            size_t slash = text.find('/');
            std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
            if (std::find(names.begin(), names.end(), name) == names.end())
                throw CLI::ValidationError("--sim-profile", "unknown profile '" + name +
                                                                "'; the profiles are: " + profiles);
            if (slash == std::string::npos)
                ctx.simProfile = text;
            else
                ctx.simDeviceProfiles.push_back(text);
        }
        if (!ctx.devicePaths.empty())
            ctx.devicePath = ctx.devicePaths.front();
        // Several devices are for `update --all` alone; every other command
        // follows one.
        if (ctx.devicePaths.size() > 1) {
            const CLI::App* update = app.get_subcommand("update");
            if (!update->parsed() || update->get_option("--all")->count() == 0)
                throw CLI::ValidationError(device->get_name(),
                                           "given more than once; only 'update --all' takes "
                                           "several devices");
        }
        if (flashSize->count() > 0) {
            uint32_t size = 0;
            if (!parseSize(flashSizeText, &size) || size == 0 || size % 4096 != 0 ||
                size > 256u * 1024 * 1024)
                throw CLI::ValidationError("--sim-flash-size",
                                           "'" + flashSizeText +
                                               "' is no flash size the device can have (a "
                                               "multiple of 4096 bytes, at most 256M)");
            ctx.simFlashSize = size;
        }
        if (ctx.verbose && ctx.quiet)
            throw CLI::ValidationError("--quiet", "cannot be used with --verbose");
        // The diagnostics are for developers; by default they would only get in
        // the way of the output (and of --json).
        ZK_App_initProcess(ctx.verbose ? KorvanaCli_stderrSink : nullptr, nullptr);
        std::string why;
        if (!ZK_Session_startTrace(KorvanaCli_sessionOptions(ctx), "korvana-cli", &trace, &why)) {
            // A file that cannot be used is no misuse of the options: no usage hint.
            std::fprintf(stderr, "korvana-cli: %s\n", why.c_str());
            throw CLI::RuntimeError(CLI_EXIT_USAGE);
        }
    });

    KorvanaCli_addPackageCommands(app, ctx);
    KorvanaCli_addDeviceCommands(app, ctx);
    KorvanaCli_addUpdateCommands(app, ctx);
    KorvanaCli_addDiscoveryCommands(app, ctx);
    KorvanaCli_addSettingsCommands(app, ctx);
    KorvanaCli_addOnlineCommands(app, ctx);
    KorvanaCli_addVerifyCommands(app, ctx);
    KorvanaCli_addBackupCommands(app, ctx);
    KorvanaCli_addHistoryCommands(app, ctx);
    // `settings` may have been made by another group already (show, set).
    CLI::App* settings = nullptr;
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (sub->get_name() == "settings")
            settings = sub;
    if (!settings)
        settings = app.add_subcommand("settings", "Show, keep and restore the device's settings");
    settings->require_subcommand(1);
    KorvanaCli_addSettingsFileCommands(*settings, ctx);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A word where a command was expected: say so, with the nearest one.
        const CLI::App* parent = &app;
        for (;;) {
            std::vector<CLI::App*> parsed = parent->get_subcommands();
            if (parsed.empty())
                break;
            parent = parsed.front();
        }
        std::vector<std::string> rest = parent->remaining();
        if (rest.empty()) // fallen through to the top
            rest = app.remaining();
        bool commandExpected = parent->get_require_subcommand_min() > 0;
        if ((dynamic_cast<const CLI::ExtrasError*>(&e) ||
             dynamic_cast<const CLI::RequiredError*>(&e)) &&
            commandExpected && !rest.empty() && rest.front().rfind("-", 0) != 0) {
            unknownCommand(*parent, rest.front());
            return CLI_EXIT_USAGE;
        }
        int code = app.exit(e);
        return code == 0 ? CLI_EXIT_OK : CLI_EXIT_USAGE;
    }
    if (ctx.simSaveFailed && ctx.exitCode == CLI_EXIT_OK)
        ctx.exitCode = CLI_EXIT_FAILED;
    return endTrace(ctx, trace, ctx.exitCode);
}

} // namespace

int main(int argc, char** argv) {
    // Anything unexpected (out of memory above all) ends with a message and a
    // failure code, not with an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvana-cli: %s\n", e.what());
        return 1;
    }
}
