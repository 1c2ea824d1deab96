#include "appcore/backup.h"

#include "appcore/verify.h"
#include "device/cmd.h"
#include "support/clock.h"
#include "support/identity.h"
#include "support/mem.h"
#include "support/stream.h"
#include "support/text.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <zlib.h>

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'V', 'B', 'K', 'U', 'P'};
constexpr size_t kBoardAt = 16, kBootAt = 20, kFlashAt = 24, kLayoutAt = 28, kProgramAt = 32,
                 kToolAt = 36, kTimeAt = 40, kDigestAt = 48, kClientAt = 80,
                 kReservedAt = kClientAt + ZK_INFO_PAGE_BYTES, kCrcAt = ZK_BACKUP_HEADER_BYTES - 4;
static_assert(kReservedAt == 336 && kCrcAt == 508);

uint32_t headerCrc(const uint8_t* header) {
    return (uint32_t)crc32(0L, header, (uInt)kCrcAt);
}

bool fail(std::string* why, const std::string& text) {
    if (why)
        *why = text;
    return false;
}

// The image after a parsed header: the right length and the right digest.
bool imageMatches(const BackupHeader& header, const uint8_t* image, uint64_t length,
                  std::string* why) {
    if (length != header.flashSize)
        return fail(why, "the backup file is cut short or has bytes added (its image is " +
                             std::to_string(length) + " bytes, its header says " +
                             std::to_string(header.flashSize) + ")");
    uint8_t digest[ZK_SHA256_BYTES];
    if (!ZK_Digest_sha256(image, (size_t)length, digest))
        return fail(why, "the image's digest cannot be computed");
    if (std::memcmp(digest, header.sha256, sizeof digest) != 0)
        return fail(why, "the backup is damaged (its image does not match its SHA-256)");
    return true;
}

} // namespace

void ZK_Backup_buildHeader(const BackupHeader& h, uint8_t out[ZK_BACKUP_HEADER_BYTES]) {
    std::memset(out, 0, ZK_BACKUP_HEADER_BYTES);
    std::memcpy(out, kMagic, sizeof kMagic);
    ZK_Bytes_putU32le(out + 8, ZK_BACKUP_VERSION);
    ZK_Bytes_putU32le(out + 12, (uint32_t)ZK_BACKUP_HEADER_BYTES);
    std::memcpy(out + kBoardAt, h.board, 4);
    ZK_Bytes_putU32le(out + kBootAt, h.bootVersion);
    ZK_Bytes_putU32le(out + kFlashAt, h.flashSize);
    ZK_Bytes_putU32le(out + kLayoutAt, h.layout502);
    ZK_Bytes_putU32le(out + kProgramAt, h.programVersion);
    ZK_Bytes_putU32le(out + kToolAt, h.toolVersion);
    uint64_t time = (uint64_t)h.time;
    ZK_Bytes_putU32le(out + kTimeAt, (uint32_t)time);
    ZK_Bytes_putU32le(out + kTimeAt + 4, (uint32_t)(time >> 32));
    std::memcpy(out + kDigestAt, h.sha256, ZK_SHA256_BYTES);
    std::memcpy(out + kClientAt, h.clientBlock, ZK_INFO_PAGE_BYTES);
    ZK_Bytes_putU32le(out + kCrcAt, headerCrc(out));
}

bool ZK_Backup_parseHeader(const uint8_t* bytes, size_t size, BackupHeader* out, std::string* why) {
    if (!bytes || !out)
        return fail(why, "nothing to read");
    std::memset(out, 0, sizeof *out);
    if (size < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0)
        return fail(why, "not a backup file");
    uint32_t version = 0, length = 0, crc = 0;
    if (!ZK_Bytes_readU32LE(bytes, size, 8, &version))
        return fail(why, "the backup file is cut short");
    if (version != ZK_BACKUP_VERSION)
        return fail(why, "a backup file of version " + std::to_string(version) +
                             ", which this tool does not know");
    if (!ZK_Bytes_readU32LE(bytes, size, 12, &length) ||
        !ZK_Bytes_readU32LE(bytes, size, kCrcAt, &crc))
        return fail(why, "the backup file is cut short");
    if (length != ZK_BACKUP_HEADER_BYTES)
        return fail(why, "the backup file's header is not of this version's length");
    if (crc != headerCrc(bytes))
        return fail(why, "the backup file's header is damaged (its check sum does not match)");
    uint32_t timeLow = 0, timeHigh = 0;
    if (!ZK_Bytes_copyOut(bytes, size, kBoardAt, out->board, 4) ||
        !ZK_Bytes_readU32LE(bytes, size, kBootAt, &out->bootVersion) ||
        !ZK_Bytes_readU32LE(bytes, size, kFlashAt, &out->flashSize) ||
        !ZK_Bytes_readU32LE(bytes, size, kLayoutAt, &out->layout502) ||
        !ZK_Bytes_readU32LE(bytes, size, kProgramAt, &out->programVersion) ||
        !ZK_Bytes_readU32LE(bytes, size, kToolAt, &out->toolVersion) ||
        !ZK_Bytes_readU32LE(bytes, size, kTimeAt, &timeLow) ||
        !ZK_Bytes_readU32LE(bytes, size, kTimeAt + 4, &timeHigh) ||
        !ZK_Bytes_copyOut(bytes, size, kDigestAt, out->sha256, ZK_SHA256_BYTES) ||
        !ZK_Bytes_copyOut(bytes, size, kClientAt, out->clientBlock, ZK_INFO_PAGE_BYTES))
        return fail(why, "the backup file is cut short");
    out->time = (int64_t)(((uint64_t)timeHigh << 32) | timeLow);
    if (out->flashSize == 0 || out->flashSize % ZK_FLASH_SECTOR != 0 ||
        out->flashSize > ZK_BACKUP_MAX_FLASH)
        return fail(why, "the backup file names a flash size no device has (" +
                             std::to_string(out->flashSize) + " bytes)");
    if (out->layout502 > 1)
        return fail(why, "the backup file names an unknown layout (" +
                             std::to_string(out->layout502) + ")");
    return true;
}

bool ZK_Backup_parse(const uint8_t* bytes, size_t size, BackupHeader* out, std::string* why) {
    if (!ZK_Backup_parseHeader(bytes, size, out, why))
        return false;
    if (size < ZK_BACKUP_HEADER_BYTES)
        return fail(why, "the backup file is cut short");
    return imageMatches(*out, bytes + ZK_BACKUP_HEADER_BYTES, size - ZK_BACKUP_HEADER_BYTES, why);
}

bool ZK_Backup_load(const std::string& path, BackupImage* out, std::string* why) {
    auto failPath = [&](const std::string& text) { return fail(why, path + ": " + text); };
    out->image.clear();
    errno = 0;
    ByteStream* stream = ZK_Stream_create(path.c_str(), ZK_STREAM_READ);
    if (!stream)
        return failPath(std::strerror(errno ? errno : EIO));
    // Reads exactly `count` bytes, or fails.
    auto readAll = [stream](uint8_t* to, uint64_t count) {
        while (count) {
            size_t piece = count > (1u << 20) ? (1u << 20) : (size_t)count;
            int64_t n = ZK_Stream_read(stream, piece, to);
            if (n <= 0)
                return false;
            to += n;
            count -= (uint64_t)n;
        }
        return true;
    };
    int64_t fileSize = ZK_Stream_size(stream);
    uint8_t header[ZK_BACKUP_HEADER_BYTES] = {};
    size_t headerBytes = fileSize >= (int64_t)sizeof header ? sizeof header
                         : fileSize > 0                     ? (size_t)fileSize
                                                            : 0;
    std::string reason;
    bool ok = readAll(header, headerBytes) &&
              ZK_Backup_parseHeader(header, headerBytes, &out->header, &reason);
    if (ok && headerBytes < sizeof header) {
        ok = false;
        reason = "the backup file is cut short";
    }
    if (!ok) {
        ZK_Stream_release(stream);
        return failPath(reason.empty() ? "it cannot be read" : reason);
    }
    // The length comes from the file, the header only bounds it: a file with
    // bytes added or cut is refused before the image is read.
    uint64_t imageBytes = (uint64_t)fileSize - sizeof header;
    if (imageBytes != out->header.flashSize) {
        ZK_Stream_release(stream);
        return failPath("the backup file is cut short or has bytes added (its image is " +
                        std::to_string(imageBytes) + " bytes, its header says " +
                        std::to_string(out->header.flashSize) + ")");
    }
    out->image.resize(out->header.flashSize);
    ok = readAll(out->image.data(), out->image.size());
    ZK_Stream_release(stream);
    if (!ok) {
        out->image.clear();
        return failPath("it cannot be read whole");
    }
    if (!imageMatches(out->header, out->image.data(), out->image.size(), &reason)) {
        out->image.clear();
        return failPath(reason);
    }
    return true;
}

bool ZK_Backup_save(const std::string& path, const BackupHeader& header, const uint8_t* image,
                    std::string* why) {
    uint8_t bytes[ZK_BACKUP_HEADER_BYTES];
    ZK_Backup_buildHeader(header, bytes);
    errno = 0;
    ByteStream* stream = ZK_Stream_create(path.c_str(), ZK_STREAM_REPLACE);
    bool ok = stream && ZK_Stream_write(stream, sizeof bytes, bytes) == (int64_t)sizeof bytes;
    for (uint32_t done = 0; ok && done < header.flashSize;) {
        uint32_t piece =
            header.flashSize - done > (1u << 20) ? (1u << 20) : header.flashSize - done;
        ok = ZK_Stream_write(stream, piece, image + done) == (int64_t)piece;
        done += piece;
    }
    ok = ok && ZK_Stream_commit(stream);
    int error = errno;
    ZK_Stream_release(stream);
    if (!ok)
        return fail(why, path + ": " + std::strerror(error ? error : EIO));
    return true;
}

BackupHeader ZK_Backup_headerOf(const DeviceLink* link, int64_t time) {
    BackupHeader h;
    std::memset(&h, 0, sizeof h);
    h.time = time;
    h.toolVersion = (uint32_t)TOOL_VERSION;
    if (!link)
        return h;
    const DeviceInfo& info = link->info;
    std::memcpy(h.board, info.mainSetting.board, 4);
    h.bootVersion = info.bootVersion;
    h.flashSize = info.flashSize;
    h.layout502 = info.layout502 ? 1 : 0;
    h.programVersion = info.mainSetting.programVersion;
    std::memcpy(h.clientBlock, info.clientBlock, sizeof h.clientBlock);
    return h;
}

int ZK_Backup_readFlash(DeviceLink* link, std::vector<uint8_t>* image, BackupHeader* header,
                        std::string* cause) {
    std::string ignored;
    std::string& why = cause ? *cause : ignored;
    why.clear();
    image->clear();
    if (!ZK_Link_isAttached(link)) {
        why = "no device is attached";
        return ZK_BACKUP_NO_DEVICE;
    }
    // Size, board and layout come from the information read: a read that lost
    // a reply would date and size the backup from defaults.
    if (!ZK_Link_infoComplete(link)) {
        char text[160];
        ZK_Link_infoFailureText(link, text, sizeof text);
        why = std::string("the device did not answer: ") + text;
        return ZK_BACKUP_INCOMPLETE;
    }
    uint32_t size = link->info.flashSize;
    if (size == 0 || size % ZK_FLASH_SECTOR != 0 || size > ZK_BACKUP_MAX_FLASH) {
        why = "the device reports a flash size no device has (" + std::to_string(size) + " bytes)";
        return ZK_BACKUP_READ_FAILED;
    }
    *header = ZK_Backup_headerOf(link, (int64_t)std::time(nullptr));
    try {
        image->resize(size);
    } catch (const std::bad_alloc&) {
        why = "no memory for an image of " + std::to_string(size) + " bytes";
        return ZK_BACKUP_NO_MEMORY;
    }
    link->progress.mode = ZK_PROGRESS_MULTI;
    link->stepText[0] = '\0';
    ZK_Progress_start(link, size);
    // Mode 0: the flash as it is, as the information read reads it.
    if (ZK_Verify_read(link, "flash", 0, image->data(), size, 0, &why) != ZK_CMD_OK) {
        image->clear();
        return ZK_BACKUP_READ_FAILED;
    }
    ZK_Progress_finish(link);
    if (!ZK_Digest_sha256(image->data(), image->size(), header->sha256)) {
        image->clear();
        why = "the image's digest cannot be computed";
        return ZK_BACKUP_NO_MEMORY;
    }
    return ZK_BACKUP_OK;
}

int ZK_Backup_take(DeviceLink* link, const std::string& path, BackupOutcome* out) {
    *out = BackupOutcome{};
    const uint32_t start = ZK_Clock_tickMs();
    struct Timed {
        BackupOutcome* out;
        uint32_t start;
        ~Timed() { out->durationMs = ZK_Clock_tickMs() - start; }
    } timed{out, start};
    std::vector<uint8_t> image;
    BackupHeader header;
    std::memset(&header, 0, sizeof header);
    out->result = ZK_Backup_readFlash(link, &image, &header, &out->cause);
    if (out->result != ZK_BACKUP_OK)
        return out->result;
    if (!ZK_Backup_save(path, header, image.data(), &out->cause))
        return out->result = ZK_BACKUP_WRITE_FAILED;
    out->header = header;
    return out->result;
}

uint64_t ZK_Backup_expectedMs(uint32_t flashSize, double msPerReport) {
    return ZK_Verify_expectedMs(flashSize, 1, msPerReport);
}

std::string ZK_Backup_boardText(const char board[4]) {
    std::string text = ZK_Text_display(board, 4);
    return text.empty() ? "(none)" : text;
}
