#include "testpackages.h"

#include "package/builder.h"
#include "package/province.h"

#include <cstring>

namespace testutil {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    ZK_Builder_fillPattern(v.data(), n, seed);
    return v;
}

std::string provincePackage(const std::string& path, const std::vector<uint32_t>& counts) {
    PackageBuilder b;
    ZK_Builder_init(&b, ZK_TRAILER_520);
    ZK_Builder_setTitle(&b, "TAVO province test");
    const std::vector<uint8_t> boot = pattern(0x1000, 1), voice3 = pattern(0x4000, 2),
                               gps3 = pattern(0x7F0000, 3), image = pattern(0x2000, 4);
    b.regions[ZK_SLOT_BOOT] = {boot.data(), (uint32_t)boot.size(), 1, 0, 0};
    b.regions[ZK_SLOT_VOICE3] = {voice3.data(), (uint32_t)voice3.size(), 0, 1, 1700000000};
    b.regions[ZK_SLOT_GPS3] = {gps3.data(), (uint32_t)gps3.size(), 0, 1, 1700000000};
    BuildProgram program{};
    std::memcpy(program.entry.board, "GHW7", 4);
    program.entry.layout502 = 1;
    program.entry.useVoice3 = 1;
    program.entry.useGps3 = 1;
    program.image = image.data();
    program.imageSize = (uint32_t)image.size();
    program.scramble = 1;
    b.programs = {1, 1, &program};
    std::vector<std::vector<uint8_t>> records;
    records.reserve(ZK_PROVINCE_COUNT);
    std::vector<BuildProvince> provinces;
    for (int i = 0; i < ZK_PROVINCE_COUNT && i < (int)counts.size(); ++i) {
        if (counts[(size_t)i] == 0)
            continue;
        records.push_back(pattern(16 * (size_t)counts[(size_t)i], 100 + (uint32_t)i));
        BuildProvince p{};
        std::memcpy(p.name, ProvinceTable[i], sizeof ProvinceTable[i]);
        p.recordCount = counts[(size_t)i];
        p.records = records.back().data();
        provinces.push_back(p);
    }
    b.province = {1, 1700000000, 0x5A5A0001, 16, (uint32_t)provinces.size(), provinces.data()};
    return ZK_Builder_write(&b, path.c_str(), nullptr) == 1 ? path : std::string();
}

std::string provincePackage(const std::string& path) {
    std::vector<uint32_t> counts(ZK_PROVINCE_COUNT);
    for (int i = 0; i < ZK_PROVINCE_COUNT; ++i)
        counts[(size_t)i] = 200 + 10 * (uint32_t)i;
    return provincePackage(path, counts);
}

} // namespace testutil
