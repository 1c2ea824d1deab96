// libFuzzer target for the settings file: any bytes parsed, and the same
// bytes with their check sum made right, so that the fields behind it are
// reached too. A file that parses must build back to the same bytes.
//
// Seeds: files made by `korvana-cli --simulate settings save` (CI makes them).
// Run with a scratch corpus first so that new inputs do not land in the
// repository:
//   build-fuzz/tests/fuzz_settingsfile -max_total_time=600 /tmp/settings-corpus
#include "appcore/settingsfile.h"
#include "support/log.h"
#include "support/mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

void parseAndRebuild(const std::vector<uint8_t>& bytes) {
    SettingsFile file;
    std::string why;
    if (!ZK_SettingsFile_parse(bytes.data(), bytes.size(), &file, &why)) {
        if (why.empty())
            std::abort(); // a refusal always says why
        return;
    }
    uint8_t built[ZK_SETTINGS_FILE_BYTES];
    ZK_SettingsFile_build(file, built);
    SettingsFile again;
    if (!ZK_SettingsFile_parse(built, sizeof built, &again, &why) ||
        std::memcmp(&again, &file, sizeof file) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (ZK_Log_setSink(nullptr, nullptr), true);
    (void)quiet;
    // Exact-size copies, so that a read one past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    parseAndRebuild(bytes);
    if (size == ZK_SETTINGS_FILE_BYTES) {
        const size_t crcAt = ZK_SETTINGS_FILE_BYTES - 4;
        ZK_Bytes_putU32le(bytes.data() + crcAt, (uint32_t)crc32(0L, bytes.data(), (uInt)crcAt));
        parseAndRebuild(bytes);
    }
    return 0;
}
