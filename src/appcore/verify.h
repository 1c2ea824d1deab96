// Read-back verify: what the device's flash holds compared with the bytes an
// update writes there, padding included; and the one way the trust
// operations (verify, backup, restore) read the flash: a whole area under a
// single read command, as the write sends a whole region under one.
//
// Qt-free. Everything here runs on the thread that owns the link (a worker
// in the window); progress goes through the link's progress callback, with
// progress.region naming the area being read.
#pragma once

#include "device/link.h"

#include <cstdint>
#include <string>
#include <vector>

struct UpdatePackage;
struct UpdatePlan;

// One stretch of flash as a write leaves it: `size` bytes, then 0xFF up to
// the next whole page.
struct VerifyRegion {
    const char* region;         // "gps", "voice", ..., "app flag", "program", "boot" (static)
    uint32_t address;           // a multiple of 256
    const uint8_t* data;        // borrowed (the package's), or none when `bytes` holds them
    uint32_t size;              // bytes before the padding
    uint8_t mode;               // the mode byte the write sends them with; the read asks with it
    std::vector<uint8_t> bytes; // owned bytes (the app flag), used when `data` is none
};

// What the read-back of one region found.
struct VerifyRow {
    const char* region;
    uint32_t address;
    uint32_t length;          // bytes compared: whole pages
    bool equal;               // every byte as the write sends it
    uint32_t firstDifference; // flash address of the first byte that differs; 0 when equal
    uint32_t differingBytes;  // how many bytes differ
};

enum ZK_VerifyResult {
    ZK_VERIFY_EQUAL = 0,       // every region holds what the write sends
    ZK_VERIFY_DIFFERS = 1,     // all read, one or more differ (the rows say where)
    ZK_VERIFY_READ_FAILED = 2, // a read was not answered whole (cause); rows hold what was read
    ZK_VERIFY_NO_DEVICE = 3,
    ZK_VERIFY_INCOMPLETE = 4,  // the last information read lost a reply: nothing to plan from
    ZK_VERIFY_NOT_WRITTEN = 5, // the update of this package would write nothing on this device
    ZK_VERIFY_PROVINCES = 6,   // its GPS data does not fit: the provinces must be given
    ZK_VERIFY_NOT_RUN = 7,     // not asked for, or the write it follows did not succeed
    ZK_VERIFY_NO_MEMORY = 8,   // no buffer for a region
};

struct VerifyReport {
    int result = ZK_VERIFY_NOT_RUN; // ZK_VerifyResult
    // Why it is not EQUAL, as one clause ("gps differs at 0x2DE800: 1 byte",
    // "the device did not answer within 1000 ms while reading the voice
    // region at 0x121000"); empty when equal.
    std::string cause;
    std::vector<VerifyRow> rows; // the regions read, in reading order
    uint64_t bytes = 0;          // bytes the regions cover (whole pages), read or not
    uint64_t durationMs = 0;     // how long the reads took
};

// Reads `length` bytes (a multiple of 256) at `address` into `buffer` with
// one read command in `mode`, naming `area` in progress.region. ZK_CmdResult
// (nothing is sent for -1, -2 or an area past the device's flash, which
// gives -1); on failure *cause (optional) says why, naming the area and
// address. The caller starts and finishes the progress (mode multi): the
// read only advances it. Blocks for the transfer, every report bounded by
// the report time-out.
[[nodiscard]] int ZK_Verify_read(DeviceLink* link, const char* area, uint32_t address,
                                 uint8_t* buffer, uint32_t length, uint8_t mode,
                                 std::string* cause);

// Compares `length` bytes read at flash `address` with the bytes a write of
// `size` bytes of `expected` leaves there (0xFF after them). Pure.
VerifyRow ZK_Verify_compare(const char* region, uint32_t address, const uint8_t* read,
                            uint32_t length, const uint8_t* expected, uint32_t size);

// The regions `plan` writes, in writing order, the program preceded by the
// app flag its write puts at 0x8000. Borrows the plan's package bytes: valid
// while the package is open. Empty when the plan writes nothing or has
// regions still to be laid out.
std::vector<VerifyRegion> ZK_Verify_regionsOf(const UpdatePlan& plan);

// Reads every region back (one command each, in its write's mode) and
// compares. Sets the link's progress mode to multi over the regions' total.
// Stops at the first read that fails. Returns report->result.
[[nodiscard]] int ZK_Verify_regions(DeviceLink* link, const std::vector<VerifyRegion>& regions,
                                    VerifyReport* report);

struct VerifyRequest {
    // Provinces (ProvinceTable indexes) whose merged data the device holds,
    // when the package's GPS data does not fit it; as update --provinces.
    const std::vector<int>* provinces = nullptr;
};

// Plans the update of `package` for the attached device as the update does
// (which regions, where, how long, from which bytes) and reads them back.
// Nothing is written. `plan` (optional) receives the plan. Returns
// report->result; blocks for the reads.
[[nodiscard]] int ZK_Verify_package(DeviceLink* link, UpdatePackage* package,
                                    const VerifyRequest& request, VerifyReport* report,
                                    UpdatePlan* plan = nullptr);

// Milliseconds to move `bytes` under `commands` commands at `msPerReport`:
// a report per 64 data bytes, and a command report and a reply per command.
// 0 when the rate is unknown (0 or less).
uint64_t ZK_Verify_expectedMs(uint64_t bytes, uint32_t commands, double msPerReport);
