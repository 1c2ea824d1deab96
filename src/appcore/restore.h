// Restore: a backup (appcore/backup.h) written back onto the device it was
// taken from, with the update's write command in the update's order (the
// information areas, the data, the app flag and program, the boot loader
// last), then read back whole and compared, so that success means the flash
// equals the image.
//
// Qt-free. Runs on the thread that owns the link; progress goes through the
// link's progress callback (region: the area being written, then "flash").
#pragma once

#include "appcore/backup.h"
#include "appcore/verify.h"

#include <cstdint>
#include <string>
#include <vector>

// One stretch of flash written with one write command.
struct RestoreArea {
    const char* name; // "settings", "data", "app flag", "program", "boot" (static)
    uint32_t address;
    uint32_t size;
};

enum ZK_RestoreResult {
    ZK_RESTORE_OK = 0,           // written, read back and equal to the image
    ZK_RESTORE_NO_DEVICE = 1,    // nothing written
    ZK_RESTORE_INCOMPLETE = 2,   // the last information read lost a reply: nothing written
    ZK_RESTORE_OTHER_DEVICE = 3, // another board, flash size or layout: nothing written
    ZK_RESTORE_OTHER_CLIENT =
        4,                    // the image's client block is one this build refuses: nothing written
    ZK_RESTORE_BAD_IMAGE = 5, // the image is not the header's length: nothing written
    ZK_RESTORE_NO_MEMORY = 6, // nothing written
    ZK_RESTORE_WRITE_FAILED = 7, // a write was not confirmed (cause): the flash is partly written
    ZK_RESTORE_READ_FAILED = 8,  // all written, but the read-back was not answered whole
    ZK_RESTORE_NOT_KEPT = 9,     // all written, but the flash reads back otherwise (rows)
};

struct RestoreOutcome {
    int result = ZK_RESTORE_NO_DEVICE; // ZK_RestoreResult
    // Why it is not OK, as one clause naming what failed (for OTHER_DEVICE
    // both devices); empty when OK.
    std::string cause;
    // True once a write was sent: a failure then leaves the device needing
    // another restore (or an update) before it is used.
    bool wrote = false;
    std::vector<VerifyRow> rows; // the read-back per area, in writing order, when it was read
};

// The areas a restore writes for a flash of `flashSize` bytes in the given
// layout, in writing order: together they cover the flash once, boot last.
std::vector<RestoreArea> ZK_Restore_areas(uint32_t flashSize, uint32_t layout502);

// Whether `header` may go onto the device `info` describes: the same board,
// flash size and layout. ZK_RESTORE_OK, or ZK_RESTORE_OTHER_DEVICE with *why
// (optional) naming both. Pure.
[[nodiscard]] int ZK_Restore_check(const DeviceInfo& info, const BackupHeader& header,
                                   std::string* why);

struct RestoreRequest {
    // The user says this is the device the backup came from although it
    // reports another board or layout (an update can change both, and a
    // damaged main setting leaves none): only the flash size must match.
    bool otherBoard = false;
};

// Writes `backup` back: refuses (writing nothing) an incomplete information
// read, another device (ZK_Restore_check; with request.otherBoard only
// another flash size), an image whose client block this
// build would refuse; then writes the areas in order with ZK_Flash_write
// (mode 0, as plain data: the image is the flash as read), reads the whole
// flash back with one command and compares, re-reads the device information
// and sends the complete command. The first failure ends it. Returns
// out->result; blocks for the whole transfer (every report bounded by the
// report time-out). Claim the link around it.
[[nodiscard]] int ZK_Restore_run(DeviceLink* link, const BackupImage& backup, RestoreOutcome* out,
                                 const RestoreRequest& request = {});

// Expected milliseconds for a restore of `flashSize` bytes (the writes and
// the read-back) at `msPerReport`; 0 when the rate is unknown.
uint64_t ZK_Restore_expectedMs(uint32_t flashSize, uint32_t layout502, double msPerReport);

// "board GHW7, 8 MiB of flash, 502 layout", as the refusal names a device.
std::string ZK_Restore_deviceText(const char board[4], uint32_t flashSize, uint32_t layout502);
