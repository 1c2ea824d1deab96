// korvana-cli: shared context of the command groups.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PackageCheck;
struct RegionDate;

// Exit codes of every command.
enum CliExit {
    CLI_EXIT_OK = 0,
    CLI_EXIT_FAILED = 1,        // the device said no, or no device
    CLI_EXIT_USAGE = 2,         // bad usage, or a file that cannot be read
    CLI_EXIT_INTERRUPTED = 130, // stopped by Ctrl-C (128 + SIGINT), as shells report it
};

struct CliContext {
    bool simulate = false;    // --simulate given
    std::string simFlashFile; // --simulate=FILE: keep the simulated flash there
    std::string simProfile = "new-502";
    std::vector<std::string> simDeviceProfiles; // --sim-profile K/NAME: device K's
    std::string devicePath;                     // --device PATH (the first given)
    std::vector<std::string> devicePaths;       // every --device (several: update --all only)
    std::string recordFile;                     // --record FILE: the device's traffic
    std::string replayFile;                     // --replay FILE: a recording as the device
    std::vector<std::string> simFaults;         // --sim-fault FAULT (testing aid)
    uint32_t simBootVersion = 0;                // --sim-boot-version; 0: the simulator's default
    uint32_t simFlashSize = 0;                  // --sim-flash-size in bytes; 0: the default
    uint32_t simReportUs = 0;                   // --sim-report-us; 0: reports take no time
    int simCount = 1;                           // --sim-count: simulated devices attached
    bool verbose = false;                       // -v: diagnostics on stderr
    bool quiet = false;                         // -q: only the result
    int exitCode = CLI_EXIT_OK;                 // set by the command that ran
    // Set when the simulated flash file missed a change: the run then fails,
    // whatever the command printed, since the file is not the device's state.
    mutable bool simSaveFailed = false;
};

// Each group adds its subcommands; the callbacks set ctx.exitCode.
void KorvanaCli_addPackageCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addDeviceCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addUpdateCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addDiscoveryCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addSettingsCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addOnlineCommands(CLI::App& app, CliContext& ctx);
// verify; backup and restore; history.
void KorvanaCli_addVerifyCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addBackupCommands(CLI::App& app, CliContext& ctx);
void KorvanaCli_addHistoryCommands(CLI::App& app, CliContext& ctx);

// Checks a package before any device is touched: readable, a package, this
// build's client. CLI_EXIT_OK with out->package open (the caller closes it),
// else the reason on stderr (the update's text and a cause) and exit 2.
// Regions that cannot be read are named; an update takes them as absent.
int KorvanaCli_checkPackage(const std::string& path, PackageCheck* out);

// update --all PACKAGE: every attached device of this client (or every
// --device) updated at once, one worker per device; the table of results at
// the end. Exit 0 when every device succeeded, 1 when one failed, 130 when
// stopped by Ctrl-C, 2 for a package that cannot be used (nothing written).
struct UpdateAllCliArgs {
    std::string package;
    bool haveProvinces = false;
    std::vector<int> provinces; // --provinces as read (ProvinceTable indexes)
    bool yes = false;
    bool json = false;
    bool verify = false;
};
int KorvanaCli_runUpdateAll(const CliContext& ctx, const UpdateAllCliArgs& args);

// update --online: asks the version server, downloads the package it names
// and hands its local path to `update`; the download is deleted afterwards.
// For a build without a version server says so and returns CLI_EXIT_USAGE.
int KorvanaCli_runOnlineUpdate(const CliContext& ctx, bool yes,
                               const std::function<int(const std::string&)>& update);
// `settings save FILE` and `settings restore FILE`, under the `settings` command.
void KorvanaCli_addSettingsFileCommands(CLI::App& settings, CliContext& ctx);

// The diagnostic log sink of -v: the console format, on stderr, so that
// stdout carries only the command's output.
void KorvanaCli_stderrSink(void* user, const char* file, int line, const char* function,
                           int reserved, int level, const char* text);

// A file the command reads: a regular file that can be opened. Otherwise
// prints "PATH: why" on stderr and returns CLI_EXIT_USAGE; a FIFO, device
// node or directory is refused at once rather than read or waited on.
int KorvanaCli_checkInputFile(const std::string& path);
// A file the command writes: absent, or a regular file. Otherwise as above.
int KorvanaCli_checkOutputFile(const std::string& path);
