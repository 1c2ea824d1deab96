// A backup of the device's whole flash: a small documented header (what
// device it came from, when, and the image's SHA-256) followed by the raw
// image, as read with the protocol's flash read. The format is described in
// docs/backup-file.md; restore.h writes a backup back.
//
// Qt-free. Reading the flash runs on the thread that owns the link;
// progress goes through the link's progress callback (region "flash").
#pragma once

#include "appcore/digest.h"
#include "device/link.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t ZK_BACKUP_HEADER_BYTES = 512;
inline constexpr uint32_t ZK_BACKUP_VERSION = 1;
// The largest flash a backup may hold: far above any real device, low
// enough that a damaged header cannot make the reader take all memory.
inline constexpr uint32_t ZK_BACKUP_MAX_FLASH = 256u << 20;

struct BackupHeader {
    char board[4];           // the device's board name, no terminator; zero when it had none
    uint32_t bootVersion;    // its boot loader's version
    uint32_t flashSize;      // bytes; the image is exactly this long
    uint32_t layout502;      // 1: 502 layout, 0: legacy
    uint32_t programVersion; // for the reader's information only
    uint32_t toolVersion;    // the version of the tool that wrote it (information only)
    int64_t time;            // when the flash was read: seconds since 1970 (UTC)
    uint8_t sha256[ZK_SHA256_BYTES];         // of the image
    uint8_t clientBlock[ZK_INFO_PAGE_BYTES]; // as the information read found it
};

// A backup file read and checked whole.
struct BackupImage {
    BackupHeader header;
    std::vector<uint8_t> image; // header.flashSize bytes, matching header.sha256
};

enum ZK_BackupResult {
    ZK_BACKUP_OK = 0,
    ZK_BACKUP_NO_DEVICE = 1,
    ZK_BACKUP_INCOMPLETE = 2,   // the last information read lost a reply: the device is not known
    ZK_BACKUP_READ_FAILED = 3,  // the device did not give the whole flash (cause says why)
    ZK_BACKUP_WRITE_FAILED = 4, // the file could not be written ("PATH: reason"); none was left
    ZK_BACKUP_NO_MEMORY = 5,
    ZK_BACKUP_NOT_RUN = 6, // not asked for
};

struct BackupOutcome {
    int result = ZK_BACKUP_NOT_RUN; // ZK_BackupResult
    std::string cause;              // why it is not OK, as one clause; empty when OK
    BackupHeader header{};          // the written file's header when OK
    uint64_t durationMs = 0;        // reading and writing the file
};

// The header's 512 bytes for `header`, its CRC-32 included.
void ZK_Backup_buildHeader(const BackupHeader& header, uint8_t out[ZK_BACKUP_HEADER_BYTES]);
// Reads a header from the first bytes of `bytes` (at least 512; more are not
// looked at). True with *out filled; false with *why set for bytes that are
// not an intact header of a known version, or name a flash size no device
// has (0, not a multiple of 4096, above ZK_BACKUP_MAX_FLASH) or a layout
// other than 0 or 1.
[[nodiscard]] bool ZK_Backup_parseHeader(const uint8_t* bytes, size_t size, BackupHeader* out,
                                         std::string* why);
// Checks a whole backup file in memory: its header, its size (header and
// image, nothing more), and the image's SHA-256. True with *out filled.
[[nodiscard]] bool ZK_Backup_parse(const uint8_t* bytes, size_t size, BackupHeader* out,
                                   std::string* why);
// Reads and checks the file at `path` as ZK_Backup_parse does, reading no
// more than the header allows. False with *why ("PATH: reason").
[[nodiscard]] bool ZK_Backup_load(const std::string& path, BackupImage* out, std::string* why);
// Writes header and image to `path` beside it and renames it into place, so
// that an existing file is replaced whole or not at all. `image` holds
// header.flashSize bytes. False with *why ("PATH: reason").
[[nodiscard]] bool ZK_Backup_save(const std::string& path, const BackupHeader& header,
                                  const uint8_t* image, std::string* why);

// The header for the attached device as its last information read found
// it, dated `time`, without the digest.
BackupHeader ZK_Backup_headerOf(const DeviceLink* link, int64_t time);

// Reads the whole flash (its size from the information read) with one read
// command in mode 0 into *image and fills *header (time now, digest of the
// image). ZK_BackupResult; *cause (optional) says why it is not OK. Sends
// nothing when the last information read was incomplete. Sets the link's
// progress mode to multi over the flash size; blocks for the read.
[[nodiscard]] int ZK_Backup_readFlash(DeviceLink* link, std::vector<uint8_t>* image,
                                      BackupHeader* header, std::string* cause);
// ZK_Backup_readFlash, then ZK_Backup_save to `path`: no file is made or
// changed unless the whole flash was read. Returns out->result.
[[nodiscard]] int ZK_Backup_take(DeviceLink* link, const std::string& path, BackupOutcome* out);

// Expected milliseconds to read a flash of `flashSize` bytes at
// `msPerReport`; 0 when the rate is unknown.
uint64_t ZK_Backup_expectedMs(uint32_t flashSize, double msPerReport);
// The board name as text, "(none)" for none.
std::string ZK_Backup_boardText(const char board[4]);
