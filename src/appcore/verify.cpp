#include "appcore/verify.h"

#include "appcore/progress.h"
#include "appcore/update.h"
#include "device/cmd.h"
#include "device/machine.h"
#include "package/transform.h"
#include "support/clock.h"
#include "support/mem.h"

#include <cstdio>
#include <cstring>

namespace {

uint32_t pages(uint32_t size) {
    return (uint32_t)(((uint64_t)size + ZK_FLASH_PAGE - 1) / ZK_FLASH_PAGE * ZK_FLASH_PAGE);
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

const uint8_t* bytesOf(const VerifyRegion& r) {
    return r.data ? r.data : r.bytes.data();
}

std::string differsText(const VerifyRow& row) {
    return std::string(row.region) + " differs at " + hex(row.firstDifference) + ": " +
           std::to_string(row.differingBytes) + (row.differingBytes == 1 ? " byte" : " bytes");
}

} // namespace

int ZK_Verify_read(DeviceLink* link, const char* area, uint32_t address, uint8_t* buffer,
                   uint32_t length, uint8_t mode, std::string* cause) {
    auto where = [&] { return std::string(area) + " area at " + hex(address); };
    if (!ZK_Link_isAttached(link)) {
        if (cause)
            *cause = "the device was unplugged before the " + where() + " was read";
        return ZK_CMD_ERR_NOT_SENT;
    }
    // A length the device cannot hold is refused here, never asked for.
    uint32_t flashSize = link->info.flashSize;
    if (address > flashSize || length > flashSize - address) {
        if (cause)
            *cause = "the " + where() + " (" + std::to_string(length) +
                     " bytes) lies beyond the device's flash of " + std::to_string(flashSize) +
                     " bytes";
        return ZK_CMD_ERR_ADDRESS;
    }
    link->progress.region = area;
    int result = ZK_Cmd_read(link->channel, address, buffer, length, mode);
    if (result != ZK_CMD_OK && cause) {
        // The channel's cause names a write; this was a read.
        link->progress.region = nullptr;
        std::string why = ZK_Progress_causeText(link);
        if (why.empty())
            why = "the device did not give the data (code " + std::to_string(result) + ")";
        *cause = why + " while reading the " + where();
    }
    link->progress.region = nullptr;
    return result;
}

VerifyRow ZK_Verify_compare(const char* region, uint32_t address, const uint8_t* read,
                            uint32_t length, const uint8_t* expected, uint32_t size) {
    VerifyRow row{region, address, length, true, 0, 0};
    auto note = [&](uint32_t i) {
        if (row.equal)
            row.firstDifference = address + i;
        row.equal = false;
        ++row.differingBytes;
    };
    // Equal pieces are passed by memcmp; only a piece that differs is
    // counted byte by byte.
    constexpr uint32_t kPiece = 4096;
    const uint32_t data = size < length ? size : length;
    for (uint32_t at = 0; at < data; at += kPiece) {
        uint32_t n = data - at < kPiece ? data - at : kPiece;
        if (std::memcmp(read + at, expected + at, n) == 0)
            continue;
        for (uint32_t i = at; i < at + n; ++i)
            if (read[i] != expected[i])
                note(i);
    }
    for (uint32_t i = data; i < length; ++i)
        if (read[i] != 0xFF)
            note(i);
    return row;
}

std::vector<VerifyRegion> ZK_Verify_regionsOf(const UpdatePlan& plan) {
    std::vector<VerifyRegion> regions;
    if (!plan.writes || plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE)
        return regions;
    for (const UpdatePlanRow& row : plan.rows) {
        if (!row.data || !row.size)
            return {};
        if (std::strcmp(row.region, "program") == 0) {
            // The app flag the program write puts first: magic, length and
            // the sum of the descrambled image.
            VerifyRegion flag{"app flag", ZK_APP_FLAG_ADDR, nullptr, 12, 1, {}};
            flag.bytes.resize(12);
            ZK_Bytes_putU32le(flag.bytes.data(), ZK_SETTING_MAGIC);
            ZK_Bytes_putU32le(flag.bytes.data() + 4, row.size);
            ZK_Bytes_putU32le(flag.bytes.data() + 8, ZK_Data_descrambledSum(row.data, row.size));
            regions.push_back(std::move(flag));
        }
        regions.push_back({row.region, row.address, row.data, row.size, row.mode, {}});
    }
    return regions;
}

int ZK_Verify_regions(DeviceLink* link, const std::vector<VerifyRegion>& regions,
                      VerifyReport* report) {
    *report = VerifyReport{};
    if (!ZK_Link_isAttached(link)) {
        report->cause = "no device is attached";
        return report->result = ZK_VERIFY_NO_DEVICE;
    }
    const uint32_t start = ZK_Clock_tickMs();
    uint32_t largest = 0;
    for (const VerifyRegion& r : regions) {
        report->bytes += pages(r.size);
        largest = pages(r.size) > largest ? pages(r.size) : largest;
    }
    link->progress.mode = ZK_PROGRESS_MULTI;
    link->progress.region = nullptr;
    link->stepText[0] = '\0';
    ZK_Progress_start(link, report->bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)report->bytes);

    // At least a page, so that there is a buffer even for no regions.
    uint8_t* buffer = (uint8_t*)ZK_Mem_alloc(largest > ZK_FLASH_PAGE ? largest : ZK_FLASH_PAGE);
    if (!buffer) {
        report->cause = "no memory for a region of " + std::to_string(largest) + " bytes";
        return report->result = ZK_VERIFY_NO_MEMORY;
    }
    report->result = ZK_VERIFY_EQUAL;
    for (const VerifyRegion& r : regions) {
        uint32_t length = pages(r.size);
        if (ZK_Verify_read(link, r.region, r.address, buffer, length, r.mode, &report->cause) !=
            ZK_CMD_OK) {
            report->result = ZK_VERIFY_READ_FAILED;
            break;
        }
        report->rows.push_back(
            ZK_Verify_compare(r.region, r.address, buffer, length, bytesOf(r), r.size));
        const VerifyRow& row = report->rows.back();
        if (!row.equal) {
            report->result = ZK_VERIFY_DIFFERS;
            report->cause += (report->cause.empty() ? "" : "; ") + differsText(row);
        }
    }
    ZK_Mem_free(buffer);
    if (report->result != ZK_VERIFY_READ_FAILED)
        ZK_Progress_finish(link);
    report->durationMs = ZK_Clock_tickMs() - start;
    return report->result;
}

int ZK_Verify_package(DeviceLink* link, UpdatePackage* package, const VerifyRequest& request,
                      VerifyReport* report, UpdatePlan* planOut) {
    *report = VerifyReport{};
    UpdatePlan local;
    UpdatePlan& plan = planOut ? *planOut : local;
    plan = UpdatePlan{};
    if (!ZK_Link_isAttached(link)) {
        report->cause = "no device is attached";
        return report->result = ZK_VERIFY_NO_DEVICE;
    }
    if (!ZK_Link_infoComplete(link)) {
        char why[160];
        ZK_Link_infoFailureText(link, why, sizeof why);
        report->cause = std::string("the device did not answer: ") + why;
        return report->result = ZK_VERIFY_INCOMPLETE;
    }
    PlanRequest planRequest;
    planRequest.provinces = request.provinces;
    bool writes = ZK_Update_plan(link, package, planRequest, &plan);
    if (writes && plan.provinces == ZK_PLAN_PROVINCES_TO_CHOOSE) {
        report->cause = "the package's GPS data does not fit this device: give the provinces "
                        "that were written";
        return report->result = ZK_VERIFY_PROVINCES;
    }
    if (!writes) {
        // A fixed-layout board keeps no main setting, and an update erases the
        // settings record: until the device sets that up again it names no board.
        if (plan.check == ZK_CHECK_NO_PROGRAM && ZK_Board_word(link->info.mainSetting.board) == 0)
            report->cause = "the device names no board (it holds no main setting or settings "
                            "record until it has been started once), so what an update writes "
                            "on it is not known; update --verify reads back right after the write";
        else
            report->cause = "an update with this package writes nothing on this device (" +
                            ZK_Update_planFailureText(plan) + ")";
        return report->result = ZK_VERIFY_NOT_WRITTEN;
    }
    return ZK_Verify_regions(link, ZK_Verify_regionsOf(plan), report);
}

uint64_t ZK_Verify_expectedMs(uint64_t bytes, uint32_t commands, double msPerReport) {
    if (msPerReport <= 0)
        return 0;
    uint64_t reports = (bytes + ZK_REPORT_PAYLOAD - 1) / ZK_REPORT_PAYLOAD + 2ull * commands;
    return (uint64_t)((double)reports * msPerReport);
}
