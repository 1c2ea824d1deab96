// libFuzzer target for the backup file: any bytes parsed as a header and as
// a whole file, and the same bytes with the header's CRC and the image's
// SHA-256 made right, so that the fields and the length checks behind them
// are reached too. A header that parses must build back to the same header.
//
// Seeds: tests/fuzz/corpus/backup (a 4 KiB flash, and its header alone).
// Run with a scratch corpus first so that new inputs do not land in the
// repository:
//   build-fuzz/tests/fuzz_backup -max_total_time=600 /tmp/backup-corpus
#include "appcore/backup.h"
#include "appcore/digest.h"
#include "support/log.h"
#include "support/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Parses the header and checks the round trip; true when it parsed.
bool headerRoundTrip(const std::vector<uint8_t>& bytes, BackupHeader* header) {
    std::string why;
    if (!ZK_Backup_parseHeader(bytes.data(), bytes.size(), header, &why)) {
        if (why.empty())
            std::abort(); // a refusal always says why
        return false;
    }
    uint8_t built[ZK_BACKUP_HEADER_BYTES];
    ZK_Backup_buildHeader(*header, built);
    BackupHeader again;
    if (!ZK_Backup_parseHeader(built, sizeof built, &again, &why) ||
        std::memcmp(&again, header, sizeof again) != 0)
        std::abort();
    return true;
}

void parseWhole(const std::vector<uint8_t>& bytes, bool mustPass) {
    BackupHeader header;
    std::string why;
    bool ok = ZK_Backup_parse(bytes.data(), bytes.size(), &header, &why);
    if ((!ok && why.empty()) || (mustPass && !ok))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (ZK_Log_setSink(nullptr, nullptr), true);
    (void)quiet;
    // Exact-size copies, so that a read one past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    BackupHeader header;
    headerRoundTrip(bytes, &header);
    parseWhole(bytes, false);
    if (size < ZK_BACKUP_HEADER_BYTES)
        return 0;
    const size_t crcAt = ZK_BACKUP_HEADER_BYTES - 4;
    ZK_Bytes_putU32le(bytes.data() + crcAt, (uint32_t)crc32(0L, bytes.data(), (uInt)crcAt));
    if (!headerRoundTrip(bytes, &header))
        return 0;
    parseWhole(bytes, false);
    // With the image's digest made right, a file of the header's length is whole.
    if (size - ZK_BACKUP_HEADER_BYTES == header.flashSize &&
        ZK_Digest_sha256(bytes.data() + ZK_BACKUP_HEADER_BYTES, header.flashSize,
                         bytes.data() + 48)) {
        ZK_Bytes_putU32le(bytes.data() + crcAt, (uint32_t)crc32(0L, bytes.data(), (uInt)crcAt));
        parseWhole(bytes, true);
    }
    return 0;
}
