// verify PACKAGE: reads back every region an update of PACKAGE writes on this
// device and compares it with the bytes the write sends.
#include "cli.h"
#include "format.h"
#include "progress.h"
#include "record.h"
#include "session.h"

#include "appcore/provinces.h"
#include "appcore/update.h"
#include "appcore/verify.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct VerifyArgs {
    std::string package;
    std::string provinces;
    bool json = false;
};

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%07X", value);
    return text;
}

std::string rowText(const VerifyRow& row) {
    if (row.equal)
        return "equal";
    return "differs at " + hex(row.firstDifference) + ": " + std::to_string(row.differingBytes) +
           (row.differingBytes == 1 ? " byte" : " bytes");
}

const char* resultName(int result) {
    switch (result) {
    case ZK_VERIFY_EQUAL:
        return "equal";
    case ZK_VERIFY_DIFFERS:
        return "differs";
    case ZK_VERIFY_READ_FAILED:
        return "read-failed";
    case ZK_VERIFY_NOT_WRITTEN:
        return "nothing-written";
    case ZK_VERIFY_PROVINCES:
        return "provinces-needed";
    default:
        return "failed";
    }
}

int exitCodeOf(int result) {
    switch (result) {
    case ZK_VERIFY_EQUAL:
        return CLI_EXIT_OK;
    case ZK_VERIFY_PROVINCES:
        return CLI_EXIT_USAGE;
    default:
        return CLI_EXIT_FAILED;
    }
}

void printJson(const VerifyArgs& args, const VerifyReport& report) {
    nlohmann::ordered_json regions = nlohmann::ordered_json::array();
    for (const VerifyRow& row : report.rows)
        regions.push_back(
            {{"region", row.region},
             {"address", row.address},
             {"length", row.length},
             {"equal", row.equal},
             {"firstDifference", row.equal ? nlohmann::ordered_json(nullptr)
                                           : nlohmann::ordered_json(row.firstDifference)},
             {"differingBytes", row.differingBytes}});
    KorvanaCli_printJson(
        nlohmann::ordered_json{{"schema", 1},
                               {"package", args.package},
                               {"equal", report.result == ZK_VERIFY_EQUAL},
                               {"result", resultName(report.result)},
                               {"cause", report.cause.empty()
                                             ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(report.cause)},
                               {"regions", regions},
                               {"exitCode", exitCodeOf(report.result)}},
        2);
}

void printRows(const VerifyArgs& args, const VerifyReport& report) {
    std::printf("Verify the device against %s:\n", args.package.c_str());
    std::printf("  %-12s %-10s %10s  %s\n", "region", "address", "length", "result");
    for (const VerifyRow& row : report.rows)
        std::printf("  %-12s %-10s %10s  %s\n", row.region, hex(row.address).c_str(),
                    KorvanaCli_bytes(row.length).c_str(), rowText(row).c_str());
    size_t differ = 0;
    for (const VerifyRow& row : report.rows)
        differ += row.equal ? 0 : 1;
    if (report.result == ZK_VERIFY_EQUAL)
        std::printf("The device holds what %s writes.\n", args.package.c_str());
    else if (report.result == ZK_VERIFY_DIFFERS)
        std::printf("%zu of %zu regions differ from what %s writes.\n", differ, report.rows.size(),
                    args.package.c_str());
}

int runVerify(const CliContext& ctx, const VerifyArgs& args, bool haveProvinces) {
    std::vector<int> picked;
    if (haveProvinces) {
        std::string bad;
        if (!ZK_Provinces_parseList(args.provinces, &picked, &bad)) {
            std::fprintf(stderr, "--provinces: unknown province '%s'\n", bad.c_str());
            return CLI_EXIT_USAGE;
        }
        if (picked.empty()) {
            std::fprintf(stderr, "--provinces: no province given\n");
            return CLI_EXIT_USAGE;
        }
    }
    PackageCheck checked;
    if (int bad = KorvanaCli_checkPackage(args.package, &checked))
        return bad;
    std::unique_ptr<UpdatePackage, void (*)(UpdatePackage*)> holder(checked.package,
                                                                    ZK_Package_close);
    TerminalProgress progress(args.json || ctx.quiet ? PROGRESS_QUIET : PROGRESS_AUTO);
    progress.setWord("Verified");
    CliSession s;
    if (int rc = KorvanaCli_openSession(ctx, s, KorvanaCli_onProgress, &progress))
        return rc;
    if (KorvanaCli_reportIncomplete(s))
        return CLI_EXIT_FAILED;

    CliRecord record(ZK_HISTORY_VERIFY);
    record.device(s);
    record.package(args.package, checked.package);
    VerifyRequest request;
    request.provinces = haveProvinces ? &picked : nullptr;
    VerifyReport report;
    int result = ZK_Verify_package(s.link, checked.package, request, &report);
    progress.endLine();
    if (args.json) {
        printJson(args, report);
    } else {
        if (!report.rows.empty())
            printRows(args, report);
        if (result == ZK_VERIFY_PROVINCES)
            std::fprintf(stderr, "%s (--provinces, as for the update)\n", report.cause.c_str());
        else if (result != ZK_VERIFY_EQUAL && result != ZK_VERIFY_DIFFERS)
            std::fprintf(stderr, "Cannot verify: %s\n", report.cause.c_str());
    }
    record.finish(result == ZK_VERIFY_EQUAL,
                  result == ZK_VERIFY_EQUAL     ? "The device holds what the package writes"
                  : result == ZK_VERIFY_DIFFERS ? "The device differs from what the package writes"
                                                : "The device could not be verified",
                  result, report.cause, (int64_t)report.durationMs);
    return exitCodeOf(result);
}

} // namespace

void KorvanaCli_addVerifyCommands(CLI::App& app, CliContext& ctx) {
    auto args = std::make_shared<VerifyArgs>();
    auto* cmd = app.add_subcommand(
        "verify", "Read back what an update with PACKAGE writes and compare it, region by region");
    cmd->add_option("PACKAGE", args->package, "The update package")->type_name("FILE")->required();
    auto* provinces =
        cmd->add_option("--provinces", args->provinces,
                        "The provinces that were written when the GPS data does not fit: "
                        "indexes 0-33 or names, comma-separated")
            ->type_name("LIST");
    cmd->add_flag("--json", args->json, "Print the result as JSON");
    cmd->callback(
        [&ctx, args, provinces] { ctx.exitCode = runVerify(ctx, *args, provinces->count() > 0); });
}
