// history: what was done to devices, newest last, from the history file both
// programs append to (appcore/history.h).
#include "cli.h"
#include "format.h"

#include "appcore/history.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct HistoryArgs {
    bool json = false;
    size_t newest = 0; // 0: all
};

// A text from the file as the terminal may show it: no control characters.
std::string printable(std::string text) {
    for (char& c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the action worked on: the package (with the start of its digest) or
// the file.
std::string what(const HistoryEntry& e) {
    if (e.package.present) {
        std::string text = baseName(e.package.path);
        if (e.package.sha256.size() >= 12)
            text += " (" + e.package.sha256.substr(0, 12) + ")";
        return text;
    }
    return e.file.empty() ? "-" : baseName(e.file);
}

int runHistory(const HistoryArgs& args) {
    HistoryRead read;
    std::string why;
    const std::string path = ZK_History_path();
    if (!ZK_History_read(&read, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return CLI_EXIT_USAGE;
    }
    for (const std::string& warning : read.warnings)
        std::fprintf(stderr, "warning: %s: %s\n", path.c_str(), warning.c_str());
    size_t from =
        args.newest && args.newest < read.entries.size() ? read.entries.size() - args.newest : 0;
    if (args.json) {
        for (size_t i = from; i < read.entries.size(); ++i)
            KorvanaCli_printJson(nlohmann::ordered_json::parse(read.entries[i].line));
        return CLI_EXIT_OK;
    }
    if (read.entries.empty()) {
        std::fprintf(stderr, "Nothing has been recorded yet (%s).\n",
                     path.empty() ? "no history file" : path.c_str());
        return CLI_EXIT_OK;
    }
    std::printf("%-19s  %-16s  %-6s  %-6s  %-32s  %s\n", "time", "action", "result", "board",
                "package or file", "text");
    for (size_t i = from; i < read.entries.size(); ++i) {
        const HistoryEntry& e = read.entries[i];
        std::string time = e.time.substr(0, 19);
        if (time.size() > 10)
            time[10] = ' ';
        std::string text = e.result.text;
        if (!e.result.success && !e.result.cause.empty())
            text += " (" + e.result.cause + ")";
        std::string board = e.device.present && !e.device.board.empty() ? e.device.board : "-";
        std::printf("%-19s  %-16s  %-6s  %-6s  %-32s  %s\n", printable(time).c_str(),
                    printable(e.action).c_str(), e.result.success ? "ok" : "failed",
                    printable(board).c_str(), printable(what(e)).c_str(), printable(text).c_str());
    }
    return CLI_EXIT_OK;
}

} // namespace

void KorvanaCli_addHistoryCommands(CLI::App& app, CliContext& ctx) {
    auto args = std::make_shared<HistoryArgs>();
    auto* cmd = app.add_subcommand(
        "history", "Show what was done to devices: updates, settings writes, verifies, backups "
                   "and restores, newest last");
    cmd->add_flag("--json", args->json,
                  "Print the entries as JSON lines, as they are stored (schema 1)");
    cmd->add_option("-n,--newest", args->newest, "Show only the newest N entries")
        ->type_name("N")
        ->check(CLI::PositiveNumber.description(""));
    cmd->callback([&ctx, args] { ctx.exitCode = runHistory(*args); });
}
