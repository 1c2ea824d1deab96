#include "appcore/restore.h"

#include "appcore/client.h"
#include "appcore/progress.h"
#include "device/cmd.h"
#include "device/machine.h"
#include "support/mem.h"

#include <cstdio>
#include <cstring>

namespace {

std::string sizeText(uint32_t bytes) {
    if (bytes && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Refusals that write nothing; empty when the image may go onto the device.
int refuse(const DeviceLink* link, const BackupImage& backup, const RestoreRequest& request,
           std::string* why) {
    if (!ZK_Link_isAttached(link)) {
        *why = "no device is attached";
        return ZK_RESTORE_NO_DEVICE;
    }
    if (!ZK_Link_infoComplete(link)) {
        char text[160];
        ZK_Link_infoFailureText(link, text, sizeof text);
        *why = std::string("the device did not answer: ") + text;
        return ZK_RESTORE_INCOMPLETE;
    }
    // The flash size is the hardware's: no one may override it.
    if (int r = ZK_Restore_check(link->info, backup.header, why)) {
        if (!request.otherBoard || link->info.flashSize != backup.header.flashSize)
            return r;
        why->clear();
    }
    const uint32_t size = backup.header.flashSize;
    if (backup.image.size() != size) {
        *why = "the image is " + std::to_string(backup.image.size()) + " bytes, its header says " +
               std::to_string(size);
        return ZK_RESTORE_BAD_IMAGE;
    }
    // The client block goes back with the rest; one this build refuses would
    // lock the device out of it.
    uint32_t client = backup.header.layout502 ? ZK_CLIENT_ADDR_502 : ZK_CLIENT_ADDR_LEGACY;
    if ((uint64_t)client + ZK_INFO_PAGE_BYTES <= size &&
        !IsDeviceClientAccepted(nullptr, backup.image.data() + client)) {
        *why = "the backup's client block belongs to a client this tool does not serve";
        return ZK_RESTORE_OTHER_CLIENT;
    }
    return ZK_RESTORE_OK;
}

} // namespace

std::vector<RestoreArea> ZK_Restore_areas(uint32_t flashSize, uint32_t layout502) {
    const uint32_t settings = layout502 ? ZK_PARAM_ADDR_502 : ZK_PARAM_ADDR_LEGACY;
    const uint32_t data = layout502 ? ZK_DATA_BASE_502 : ZK_DATA_BASE_LEGACY;
    // The update's order: the check writes the main setting first, then the
    // data regions, the app flag, the program, and the boot loader last.
    const RestoreArea order[] = {
        {"settings", settings, data - settings},
        {"data", data, flashSize > data ? flashSize - data : 0},
        {"app flag", ZK_APP_FLAG_ADDR, ZK_PROGRAM_ADDR - ZK_APP_FLAG_ADDR},
        {"program", ZK_PROGRAM_ADDR, settings - ZK_PROGRAM_ADDR},
        {"boot", ZK_BOOT_ADDR, ZK_APP_FLAG_ADDR - ZK_BOOT_ADDR},
    };
    std::vector<RestoreArea> areas;
    for (RestoreArea a : order) {
        if (a.address >= flashSize || a.size == 0)
            continue;
        if (a.size > flashSize - a.address)
            a.size = flashSize - a.address;
        areas.push_back(a);
    }
    return areas;
}

int ZK_Restore_check(const DeviceInfo& info, const BackupHeader& header, std::string* why) {
    uint32_t layout = info.layout502 ? 1 : 0;
    if (std::memcmp(info.mainSetting.board, header.board, 4) == 0 &&
        info.flashSize == header.flashSize && layout == header.layout502)
        return ZK_RESTORE_OK;
    if (why)
        *why = "the backup was taken from a device of " +
               ZK_Restore_deviceText(header.board, header.flashSize, header.layout502) +
               "; this device is " +
               ZK_Restore_deviceText(info.mainSetting.board, info.flashSize, layout);
    return ZK_RESTORE_OTHER_DEVICE;
}

int ZK_Restore_run(DeviceLink* link, const BackupImage& backup, RestoreOutcome* out,
                   const RestoreRequest& request) {
    *out = RestoreOutcome{};
    if ((out->result = refuse(link, backup, request, &out->cause)) != ZK_RESTORE_OK)
        return out->result;
    const uint32_t size = backup.header.flashSize;
    const uint8_t* image = backup.image.data();
    uint8_t* readBack = (uint8_t*)ZK_Mem_alloc(size);
    if (!readBack) {
        out->cause = "no memory to read back " + std::to_string(size) + " bytes";
        return out->result = ZK_RESTORE_NO_MEMORY;
    }
    std::vector<RestoreArea> areas = ZK_Restore_areas(size, backup.header.layout502);

    link->progress.mode = ZK_PROGRESS_MULTI;
    link->stepText[0] = '\0';
    ZK_Progress_start(link, size <= 0x7FFFFFFFu ? 2 * size : 0xFFFFFFFFu);
    auto finish = [&](int result) {
        ZK_Mem_free(readBack);
        link->progress.region = nullptr;
        return out->result = result;
    };

    for (const RestoreArea& a : areas) {
        link->progress.region = a.name;
        out->wrote = true;
        // Plain data in mode 0: the bytes go back exactly as they were read.
        if (!ZK_Flash_write(link->channel, a.address, image + a.address, a.size, 0, 0)) {
            std::string why = ZK_Progress_causeText(link);
            out->cause = why.empty() ? "the device did not take the " + std::string(a.name) +
                                           " write at " + hex(a.address)
                                     : why;
            return finish(ZK_RESTORE_WRITE_FAILED);
        }
    }

    if (ZK_Verify_read(link, "flash", 0, readBack, size, 0, &out->cause) != ZK_CMD_OK)
        return finish(ZK_RESTORE_READ_FAILED);
    int result = ZK_RESTORE_OK;
    for (const RestoreArea& a : areas) {
        out->rows.push_back(ZK_Verify_compare(a.name, a.address, readBack + a.address, a.size,
                                              image + a.address, a.size));
        const VerifyRow& row = out->rows.back();
        if (row.equal)
            continue;
        result = ZK_RESTORE_NOT_KEPT;
        out->cause += std::string(out->cause.empty() ? "the flash does not read back as the "
                                                       "image: "
                                                     : "; ") +
                      row.region + " differs at " + hex(row.firstDifference) + ": " +
                      std::to_string(row.differingBytes) +
                      (row.differingBytes == 1 ? " byte" : " bytes");
    }
    link->progress.region = nullptr;
    ZK_Progress_finish(link);
    // As the update ends: the information as the device now holds it, then
    // the complete command.
    (void)ZK_Link_readInfo(link);
    if (ZK_Link_isAttached(link))
        (void)ZK_Cmd_complete(link->channel);
    return finish(result);
}

uint64_t ZK_Restore_expectedMs(uint32_t flashSize, uint32_t layout502, double msPerReport) {
    uint32_t commands = (uint32_t)ZK_Restore_areas(flashSize, layout502).size() + 1;
    return ZK_Verify_expectedMs(2ull * flashSize, commands, msPerReport);
}

std::string ZK_Restore_deviceText(const char board[4], uint32_t flashSize, uint32_t layout502) {
    return "board " + ZK_Backup_boardText(board) + ", " + sizeText(flashSize) + " of flash, " +
           (layout502 ? "502" : "legacy") + " layout";
}
