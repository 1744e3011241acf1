/*
 * Builds small image files in memory for tests and decodes the JPEGs that come back. The pixel
 * makers return tightly packed RGB rows, which the encoders turn into complete files held as bytes
 * in a std::string. Other helpers edit the bytes of a finished JPEG, or write PNG chunks by hand,
 * so that a header can say something the data does not bear out. Decoding goes the other way and
 * gives RGB pixels a test can probe by position. An encoder that fails throws std::runtime_error,
 * and no state is kept between calls.
 */
#pragma once
// Images made for the thumbnail tests with the same libraries the extension decodes with: JPEGs
// (optionally with an EXIF orientation), PNGs of every colour type, and headers that lie.
#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestImages {

// RGB pixels: red rises left to right, green top to bottom, blue is fixed.
inline std::vector<unsigned char> gradient(int width, int height, unsigned char blue = 64) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &rgb[(std::size_t(y) * width + x) * 3];
            // Dividing by width - 1 makes the last column reach exactly 255; a width of 1 would
            // divide by zero, so it gets 0. At width 600, x = 300 gives 300 * 255 / 599 = 127.
            p[0] = static_cast<unsigned char>(width > 1 ? x * 255 / (width - 1) : 0);
            p[1] = static_cast<unsigned char>(height > 1 ? y * 255 / (height - 1) : 0);
            p[2] = blue;
        }
    return rgb;
}

// One colour per quadrant: red top left, green top right, blue bottom left, white bottom right.
inline std::vector<unsigned char> quadrants(int width, int height) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = &rgb[(std::size_t(y) * width + x) * 3];
            // Integer halves put the middle of an odd size on the right and at the bottom: with
            // width 5, columns 0 and 1 are left, 2 to 4 right.
            bool right = x >= width / 2, bottom = y >= height / 2;
            unsigned char c[3] = {0, 0, 0};
            if (!right && !bottom) c[0] = 255;
            if (right && !bottom) c[1] = 255;
            if (!right && bottom) c[2] = 255;
            if (right && bottom) c[0] = c[1] = c[2] = 255;
            std::memcpy(p, c, 3);
        }
    return rgb;
}

// `rgb` must hold width * height * 3 bytes: the pitch of 0 means packed rows. TurboJPEG allocates
// the output itself because `out` starts as null, so the bytes are copied and the buffer goes back
// through tjFree. 4:4:4 sampling keeps colour at full resolution, which the hard edges of the
// quadrants need.
inline std::string jpeg(int width, int height, const std::vector<unsigned char>& rgb, int quality = 90) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long length = 0;
    if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &length, TJSAMP_444, quality, 0) != 0)
        throw std::runtime_error("cannot make a JPEG");
    std::string bytes(reinterpret_cast<char*>(out), length);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

inline std::string jpeg(int width, int height) { return jpeg(width, height, gradient(width, height)); }

// The JPEG with an EXIF segment carrying the orientation, right after the start marker.
inline std::string withOrientation(const std::string& jpegBytes, int orientation) {
    ExifData* exif = exif_data_new();
    exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
    ExifEntry* entry = exif_entry_new();
    exif_content_add_entry(exif->ifd[EXIF_IFD_0], entry);
    // The entry must already sit in an IFD: libexif fills in the tag's format and allocates `data`
    // only for an entry that has a parent.
    exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
    // The byte order has to match the one set on the whole block; otherwise a reader would take 6
    // as 0x0600, which is 1536.
    exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
    // Drops only the local reference. The IFD holds its own, so the entry lives until
    // exif_data_unref.
    exif_entry_unref(entry);
    unsigned char* data = nullptr;
    unsigned int size = 0;
    exif_data_save_data(exif, &data, &size);
    exif_data_unref(exif);
    std::string segment = "\xFF\xE1";
    // The segment length is big-endian and counts its own two bytes but not the marker, hence size
    // + 2: 38 bytes of data give 40, written as 00 28.
    segment += static_cast<char>(((size + 2) >> 8) & 0xFF);
    segment += static_cast<char>((size + 2) & 0xFF);
    segment.append(reinterpret_cast<char*>(data), size);
    free(data);
    return jpegBytes.substr(0, 2) + segment + jpegBytes.substr(2);
}

// A JPEG whose frame header claims another size than its data has.
inline std::string jpegClaiming(int width, int height) {
    std::string bytes = jpeg(16, 16);
    // Looks for FF C0, the baseline frame header. Two length bytes and one precision byte follow
    // the marker, so the height starts at i + 5 and the width at i + 7, both big-endian: 20000 is
    // written 4E 20. The compressed data stays that of 16 × 16.
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC0) {
            bytes[i + 5] = static_cast<char>(height >> 8);
            bytes[i + 6] = static_cast<char>(height & 0xFF);
            bytes[i + 7] = static_cast<char>(width >> 8);
            bytes[i + 8] = static_cast<char>(width & 0xFF);
            return bytes;
        }
    }
    throw std::runtime_error("no frame header");
}

// format: PNG_FORMAT_RGB, PNG_FORMAT_RGBA, PNG_FORMAT_GRAY…; `pixels` in that format.
inline std::string png(int width, int height, png_uint_32 format, const std::vector<unsigned char>& pixels,
                       bool sixteenBit = false) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format | (sixteenBit ? PNG_FORMAT_FLAG_LINEAR : 0);
    std::vector<png_uint_16> wide;
    const void* source = pixels.data();
    if (sixteenBit) {
        wide.resize(pixels.size());
        // 257 spreads 8 bits over 16 without a gap at either end: 0 stays 0 and 255 becomes 65535.
        for (std::size_t i = 0; i < pixels.size(); ++i) wide[i] = static_cast<png_uint_16>(pixels[i] * 257);
        source = wide.data();
    }
    png_alloc_size_t size = 0;
    // With no memory given, this call only works out the size; the second one writes. A row stride
    // of 0 means packed rows.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, source, 0, nullptr)) throw std::runtime_error(image.message);
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, source, 0, nullptr)) throw std::runtime_error(image.message);
    bytes.resize(size);
    return bytes;
}

namespace detail {
inline void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
// Must exist though it does nothing: given null, libpng would use its own flush, which takes the
// io pointer for a FILE.
inline void flush(png_structp) {}
// Only trivial locals: a libpng error leaves by longjmp.
inline bool writeInterlaced(std::string* out, int width, int height, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error lands here a second time with a nonzero value; both structs are freed and
    // interlacedPNG turns the false into an exception.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Makes all seven Adam7 passes itself and reads the rows again in each, so they must stay
    // valid until it returns.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace detail

inline std::string interlacedPNG(int width, int height, std::vector<unsigned char> rgb) {
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y) rows[y] = rgb.data() + std::size_t(y) * width * 3;
    std::string out;
    if (!detail::writeInterlaced(&out, width, height, rows.data())) throw std::runtime_error("cannot make a PNG");
    return out;
}

// A PNG of nothing but its signature, a header claiming this size and the end: a decoder that
// believed it would allocate for the claimed size.
inline std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    auto chunk = [](const char* type, const std::string& data) {
        std::string out;
        auto be32 = [&](std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
        };
        be32(static_cast<std::uint32_t>(data.size()));
        // The CRC covers the type and the data but not the length, so those two are joined first.
        std::string body = std::string(type, 4) + data;
        out += body;
        be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
        return out;
    };
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// The decoded pixels of a JPEG (for checking what a thumbnail shows).
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    // No bounds check: x and y must lie inside the picture. With width 300, (2, 1) starts at byte
    // (300 + 2) * 3 = 906.
    const unsigned char* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

inline Decoded decode(const std::string& jpegBytes) {
    tjhandle handle = tjInitDecompress();
    Decoded d;
    int subsampling = 0, colorspace = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpegBytes.data());
    if (tjDecompressHeader3(handle, bytes, jpegBytes.size(), &d.width, &d.height, &subsampling, &colorspace) != 0)
        throw std::runtime_error("not a JPEG");
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    tjDecompress2(handle, bytes, jpegBytes.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
    tjDestroy(handle);
    return d;
}

}  // namespace TestImages
