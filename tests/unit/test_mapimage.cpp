// The province map decoder: real PNG files written by libpng, the shipped
// map, and damaged or hostile ones.
#include "appcore/mapimage.h"

#include "support/mem.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace {

// Encodes `rgba` (width * height * 4 bytes) as a PNG of `format`.
std::vector<uint8_t> encode(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                            uint32_t format = PNG_FORMAT_RGBA) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr));
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(MapImage, RoundTripOfWrittenPictures) {
    std::vector<uint8_t> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = (uint8_t)(i * 7 + 3);
    MapImage m;
    std::vector<uint8_t> png = encode(5, 3, rgba);
    ASSERT_EQ(ZK_Map_decode(png.data(), png.size(), &m), 1);
    EXPECT_EQ(m.width, 5u);
    EXPECT_EQ(m.height, 3u);
    EXPECT_EQ(std::vector<uint8_t>(m.rgba, m.rgba + rgba.size()), rgba);
    ZK_Map_free(&m);
    EXPECT_EQ(m.rgba, nullptr);

    // RGB without alpha comes back opaque.
    std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60};
    png = encode(2, 1, rgb, PNG_FORMAT_RGB);
    ASSERT_EQ(ZK_Map_decode(png.data(), png.size(), &m), 1);
    EXPECT_EQ(std::vector<uint8_t>(m.rgba, m.rgba + 8),
              (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
    ZK_Map_free(&m);
}

TEST(MapImage, TheShippedMap) {
    std::vector<uint8_t> png = testutil::readFile(KORVANA_SOURCE_DIR "/resources/province-map.png");
    ASSERT_FALSE(png.empty());
    const int32_t live = ZK_Mem_liveBlocks();
    MapImage m;
    ASSERT_EQ(ZK_Map_decode(png.data(), png.size(), &m), 1);
    EXPECT_EQ(m.width, 717u);
    EXPECT_EQ(m.height, 593u);
    ZK_Map_free(&m);
    EXPECT_EQ(ZK_Mem_liveBlocks(), live);
}

TEST(MapImage, DamagedAndHostileFilesAreRefused) {
    std::vector<uint8_t> rgba(64 * 64 * 4, 0x80);
    std::vector<uint8_t> good = encode(64, 64, rgba);
    std::vector<uint8_t> tooWide =
        encode(ZK_MAP_MAX_SIDE + 1, 1, std::vector<uint8_t>((ZK_MAP_MAX_SIDE + 1) * 4, 1));
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0xFF; // inside the compressed pixels
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"not a PNG", std::vector<uint8_t>(100, 'x')},
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"cut in the pixels", std::vector<uint8_t>(good.begin(), good.end() - 30)},
        {"damaged pixels", flipped},
        {"wider than allowed", tooWide},
    };
    const int32_t live = ZK_Mem_liveBlocks();
    for (const Case& c : cases) {
        MapImage m;
        std::memset(&m, 0xAB, sizeof m);
        EXPECT_EQ(ZK_Map_decode(c.bytes.data(), c.bytes.size(), &m), 0) << c.what;
        EXPECT_EQ(m.rgba, nullptr) << c.what;
        EXPECT_EQ(m.width, 0u) << c.what;
    }
    EXPECT_EQ(ZK_Mem_liveBlocks(), live);
}

} // namespace
