#include "updateview.h"

#include "format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void printRegion(const char* name, uint32_t address, uint32_t size) {
    if (size)
        std::printf("  %-12s 0x%07X  %9u bytes\n", name, address, size);
}

} // namespace

int KorvanaCli_printPlan(DeviceLink* link, const UpdatePlan& plan) {
    char board[8];
    ZK_Link_boardText(link, board, sizeof board);
    std::printf("Device: board %s, %s layout, flash %u bytes\n", *board ? board : "(none)",
                link->info.layout502 ? "502" : "legacy", link->info.flashSize);
    if (plan.programOnly) {
        if (plan.check == ZK_CHECK_NO_PROGRAM) {
            std::printf("Plan: no program in the package for board %s\n", board);
            return 1;
        }
        std::printf("Plan: program only\n");
        for (const UpdatePlanRow& row : plan.rows)
            printRegion(row.region, row.address, row.size);
        return 0;
    }
    const bool choosing = plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE;
    const bool tooLarge = plan.provinces == ZK_PLAN_PROVINCES_NONE || choosing;
    if (!plan.writes && !tooLarge) {
        if (plan.check == ZK_CHECK_NO_PROGRAM)
            std::printf("Plan: no program in the package for board %s\n", board);
        else
            std::printf("Plan: %s\n", ZK_Update_planFailureText(plan).c_str());
        return 1;
    }
    if (plan.provinces == ZK_PLAN_PROVINCES_CHOSEN)
        std::printf("Provinces chosen: %u bytes of %u available for GPS data\n", plan.provinceBytes,
                    plan.gpsAvailable);
    if (plan.fixedLayout)
        std::printf("Plan: fixed legacy layout (the main setting is not written)\n");
    else if (!tooLarge)
        std::printf("Plan: %s layout, data area from 0x%X\n", plan.layout502 ? "502" : "legacy",
                    plan.dataBase);
    struct Row {
        const char* name;
        uint32_t address, size;
    };
    std::vector<Row> rows;
    for (const UpdatePlanRow& r : plan.rows)
        rows.push_back({r.region, r.address, r.size});
    for (const UpdatePlanArea& a : plan.areas)
        rows.push_back({a.region, a.address, a.size});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
    for (const Row& row : rows)
        printRegion(row.name, row.address, row.size);
    if (tooLarge) {
        std::printf("Does not fit: the regions end at 0x%X, beyond the flash (0x%X).\n",
                    plan.gpsNeeded, plan.flashSize);
        if (choosing)
            std::printf("Provinces would have to be chosen: GPS data may take %u bytes "
                        "(%uK).\n",
                        plan.gpsAvailable, plan.gpsAvailable / 1024);
        else
            std::printf("The package has no provincial data: %s\n", ZK_TEXT_GPS_TOO_LARGE);
        return 1;
    }
    if (!plan.writes) {
        std::printf("Plan: %s\n", ZK_Update_planFailureText(plan).c_str());
        return 1;
    }
    if (!plan.fixedLayout)
        std::printf("Room left: %u bytes after 0x%X\n", plan.flashSize - plan.usedEnd,
                    plan.usedEnd);
    std::printf("Provinces: %s\n",
                plan.provinces == ZK_PLAN_PROVINCES_CHOSEN ? "chosen as given" : "not needed");
    if (plan.msPerReport > 0)
        std::printf("Expected time: %s (%s at %.3g ms per 64-byte report)\n",
                    KorvanaCli_expected(plan.expectedMs).c_str(),
                    KorvanaCli_bytes(plan.bytes).c_str(), plan.msPerReport);
    return 0;
}

void KorvanaCli_printQuestion(const UpdatePlan& plan, const QuestionNotes& notes) {
    std::fprintf(stderr, "Update the device with %s:\n", notes.package.c_str());
    std::fprintf(stderr, "  %-12s %-10s %10s  %-11s %-12s\n", "region", "address", "size",
                 "device data", "package data");
    bool older = false;
    auto day = [](const RegionDate& d) {
        std::string text = KorvanaCli_date(d, CLI_DATE_DAY);
        return text.empty() ? std::string("-") : text;
    };
    for (const UpdatePlanRow& row : plan.rows) {
        char address[16] = "-";
        if (row.address || !std::strcmp(row.region, "boot"))
            std::snprintf(address, sizeof address, "0x%07X", row.address);
        std::fprintf(stderr, "  %-12s %-10s %10s  %-11s %-12s%s\n", row.region, address,
                     KorvanaCli_bytes(row.size).c_str(), day(row.deviceDate).c_str(),
                     day(row.packageDate).c_str(), row.older ? "  * older" : "");
        older = older || row.older;
    }
    if (older)
        std::fprintf(stderr, "  * the package's data is older than what the device holds\n");
    if (plan.provinces == ZK_PLAN_PROVINCES_CHOSEN)
        std::fprintf(stderr, "The GPS data does not fit the device: only the provinces given "
                             "with --provinces are written.\n");
    else if (plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE)
        std::fprintf(stderr, "The GPS data does not fit the device: provinces are chosen next.\n");
    if (plan.resetsSettings) {
        if (notes.settingsFile.empty())
            std::fprintf(stderr, "The device's user settings (radar bands, time zone, screens, "
                                 "units) will be reset to their defaults; keep them with "
                                 "--save-settings FILE.\n");
        else
            std::fprintf(stderr,
                         "The device's user settings will be reset, then restored from %s.\n",
                         notes.settingsFile.c_str());
    }
    if (plan.msPerReport > 0)
        std::fprintf(stderr, "Expected time: %s (%s at %.3g ms per 64-byte report).\n",
                     KorvanaCli_expected(plan.expectedMs).c_str(),
                     KorvanaCli_bytes(plan.bytes).c_str(), plan.msPerReport);
    else
        std::fprintf(stderr, "Expected time: unknown (the device's report rate could not be "
                             "measured).\n");
    if (notes.unreadable)
        std::fprintf(stderr,
                     "%zu region(s) of the package cannot be read and will not be written (see "
                     "the warnings above).\n",
                     notes.unreadable);
    std::fprintf(stderr, "Do not unplug the device while it is being written.\n");
}
