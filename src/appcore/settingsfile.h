// The user's settings kept in a file: the device's 256-byte user-settings
// sector and its mobile-data record (ServerSetting), with what identifies the
// device they came from, so that they survive an update (which resets the
// sector) and go back only onto a device that reads them the same way.
//
// Qt-free. The file format is described in docs/settings-file.md.
#pragma once

#include "device/link.h"
#include "device/setting.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t ZK_SETTINGS_FILE_BYTES = 480;
inline constexpr uint32_t ZK_SETTINGS_FILE_VERSION = 1;

struct SettingsFile {
    char board[4];                           // the device's board name, no terminator
    int32_t paramType;                       // form of the sector's record, 1..5
    uint32_t layout502;                      // the sector was read from the 502 layout's place
    uint32_t bootVersion;                    // for the reader's information only
    uint32_t programVersion;                 // for the reader's information only
    uint32_t hasServer;                      // 1: `server` holds a valid record (magic 0x12345678)
    uint8_t paramSector[ZK_INFO_PAGE_BYTES]; // sum word at 0, record from 4, as read
    ServerSetting server;                    // all zero when hasServer is 0
};

enum ZK_SettingsFileResult {
    ZK_SETTINGSFILE_OK = 0,
    ZK_SETTINGSFILE_INCOMPLETE = 1, // the device did not answer every read: nothing kept or written
    ZK_SETTINGSFILE_NO_SECTOR = 2,  // the device's sector holds no settings (form -1)
    ZK_SETTINGSFILE_OTHER_BOARD = 3,     // saved from a device of another board
    ZK_SETTINGSFILE_OTHER_TYPE = 4,      // the device keeps its settings in another form
    ZK_SETTINGSFILE_NO_MAIN_SETTING = 5, // a record to restore, but no main setting to hold it
    ZK_SETTINGSFILE_TOOL_TOO_OLD = 6,    // the device asks for a newer tool to configure it
    ZK_SETTINGSFILE_WRITE_FAILED = 7,    // a write was not answered with success
    ZK_SETTINGSFILE_NOT_KEPT = 8,        // written, but the device reads back something else
    ZK_SETTINGSFILE_NO_DEVICE = 9,       // no link or no device attached
};

// Takes the settings of the device as its last information read found them.
// ZK_SETTINGSFILE_OK with *out filled; INCOMPLETE after a read that missed an
// answer, NO_SECTOR when the sector holds no known form. Sends nothing.
[[nodiscard]] int ZK_SettingsFile_capture(const DeviceLink* link, SettingsFile* out);

// Whether `saved` may go onto the device that `info` describes: the same
// board, and a sector of the same form or an erased one (an update resets
// it). ZK_SETTINGSFILE_OK, or the reason it may not. Sends nothing.
[[nodiscard]] int ZK_SettingsFile_checkRestore(const DeviceInfo& info, const SettingsFile& saved);

// Writes `saved` back: the sector (ZK_Link_writeParamSector), the mobile-data
// record when the file has one (ZK_Link_writeMainSettingGroup, the device's
// main setting kept), then reads the information again and compares. Sends
// the complete command when done. Refuses as ZK_SettingsFile_checkRestore does,
// before anything is written. Blocks for a few command exchanges (each
// bounded by the report time-out).
[[nodiscard]] int ZK_SettingsFile_restore(DeviceLink* link, const SettingsFile& saved);

// One English sentence for a result, naming boards and forms where it helps.
std::string ZK_SettingsFile_resultText(int result, const DeviceInfo& info,
                                       const SettingsFile& saved);

// The file's bytes (ZK_SETTINGS_FILE_BYTES of them) for `file`.
void ZK_SettingsFile_build(const SettingsFile& file, uint8_t out[ZK_SETTINGS_FILE_BYTES]);
// Reads the file's bytes. True with *out filled; false with *why set for
// bytes that are not a whole, intact settings file of a known version.
[[nodiscard]] bool ZK_SettingsFile_parse(const uint8_t* bytes, size_t size, SettingsFile* out,
                                         std::string* why);
// Writes the file at `path` beside it and renames it into place, so that an
// existing file is replaced whole or not at all. False with *why set.
[[nodiscard]] bool ZK_SettingsFile_save(const char* path, const SettingsFile& file,
                                        std::string* why);
// Reads and parses the file at `path` (a regular file). False with *why set.
[[nodiscard]] bool ZK_SettingsFile_load(const char* path, SettingsFile* out, std::string* why);
