// JPEG files of a figure's pixels, through libjpeg: the premultiplied
// pixels made straight RGB, compressed at quality 95 with the figure's dpi
// as the file's density.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>
#include <jpeglib.h>

#include "zem/base/errors.hpp"
#include "zem/plot/image_encoders_internal.hpp"

namespace zem::plot::detail {
namespace {

// Straight RGB(A) rows from Cairo's premultiplied ARGB32 pixels.
std::vector<unsigned char> unpremultiply(cairo_surface_t* s, bool alpha) {
    // Drawing still pending on the surface has to reach its memory before the pixels are read.
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int ch = alpha ? 4 : 3;
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * ch);
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        // The output rows are packed at w * ch bytes, while Cairo's rows are `stride` bytes apart,
        // so the two offsets are computed separately.
        unsigned char* o = out.data() + static_cast<std::size_t>(y) * w * ch;
        for (int x = 0; x < w; ++x) {
            straight_pixel(row[x], o, alpha);
            o += ch;
        }
    }
    return out;
}

// libjpeg requires error_exit not to return to it. Throwing here takes the place of the default
// handler, which ends the process, and leads to the catch block in encode_jpeg.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    throw RuntimeError(fmt::format("JPEG: {}", msg));
}

}  // namespace

std::string encode_jpeg(cairo_surface_t* s, double dpi) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    std::vector<unsigned char> pixels = unpremultiply(s, false);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = jpeg_fail;
    // A null buffer and a size of 0 make jpeg_mem_dest allocate the memory itself, with malloc;
    // the caller has to free it.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::string out;
    jpeg_create_compress(&cinfo);
    try {
        jpeg_mem_dest(&cinfo, &buf, &size);
        cinfo.image_width = static_cast<JDIMENSION>(w);
        cinfo.image_height = static_cast<JDIMENSION>(h);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so that is set first. Quality and density come
        // afterwards because this call would overwrite them.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 95, TRUE);
        // Unit 1 means dots per inch. The density fields are 16-bit integers, so a dpi of 99.6 is
        // stored as 100.
        cinfo.density_unit = 1;
        cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(std::lround(dpi));
        jpeg_start_compress(&cinfo, TRUE);
        // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * w * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        // `buf` and `size` describe the complete file only after jpeg_finish_compress has flushed
        // the last bytes.
        out.assign(reinterpret_cast<const char*>(buf), size);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        free(buf);
        throw;
    }
    // Destroying the compressor does not release the memory destination's buffer, hence the
    // separate free.
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return out;
}

}  // namespace zem::plot::detail
