#include "appcore/mapimage.h"

#include "support/mem.h"

#include <png.h>

#include <cstring>

int ZK_Map_decode(const uint8_t* data, size_t size, MapImage* out) {
    if (!out)
        return 0;
    std::memset(out, 0, sizeof *out);
    if (!data || size == 0)
        return 0;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // libpng reads only the `size` bytes given and reports a short file as an error.
    if (!png_image_begin_read_from_memory(&image, data, size))
        return 0;
    if (image.width == 0 || image.height == 0 || image.width > ZK_MAP_MAX_SIDE ||
        image.height > ZK_MAP_MAX_SIDE) {
        png_image_free(&image);
        return 0;
    }
    image.format = PNG_FORMAT_RGBA;
    const size_t bytes = PNG_IMAGE_SIZE(image);
    auto* pixels = static_cast<uint8_t*>(ZK_Mem_alloc(bytes));
    if (!pixels) {
        png_image_free(&image);
        return 0;
    }
    if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr)) {
        png_image_free(&image);
        ZK_Mem_free(pixels);
        return 0;
    }
    out->width = image.width;
    out->height = image.height;
    out->rgba = pixels;
    return 1;
}

void ZK_Map_free(MapImage* image) {
    if (!image)
        return;
    ZK_Mem_free(image->rgba);
    std::memset(image, 0, sizeof *image);
}
