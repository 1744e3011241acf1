/*
 * Turns the bytes of a JPEG or PNG into a JPEG whose longer edge is at most the given limit. The
 * leading bytes choose the decoder, and both decoders check the header's dimensions before
 * allocating pixels. JPEG data is first decoded whole at a reduced scale and then averaged down,
 * while the rows of a PNG that is not interlaced go into the same AreaScaler as libpng delivers
 * them, with transparency laid on white. The scaled picture is then turned upright and encoded.
 * Input of another format, or that a codec refuses, gives an empty result.
 */
#include "FileProvider/ThumbnailImage.h"

#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

namespace ThumbnailImage {

namespace {

// ---- Pictures in memory ----

struct Image {
    Size size;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, rows without padding
};

// Reduces an image by area averaging: every output pixel is the mean of the input area it covers,
// partial pixels weighted by their share. Fed one input row at a time, so a large image never has to
// be held whole.
class AreaScaler {
public:
    AreaScaler(Size in, Size out) : in_(in), out_(out), row_(std::size_t(out.width) * 3), sum_(row_.size()) {
        pixels_.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
        // Input pixel i spans [i * outW, (i + 1) * outW), output pixel x spans [x * inW, (x + 1) * inW).
        const std::int64_t inW = in.width, outW = out.width;
        // The horizontal weights are worked out once here, so addRow only multiplies and adds.
        // Each side is measured in units of the other's width, which keeps pixel borders in whole
        // numbers. Going from 3 pixels to 2, output 0 takes input 0 by 2/3 and input 1 by 1/3, and
        // output 1 takes input 1 by 1/3 and input 2 by 2/3.
        for (std::int64_t x = 0; x < outW; ++x) {
            const std::int64_t start = x * inW, end = (x + 1) * inW;
            Tap tap{static_cast<int>(start / outW), 0, weights_.size()};
            for (std::int64_t i = start / outW; i * outW < end; ++i) {
                const std::int64_t overlap = std::min(end, (i + 1) * outW) - std::max(start, i * outW);
                weights_.push_back(static_cast<float>(overlap) / static_cast<float>(inW));
                ++tap.count;
            }
            taps_.push_back(tap);
        }
    }

    // The next input row, 3 bytes a pixel.
    void addRow(const unsigned char* rgb) {
        for (std::size_t x = 0; x < taps_.size(); ++x) {
            const Tap& tap = taps_[x];
            const unsigned char* p = rgb + std::size_t(tap.first) * 3;
            const float* w = weights_.data() + tap.weight;
            float r = 0, g = 0, b = 0;
            for (int k = 0; k < tap.count; ++k, p += 3) {
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            row_[x * 3] = r;
            row_[x * 3 + 1] = g;
            row_[x * 3 + 2] = b;
        }
        // Input row y spans [y * outH, (y + 1) * outH), output row k spans [k * inH, (k + 1) * inH).
        const std::int64_t inH = in_.height, outH = out_.height;
        std::int64_t start = y_ * outH;
        const std::int64_t end = (y_ + 1) * outH;
        // One input row may end an output row and begin the next. From 3 rows to 2, input row 1
        // spans [2, 4) and the border lies at 3: a third of its weight completes output row 0,
        // which is emitted, and a third starts row 1. The check on outputRow_ keeps surplus input
        // rows from writing past pixels_.
        while (start < end && outputRow_ < outH) {
            const std::int64_t boundary = (outputRow_ + 1) * inH;
            const std::int64_t part = std::min(end, boundary) - start;
            const float weight = static_cast<float>(part) / static_cast<float>(inH);
            for (std::size_t i = 0; i < sum_.size(); ++i) sum_[i] += weight * row_[i];
            start += part;
            if (start == boundary) emitRow();
        }
        ++y_;
    }

    // Moves the pixels out, so it can be called once, after all in.height rows were added; output
    // rows not yet emitted would still be zero.
    Image take() { return Image{out_, std::move(pixels_)}; }

private:
    struct Tap {
        int first;
        int count;
        // An index rather than a pointer, because weights_ may reallocate while the taps are being
        // built.
        std::size_t weight;
    };

    void emitRow() {
        unsigned char* out = pixels_.data() + std::size_t(outputRow_) * sum_.size();
        for (std::size_t i = 0; i < sum_.size(); ++i) {
            // Rounded only here, after both directions are summed, so rounding errors do not add
            // up from row to row. The sum is cleared at once because the same input row may go on
            // into the next output row.
            out[i] = static_cast<unsigned char>(std::clamp(std::lround(sum_[i]), 0L, 255L));
            sum_[i] = 0;
        }
        ++outputRow_;
    }

    Size in_, out_;
    std::vector<Tap> taps_;
    std::vector<float> weights_;
    std::vector<float> row_;
    std::vector<float> sum_;
    std::vector<unsigned char> pixels_;
    std::int64_t y_ = 0;
    std::int64_t outputRow_ = 0;
};

Image scaled(const Image& image, Size size) {
    if (image.size == size) return image;
    AreaScaler scaler(image.size, size);
    const std::size_t stride = std::size_t(image.size.width) * 3;
    for (int y = 0; y < image.size.height; ++y) scaler.addRow(image.rgb.data() + std::size_t(y) * stride);
    return scaler.take();
}

// ---- Orientation ----

// The EXIF orientation (1 to 8) of JPEG data; 1 when it has none.
int exifOrientation(std::string_view data) {
    // libexif takes the length as an unsigned int, which the cast below would cut short for longer
    // data.
    if (data.size() > 0xFFFFFFFFu) return 1;
    ExifData* exif = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(data.data()),
                                             static_cast<unsigned int>(data.size()));
    if (!exif) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2 && entry->data) {
        // The value is stored in the byte order the EXIF block declares. The entry belongs to
        // exif, so it has to be read before the unref.
        const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(exif);
    return orientation;
}

// The image turned as an EXIF orientation says it is to be shown.
Image upright(Image image, int orientation) {
    // Orientation 1 needs no turn, and a value outside 1 to 8 is treated the same way.
    if (orientation <= 1 || orientation > 8) return image;
    const int W = image.size.width, H = image.size.height;
    // Orientations 5 to 8 exchange rows and columns, so the output takes the source's height as
    // its width.
    const bool swaps = orientation >= 5;
    Image out{swaps ? Size{H, W} : Size{W, H}, std::vector<unsigned char>(image.rgb.size())};
    for (int oy = 0; oy < out.size.height; ++oy) {
        for (int ox = 0; ox < out.size.width; ++ox) {
            int sx = ox, sy = oy;
            // Maps each output pixel back to its source, so every output pixel is written exactly
            // once. With orientation 6 and a 4 x 3 source, the output is 3 x 4 and its top left
            // pixel comes from (0, 2), the source's bottom left: a quarter turn clockwise.
            switch (orientation) {
                case 2: sx = W - 1 - ox; break;
                case 3: sx = W - 1 - ox; sy = H - 1 - oy; break;
                case 4: sy = H - 1 - oy; break;
                case 5: sx = oy; sy = ox; break;
                case 6: sx = oy; sy = H - 1 - ox; break;
                case 7: sx = W - 1 - oy; sy = H - 1 - ox; break;
                case 8: sx = W - 1 - oy; sy = ox; break;
                default: break;
            }
            std::memcpy(&out.rgb[(std::size_t(oy) * out.size.width + ox) * 3],
                        &image.rgb[(std::size_t(sy) * W + sx) * 3], 3);
        }
    }
    return out;
}

// ---- JPEG ----

struct TurboJPEGHandle {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TJ = std::unique_ptr<void, TurboJPEGHandle>;

bool isJPEG(std::string_view data) { return data.size() >= 3 && data.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3); }

// Decodes at the smallest of TurboJPEG's scales that still covers `target`, so most of a large
// photo's pixels are never made; then averages down to the target.
std::optional<Image> decodeJPEG(std::string_view data, int maxSide) {
    TJ handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const auto length = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes, length, &width, &height, &subsampling, &colorspace) != 0) return std::nullopt;
    // Checked from the header alone, before any pixel buffer is allocated. The product is taken in
    // 64 bits because two int sides can overflow an int.
    if (width < 1 || height < 1 || std::uint64_t(width) * std::uint64_t(height) > maximumPixelCount) return std::nullopt;
    // TurboJPEG does not convert these colour spaces to the RGB asked for below.
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return std::nullopt;

    const Size target = fittedSize({width, height}, maxSide);
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    Size decoded{width, height};
    // For a 4000 x 3000 photo and a limit of 512 the target is 512 x 384. A scale of 1/8 gives 500
    // x 375, which is too small, and 1/4 gives 1000 x 750, which is taken. Enlarging factors never
    // win, since a candidate must have fewer pixels than the best so far, which starts at full
    // size.
    for (int i = 0; factors && i < count; ++i) {
        const Size candidate{TJSCALED(width, factors[i]), TJSCALED(height, factors[i])};
        if (candidate.width >= target.width && candidate.height >= target.height &&
            std::uint64_t(candidate.width) * std::uint64_t(candidate.height) <
                std::uint64_t(decoded.width) * std::uint64_t(decoded.height)) {
            decoded = candidate;
        }
    }
    Image image{decoded, {}};
    try {
        image.rgb.resize(std::size_t(decoded.width) * std::size_t(decoded.height) * 3);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // A file with more progressive scans than any encoder writes is refused rather than decoded for ever.
    if (tjDecompress2(handle.get(), bytes, length, image.rgb.data(), decoded.width, 0, decoded.height, TJPF_RGB,
                      TJFLAG_LIMITSCANS) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING) {
        // TurboJPEG reports recoverable damage as a warning and still delivers a picture, so only
        // a fatal error ends here.
        return std::nullopt;
    }
    return scaled(image, target);
}

std::optional<std::string> encodeJPEG(const Image& image) {
    TJ handle(tjInitCompress());
    if (!handle) return std::nullopt;
    // Starts as null so that TurboJPEG allocates the buffer itself; such a buffer has to be
    // released with tjFree, which also accepts null.
    unsigned char* out = nullptr;
    unsigned long length = 0;
    if (tjCompress2(handle.get(), image.rgb.data(), image.size.width, 0, image.size.height, TJPF_RGB, &out, &length,
                    TJSAMP_420, jpegQuality, 0) != 0) {
        tjFree(out);
        return std::nullopt;
    }
    std::string bytes(reinterpret_cast<const char*>(out), length);
    tjFree(out);
    return bytes;
}

// ---- PNG ----

bool isPNG(std::string_view data) { return data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8); }

// What the PNG reader feeds. Its calls never throw: libpng leaves its errors by longjmp, which must
// not cross a frame that C++ would unwind.
class PngSink {
public:
    virtual ~PngSink() = default;
    // False refuses the image (the reader then stops).
    virtual bool begin(Size size, int channels, bool interlaced) noexcept = 0;
    // Where row y is to be written (one buffer for every row unless interlaced).
    virtual unsigned char* row(int y) noexcept = 0;
    // Row y is complete (not called for an interlaced image, whose rows are complete at the end).
    virtual void rowDone(int y) noexcept = 0;
};

// The read position in the PNG data. offset never exceeds size, which keeps the subtraction in
// pngRead from wrapping.
struct PngInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // png_error does not return: it ends in pngError, which jumps back to the setjmp in readPNG,
    // so the copy below is not reached.
    if (length > input->size - input->offset) png_error(png, "truncated");
    std::memcpy(out, input->data + input->offset, length);
    input->offset += length;
}

[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Replaces libpng's default handler, which prints to stderr; decoding simply goes on.
void pngWarning(png_structp, png_const_charp) {}

// Only trivially destructible locals live in this frame, since a libpng error leaves it by longjmp.
bool readPNG(PngInput* input, PngSink* sink) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // A later libpng error comes back here with a nonzero result. png and info are set before this
    // point and not changed between it and a jump, so their values are still defined for the
    // cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, input, pngRead);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    const bool interlaced = interlace != PNG_INTERLACE_NONE;
    // An interlaced image has a limit of its own because all its rows must be held at once. The
    // bound on each side keeps the casts to int below in range.
    if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || pixels > maximumPixelCount ||
        (interlaced && pixels > maximumInterlacedPixelCount)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // These transforms bring palette, grey, low-depth and 16-bit images to 8-bit RGB, with a
    // fourth channel when there is transparency. They must be set before png_read_update_info, or
    // the channel count read after it would not reflect them.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const Size size{static_cast<int>(width), static_cast<int>(height)};
    if ((channels != 3 && channels != 4) || !sink->begin(size, channels, passes > 1)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Each pass of an interlaced image visits every row again and adds to the pixels already
    // there, so row(y) must return the same untouched memory in every pass.
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < size.height; ++y) {
            png_read_row(png, sink->row(y), nullptr);
            if (passes == 1) sink->rowDone(y);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Feeds the PNG's rows into the scaler, a transparent pixel laid on white.
class ScalingSink final : public PngSink {
public:
    explicit ScalingSink(int maxSide) : maxSide_(maxSide) {}

    bool begin(Size size, int channels, bool interlaced) noexcept override {
        // An allocation failure becomes a refusal here, since an exception may not leave a
        // noexcept method that readPNG calls.
        try {
            size_ = size;
            channels_ = channels;
            const std::size_t stride = std::size_t(size.width) * std::size_t(channels);
            buffer_.resize(interlaced ? stride * std::size_t(size.height) : stride);
            rgb_.resize(std::size_t(size.width) * 3);
            interlaced_ = interlaced;
            scaler_.emplace(size, fittedSize(size, maxSide_));
            return true;
        } catch (...) {
            return false;
        }
    }
    unsigned char* row(int y) noexcept override {
        return interlaced_ ? buffer_.data() + std::size_t(y) * std::size_t(size_.width) * std::size_t(channels_) : buffer_.data();
    }
    void rowDone(int y) noexcept override { feed(row(y)); }

    Image finish() {
        // Interlaced rows are complete only after the last pass, so they reach the scaler here.
        // Call this only after readPNG has returned true; before that scaler_ may be empty.
        if (interlaced_) {
            for (int y = 0; y < size_.height; ++y) feed(row(y));
        }
        return scaler_->take();
    }

private:
    void feed(const unsigned char* pixels) noexcept {
        const unsigned char* source = pixels;
        if (channels_ == 4) {
            for (int x = 0; x < size_.width; ++x) {
                const unsigned alpha = pixels[x * 4 + 3];
                // Blends on white before averaging, so the hidden colour of transparent pixels
                // does not bleed into their neighbours. The 127 rounds to nearest: value 100 at
                // alpha 128 gives (12800 + 32385 + 127) / 255 = 177.
                for (int c = 0; c < 3; ++c)
                    rgb_[std::size_t(x) * 3 + c] = static_cast<unsigned char>((pixels[x * 4 + c] * alpha + 255 * (255 - alpha) + 127) / 255);
            }
            source = rgb_.data();
        }
        scaler_->addRow(source);
    }

    int maxSide_;
    Size size_;
    int channels_ = 3;
    bool interlaced_ = false;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> rgb_;
    std::optional<AreaScaler> scaler_;
};

std::optional<Image> decodePNG(std::string_view data, int maxSide) {
    PngInput input{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
    ScalingSink sink(maxSide);
    if (!readPNG(&input, &sink)) return std::nullopt;
    return sink.finish();
}

}  // namespace

Size fittedSize(Size size, int maxSide) {
    const int longer = std::max(size.width, size.height);
    if (longer <= maxSide || longer < 1) return size;
    auto fit = [&](int edge) {
        // The floor of 1 keeps very thin images alive: 10000 x 10 at a limit of 256 would
        // otherwise round to a height of 0.
        return std::max(1, static_cast<int>(std::lround(double(edge) * double(maxSide) / double(longer))));
    };
    return {fit(size.width), fit(size.height)};
}

std::optional<std::string> makeJPEG(std::string_view imageData, int maxSide) {
    if (maxSide < 1) return std::nullopt;
    try {
        std::optional<Image> image;
        int orientation = 1;
        if (isJPEG(imageData)) {
            image = decodeJPEG(imageData, maxSide);
            // Only JPEG data is asked for an orientation; a PNG keeps 1 and is left as decoded.
            orientation = exifOrientation(imageData);
        } else if (isPNG(imageData)) {
            image = decodePNG(imageData, maxSide);
        }
        if (!image) return std::nullopt;
        // Turning after scaling moves far fewer pixels, and the result still fits because the
        // limit applies to both sides alike.
        return encodeJPEG(upright(std::move(*image), orientation));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> makeJPEGFromFile(const std::filesystem::path& file, int maxSide) {
    std::error_code ec;
    // The size is checked first, so a file over the limit is never read into memory.
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > maximumFileSize) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(size, '\0');
    // A file that shrank since its size was taken gives a short read, which fails here instead of
    // passing on zero padding.
    if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return makeJPEG(data, maxSide);
}

}  // namespace ThumbnailImage
