// The province map behind the province dialog: a PNG decoded with libpng
// into plain RGBA pixels that the dialog draws stretched.
//
// Qt-free, so that the decoder is tested and fuzzed without a window.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest picture accepted, per side: far above the map's, small enough that
// a hostile header cannot make the tool allocate gigabytes.
inline constexpr uint32_t ZK_MAP_MAX_SIDE = 4096;

struct MapImage {
    uint32_t width;
    uint32_t height;
    uint8_t* rgba; // width * height * 4 bytes, rows top to bottom; owned, ZK_Mem_alloc
};

// Decodes the PNG held in `data` (`size` bytes; nothing outside them is read)
// into `out` as 8-bit RGBA. Returns 1, or 0 with `out` zeroed for no data, a
// file that is not a PNG, a damaged one, or one larger than ZK_MAP_MAX_SIDE.
// Release with ZK_Map_free.
[[nodiscard]] int ZK_Map_decode(const uint8_t* data, size_t size, MapImage* out);
// Frees the pixels and zeroes the record; safe on a zeroed record.
void ZK_Map_free(MapImage* image);
