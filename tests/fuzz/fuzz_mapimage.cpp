// libFuzzer target: the province map decoder over arbitrary bytes.
#include "appcore/mapimage.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    MapImage image;
    if (ZK_Map_decode(copy.data(), copy.size(), &image)) {
        volatile uint8_t last = image.rgba[(size_t)image.width * image.height * 4 - 1];
        (void)last;
        ZK_Map_free(&image);
    }
    return 0;
}
