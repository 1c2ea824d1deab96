#include "appcore/settingsfile.h"

#include "appcore/settings.h"

#include "support/identity.h"
#include "support/mem.h"
#include "support/stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'V', 'S', 'E', 'T', 'S'};
constexpr size_t kHeaderBytes = 40;
constexpr size_t kSectorAt = 40;
constexpr size_t kServerAt = kSectorAt + ZK_INFO_PAGE_BYTES; // 296
constexpr size_t kCrcAt = ZK_SETTINGS_FILE_BYTES - 4;        // 476
constexpr uint32_t kFlagServer = 1;
static_assert(kServerAt + sizeof(ServerSetting) + 2 == kCrcAt);

// The file's CRC-32: zlib's.
uint32_t fileCrc(const uint8_t* data, size_t size) {
    return (uint32_t)crc32(0L, data, (uInt)size);
}

std::string boardText(const char board[4]) {
    std::string text;
    for (int i = 0; i < 4 && board[i]; ++i)
        text += board[i];
    return text.empty() ? "(none)" : text;
}

bool sameBoard(const char a[4], const char b[4]) {
    return std::memcmp(a, b, 4) == 0;
}

} // namespace

int ZK_SettingsFile_capture(const DeviceLink* link, SettingsFile* out) {
    if (!link || !out)
        return ZK_SETTINGSFILE_NO_DEVICE;
    std::memset(out, 0, sizeof *out);
    if (!ZK_Link_infoComplete(link))
        return ZK_SETTINGSFILE_INCOMPLETE;
    const DeviceInfo& info = link->info;
    if (ZK_Link_paramRecordBytes(info.paramType) == 0)
        return ZK_SETTINGSFILE_NO_SECTOR;
    std::memcpy(out->board, info.mainSetting.board, 4);
    out->paramType = info.paramType;
    out->layout502 = info.layout502;
    out->bootVersion = info.bootVersion;
    out->programVersion = info.mainSetting.programVersion;
    std::memcpy(out->paramSector, info.paramSector, sizeof out->paramSector);
    if (info.serverSetting.magic == ZK_SETTING_MAGIC) {
        out->hasServer = 1;
        out->server = info.serverSetting;
    }
    return ZK_SETTINGSFILE_OK;
}

int ZK_SettingsFile_checkRestore(const DeviceInfo& info, const SettingsFile& saved) {
    if (!sameBoard(info.mainSetting.board, saved.board))
        return ZK_SETTINGSFILE_OTHER_BOARD;
    // An erased sector (form -1) is what an update leaves; the form the board
    // used before is the one to give it back.
    if (info.paramType != saved.paramType && info.paramType != -1)
        return ZK_SETTINGSFILE_OTHER_TYPE;
    bool mainValid = info.mainSetting.magic == ZK_SETTING_MAGIC;
    if (mainValid && info.mainSetting.minToolVersion > (uint32_t)TOOL_VERSION)
        return ZK_SETTINGSFILE_TOOL_TOO_OLD;
    // The record lives in the main-setting group: without a main setting to
    // keep beside it the group cannot be written.
    if (saved.hasServer && !mainValid)
        return ZK_SETTINGSFILE_NO_MAIN_SETTING;
    return ZK_SETTINGSFILE_OK;
}

int ZK_SettingsFile_restore(DeviceLink* link, const SettingsFile& saved) {
    if (!link || !ZK_Link_isAttached(link))
        return ZK_SETTINGSFILE_NO_DEVICE;
    if (!ZK_Link_infoComplete(link))
        return ZK_SETTINGSFILE_INCOMPLETE;
    if (int refused = ZK_SettingsFile_checkRestore(link->info, saved))
        return refused;
    // An update leaves the sector erased: it takes the saved form back.
    if (link->info.paramType == -1)
        link->info.paramType = saved.paramType;
    // The same write-back as the settings dialog's: sector, group, read back, compare.
    std::string cause;
    switch (ZK_Settings_writeBack(link, saved.paramSector,
                                  saved.hasServer ? &saved.server : nullptr, &cause)) {
    case ZK_SETTINGS_WRITTEN:
        return ZK_SETTINGSFILE_OK;
    case ZK_SETTINGS_GONE:
        return ZK_SETTINGSFILE_NO_DEVICE;
    case ZK_SETTINGS_NOT_KEPT:
        return ZK_SETTINGSFILE_NOT_KEPT;
    default:
        return ZK_SETTINGSFILE_WRITE_FAILED;
    }
}

std::string ZK_SettingsFile_resultText(int result, const DeviceInfo& info,
                                       const SettingsFile& saved) {
    char text[256];
    switch (result) {
    case ZK_SETTINGSFILE_OK:
        return "the settings were written and read back";
    case ZK_SETTINGSFILE_INCOMPLETE:
        return "the device did not answer every read, so its settings are not known";
    case ZK_SETTINGSFILE_NO_SECTOR:
        return "the device's user-settings sector holds no settings (start the device once so "
               "that it sets them up)";
    case ZK_SETTINGSFILE_OTHER_BOARD:
        std::snprintf(text, sizeof text,
                      "the settings were saved from a board %s device; this device is board %s",
                      boardText(saved.board).c_str(), boardText(info.mainSetting.board).c_str());
        return text;
    case ZK_SETTINGSFILE_OTHER_TYPE:
        std::snprintf(text, sizeof text,
                      "the settings are of form %d; this device keeps its settings in form %d",
                      (int)saved.paramType, (int)info.paramType);
        return text;
    case ZK_SETTINGSFILE_NO_MAIN_SETTING:
        return "the device has no main setting to keep the mobile-data record beside (update "
               "it first)";
    case ZK_SETTINGSFILE_TOOL_TOO_OLD:
        std::snprintf(text, sizeof text,
                      "the device asks for tool version %u or newer to configure it; this is %d",
                      (unsigned)info.mainSetting.minToolVersion, TOOL_VERSION);
        return text;
    case ZK_SETTINGSFILE_WRITE_FAILED:
        return "the device did not take the write";
    case ZK_SETTINGSFILE_NOT_KEPT:
        return "the device does not read back the settings that were written";
    default:
        return "no device is attached";
    }
}

void ZK_SettingsFile_build(const SettingsFile& file, uint8_t out[ZK_SETTINGS_FILE_BYTES]) {
    std::memset(out, 0, ZK_SETTINGS_FILE_BYTES);
    std::memcpy(out, kMagic, sizeof kMagic);
    ZK_Bytes_putU32le(out + 8, ZK_SETTINGS_FILE_VERSION);
    ZK_Bytes_putU32le(out + 12, (uint32_t)ZK_SETTINGS_FILE_BYTES);
    std::memcpy(out + 16, file.board, 4);
    ZK_Bytes_putU32le(out + 20, (uint32_t)file.paramType);
    ZK_Bytes_putU32le(out + 24, file.layout502);
    ZK_Bytes_putU32le(out + 28, file.bootVersion);
    ZK_Bytes_putU32le(out + 32, file.programVersion);
    ZK_Bytes_putU32le(out + 36, file.hasServer ? kFlagServer : 0);
    std::memcpy(out + kSectorAt, file.paramSector, ZK_INFO_PAGE_BYTES);
    if (file.hasServer)
        std::memcpy(out + kServerAt, &file.server, sizeof file.server);
    ZK_Bytes_putU32le(out + kCrcAt, fileCrc(out, kCrcAt));
}

bool ZK_SettingsFile_parse(const uint8_t* bytes, size_t size, SettingsFile* out, std::string* why) {
    auto fail = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    if (!bytes || !out)
        return fail("nothing to read");
    std::memset(out, 0, sizeof *out);
    if (size < kHeaderBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return fail("not a settings file");
    uint32_t version = 0, length = 0, type = 0, flags = 0, crc = 0;
    if (!ZK_Bytes_readU32LE(bytes, size, 8, &version) ||
        !ZK_Bytes_readU32LE(bytes, size, 12, &length))
        return fail("not a settings file");
    if (version != ZK_SETTINGS_FILE_VERSION)
        return fail("a settings file of version " + std::to_string(version) +
                    ", which this tool does not know");
    if (length != ZK_SETTINGS_FILE_BYTES || size != ZK_SETTINGS_FILE_BYTES)
        return fail("the settings file is cut short or has bytes added");
    if (!ZK_Bytes_readU32LE(bytes, size, kCrcAt, &crc) || crc != fileCrc(bytes, kCrcAt))
        return fail("the settings file is damaged (its check sum does not match)");
    if (!ZK_Bytes_copyOut(bytes, size, 16, out->board, 4) ||
        !ZK_Bytes_readU32LE(bytes, size, 20, &type) ||
        !ZK_Bytes_readU32LE(bytes, size, 24, &out->layout502) ||
        !ZK_Bytes_readU32LE(bytes, size, 28, &out->bootVersion) ||
        !ZK_Bytes_readU32LE(bytes, size, 32, &out->programVersion) ||
        !ZK_Bytes_readU32LE(bytes, size, 36, &flags) ||
        !ZK_Bytes_copyOut(bytes, size, kSectorAt, out->paramSector, ZK_INFO_PAGE_BYTES))
        return fail("the settings file is cut short");
    out->paramType = (int32_t)type;
    uint32_t record = ZK_Link_paramRecordBytes(out->paramType);
    if (record == 0)
        return fail("the settings file names no known settings form (" + std::to_string(type) +
                    ")");
    if (ZK_Bytes_u32le(out->paramSector) != ZK_Bytes_sum(out->paramSector + 4, record))
        return fail("the settings in the file do not match their own sum");
    out->hasServer = (flags & kFlagServer) ? 1 : 0;
    if (out->hasServer) {
        if (!ZK_Bytes_copyOut(bytes, size, kServerAt, &out->server, sizeof out->server))
            return fail("the settings file is cut short");
        if (out->server.magic != ZK_SETTING_MAGIC)
            return fail("the mobile-data record in the file is not valid");
    }
    return true;
}

bool ZK_SettingsFile_save(const char* path, const SettingsFile& file, std::string* why) {
    uint8_t bytes[ZK_SETTINGS_FILE_BYTES];
    ZK_SettingsFile_build(file, bytes);
    ByteStream* stream = ZK_Stream_create(path, ZK_STREAM_REPLACE);
    bool ok = stream && ZK_Stream_write(stream, sizeof bytes, bytes) == (int64_t)sizeof bytes &&
              ZK_Stream_commit(stream);
    int error = errno;
    ZK_Stream_release(stream);
    if (!ok && why)
        *why = std::string(path) + ": " + std::strerror(error ? error : EIO);
    return ok;
}

bool ZK_SettingsFile_load(const char* path, SettingsFile* out, std::string* why) {
    ByteStream* stream = ZK_Stream_create(path, ZK_STREAM_READ);
    if (!stream) {
        if (why)
            *why = std::string(path) + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    // One byte more than a file can have tells a longer file from a whole one.
    uint8_t bytes[ZK_SETTINGS_FILE_BYTES + 1];
    size_t have = 0;
    for (;;) {
        int64_t n = ZK_Stream_read(stream, sizeof bytes - have, bytes + have);
        if (n <= 0)
            break;
        have += (size_t)n;
        if (have == sizeof bytes)
            break;
    }
    ZK_Stream_release(stream);
    std::string reason;
    if (ZK_SettingsFile_parse(bytes, have, out, &reason))
        return true;
    if (why)
        *why = std::string(path) + ": " + reason;
    return false;
}
