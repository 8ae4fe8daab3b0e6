#include "monitor/clipboard_image.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/app.h"
#include "monitor/clipboard_monitor.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qm {
namespace {

constexpr char kBufferError[] = "无法创建图像缓冲区";

// State shared with libpng's callbacks. Plain data only: libpng leaves through
// longjmp, which skips destructors.
struct PngSink {
    std::FILE* file = nullptr;
    int os_error = 0;
    char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    if (sink->message[0] == '\0') std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, sink->file) != length) {
        sink->os_error = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

void on_png_flush(png_structp png) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (std::fflush(sink->file) != 0) {
        sink->os_error = errno ? errno : EIO;
        png_error(png, "write failed");
    }
}

// libpng's own limits; beyond them it refuses the header, and nothing is
// compressed first.
constexpr std::uint32_t kMaxSide = 1'000'000;
constexpr std::uint64_t kParallelFromBytes = 1 << 20;
constexpr unsigned kMaxStrips = 4;
constexpr std::size_t kIdatChunkBytes = 1 << 20;

// A band of rows, filtered and deflated on its own thread. Its deflate blocks
// end byte-aligned and, but for the last band, not final, so the bands join
// into one zlib stream.
struct Strip {
    std::uint32_t first_row = 0;
    std::uint32_t end_row = 0;
    QByteArray deflated;
    uLong adler = 1;           // of the filtered bytes
    std::uint64_t length = 0;  // filtered bytes
    bool ok = false;
};

// Feeds what is in z.next_in to deflate, growing `out` as needed.
bool pump(z_stream& z, QByteArray& out, int flush) {
    for (;;) {
        if (z.avail_out == 0) {
            const qsizetype used = reinterpret_cast<char*>(z.next_out) - out.data();
            if (used == out.size()) out.resize(used + std::max<qsizetype>(used / 2, 1 << 16));
            z.next_out = reinterpret_cast<Bytef*>(out.data()) + used;
            z.avail_out = static_cast<uInt>(std::min<qsizetype>(out.size() - used, 1 << 30));
        }
        const int result = deflate(&z, flush);
        if (result == Z_STREAM_ERROR) return false;
        if (flush == Z_FINISH ? result == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return true;
    }
}

// After this many filtered bytes a band sees whether deflate's matching pays.
constexpr std::uint64_t kProbeBytes = 256 << 10;

// Matches that save under a quarter (noise, heavy grain) are not worth their
// search: the rest of such a band is coded as runs, about three times faster
// and, on such data, no larger.
bool matching_pays(uLong filtered, uLong deflated) { return deflated < filtered / 4 * 3; }

// Switches the stream to run-length coding; what was fed so far is finished
// with the old strategy first, which may need more output space.
bool switch_to_runs(z_stream& z, QByteArray& out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const qsizetype used = reinterpret_cast<char*>(z.next_out) - out.data();
        if (out.size() - used < (1 << 16)) {
            out.resize(used + std::max<qsizetype>(used / 2, 1 << 17));
            z.next_out = reinterpret_cast<Bytef*>(out.data()) + used;
        }
        z.avail_out = static_cast<uInt>(std::min<qsizetype>(out.size() - used, 1 << 30));
        const int result = deflateParams(&z, Z_BEST_SPEED, Z_RLE);
        if (result == Z_OK) return true;
        if (result != Z_BUF_ERROR) return false;
    }
    return false;
}

// Each row gets the filter, Sub or Up, whose bytes taken as signed have the
// smaller sum: libpng's heuristic over the two filters that cost least.
void deflate_strip(const unsigned char* rgba, std::uint32_t width, bool last, Strip& strip) {
    const std::size_t stride = std::size_t{width} * 4;
    std::vector<unsigned char> sub(1 + stride), up(1 + stride);
    sub[0] = 1;
    up[0] = 2;
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const uLong rows = strip.end_row - strip.first_row;
    strip.deflated.resize(static_cast<qsizetype>(deflateBound(&z, rows * (1 + stride)) / 2 + 64));
    z.next_out = reinterpret_cast<Bytef*>(strip.deflated.data());
    z.avail_out = static_cast<uInt>(std::min<qsizetype>(strip.deflated.size(), 1 << 30));
    bool ok = true;
    bool probed = false;
    for (std::uint32_t y = strip.first_row; y < strip.end_row && ok; ++y) {
        const unsigned char* row = rgba + stride * y;
        const unsigned char* above = y > 0 ? row - stride : nullptr;
        std::uint64_t sub_cost = 0, up_cost = 0;
        for (std::size_t i = 0; i < stride; ++i) {
            const unsigned char s = row[i] - (i >= 4 ? row[i - 4] : 0);
            const unsigned char u = row[i] - (above ? above[i] : 0);
            sub[1 + i] = s;
            up[1 + i] = u;
            sub_cost += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(s))));
            up_cost += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(u))));
        }
        unsigned char* chosen = sub_cost <= up_cost ? sub.data() : up.data();
        strip.adler = adler32(strip.adler, chosen, static_cast<uInt>(1 + stride));
        strip.length += 1 + stride;
        z.next_in = chosen;
        z.avail_in = static_cast<uInt>(1 + stride);
        ok = pump(z, strip.deflated, Z_NO_FLUSH);
        if (ok && !probed && strip.length >= kProbeBytes) {
            probed = true;
            if (!matching_pays(z.total_in, z.total_out)) ok = switch_to_runs(z, strip.deflated);
        }
    }
    ok = ok && pump(z, strip.deflated, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.deflated.resize(reinterpret_cast<char*>(z.next_out) - strip.deflated.data());
    deflateEnd(&z);
    strip.ok = ok;
}

void deflate_strip_safely(const unsigned char* rgba, std::uint32_t width, bool last, Strip& strip) {
    try {
        deflate_strip(rgba, width, last, strip);
    } catch (const std::bad_alloc&) {
        strip.ok = false;  // reported by the caller; nothing may escape a thread
    }
}

// The zlib stream of the filtered scanlines, made in up to four bands at once:
// a 4K image then saves well within the time of one cycle's pause.
Result<QByteArray> compress_scanlines(const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t filtered = (1 + std::uint64_t{width} * 4) * height;
    unsigned count = 1;
    if (filtered >= kParallelFromBytes) count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxStrips);
    count = std::min(count, std::max(1u, height / 16));

    std::vector<Strip> strips(count);
    for (unsigned i = 0; i < count; ++i) {
        strips[i].first_row = static_cast<std::uint32_t>(std::uint64_t{height} * i / count);
        strips[i].end_row = static_cast<std::uint32_t>(std::uint64_t{height} * (i + 1) / count);
    }
    std::vector<std::thread> helpers;
    std::vector<unsigned> left_over;
    for (unsigned i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(deflate_strip_safely, rgba, width, i + 1 == count, std::ref(strips[i]));
        } catch (const std::system_error&) {
            left_over.push_back(i);  // no thread to be had: this one does it
        }
    }
    deflate_strip_safely(rgba, width, count == 1, strips[0]);
    for (unsigned i : left_over) deflate_strip_safely(rgba, width, i + 1 == count, strips[i]);
    for (std::thread& helper : helpers) helper.join();

    QByteArray stream("\x78\x01", 2);  // deflate, 32 KiB window, fastest
    uLong adler = adler32(0, nullptr, 0);
    for (const Strip& strip : strips) {
        if (!strip.ok) return fail("out of memory");
        stream += strip.deflated;
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.length));
    }
    for (int shift = 24; shift >= 0; shift -= 8) stream.append(static_cast<char>((adler >> shift) & 0xff));
    return stream;
}

// Writes the signature, IHDR, the IDAT chunks carrying `zlib_stream` and IEND.
// Returns false with sink->message or sink->os_error set.
bool encode_png(PngSink* sink, const QByteArray& zlib_stream, std::uint32_t width, std::uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_png_error, on_png_warning);
    if (!png) {
        std::snprintf(sink->message, sizeof sink->message, "%s", "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink->message, sizeof sink->message, "%s", "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, on_png_write, on_png_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto* data = reinterpret_cast<png_const_bytep>(zlib_stream.constData());
    const std::size_t size = static_cast<std::size_t>(zlib_stream.size());
    for (std::size_t at = 0; at < size; at += kIdatChunkBytes) {
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data + at,
                        std::min(kIdatChunkBytes, size - at));
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_write_flush(png);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

QString image_file_name(const Clock& clock) {
    const QString stamp = clock.local_now().toString(QStringLiteral("yyyyMMddHHmmss"));
    return stamp + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower() + ".png";
}

Error os_failure(int code) { return Error{QString::fromStdString(os_error_text(code)), code}; }

bool save_failure_passes(const Error& error) {
    switch (error.os_code) {
        case ENOSPC:
        case EDQUOT:
        case EMFILE:
        case ENFILE:
        case EIO: return true;
        default: return false;
    }
}

namespace {

// Sides libpng takes; outside them nothing is compressed and the encoder
// gives its own refusal when the file is written.
bool encodable(std::uint32_t width, std::uint32_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// Whether `rgba` holds the 4 * width * height bytes of the shape.
bool holds_pixels(const QByteArray& rgba, std::uint32_t width, std::uint32_t height) {
    // 4 * width * height in 64 bits: at most 4 * (2^32 - 1)^2, which overflows.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    return pixels <= std::numeric_limits<std::uint64_t>::max() / 4 &&
           pixels * 4 <= static_cast<std::uint64_t>(rgba.size());
}

Result<QByteArray> compress_image(const QByteArray& rgba, std::uint32_t width, std::uint32_t height) {
    if (!encodable(width, height)) return QByteArray();
    if (!holds_pixels(rgba, width, height)) return fail(kBufferError);
    return compress_scanlines(reinterpret_cast<const unsigned char*>(rgba.constData()), width, height);
}

// Writes a PNG of compressed rows at `path`. Written aside and renamed, so the
// final name never holds a partial file. The folder and the new file are
// opened without following a link, and the rename replaces a link at the name
// rather than writing through it.
Result<void> write_png_stream(const QString& path, const QByteArray& scanlines, std::uint32_t width,
                              std::uint32_t height) {
    const QFileInfo target(path);
    const QByteArray final_name = QFile::encodeName(target.fileName());
    const QByteArray temp_name = final_name + ".part";
    const UniqueFd dir(
        ::open(QFile::encodeName(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return os_failure(errno);
    const int fd =
        ::openat(dir.get(), temp_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_failure(errno);
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(dir.get(), temp_name.constData(), 0);
        return os_failure(error);
    }

    PngSink sink;
    sink.file = file;
    bool ok = encode_png(&sink, scanlines, width, height);
    // On the disk before the name: a crash never leaves the name on an empty file.
    if (ok && (std::fflush(file) != 0 || ::fsync(fd) != 0)) {
        ok = false;
        sink.os_error = errno ? errno : EIO;
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        sink.os_error = errno ? errno : EIO;
    }
    if (ok && ::renameat(dir.get(), temp_name.constData(), dir.get(), final_name.constData()) != 0) {
        ok = false;
        sink.os_error = errno;
    }
    if (!ok) {
        ::unlinkat(dir.get(), temp_name.constData(), 0);
        if (sink.os_error != 0) return os_failure(sink.os_error);
        return fail(QString::fromUtf8(sink.message));
    }
    return {};
}

}  // namespace

Result<void> write_png_file(const QString& path, const QByteArray& rgba, std::uint32_t width, std::uint32_t height) {
    Result<QByteArray> scanlines = compress_image(rgba, width, height);
    if (!scanlines) return scanlines.error();
    return write_png_stream(path, scanlines.value(), width, height);
}

Result<EncodedImage> encode_clipboard_image(const ClipboardImage& image, const Clock& clock) {
    EncodedImage encoded;
    encoded.file_name = image_file_name(clock);
    encoded.width = image.width;
    encoded.height = image.height;
    // The length is checked for every shape, also one the encoder refuses later.
    if (!holds_pixels(image.rgba, image.width, image.height)) return fail(kBufferError);
    Result<QByteArray> scanlines = compress_image(image.rgba, image.width, image.height);
    if (!scanlines) return scanlines.error();
    encoded.scanlines = std::move(scanlines.value());
    return encoded;
}

Result<SavedImage> store_clipboard_image(const App& app, const EncodedImage& image) {
    if (auto made = ensure_images_dir(app); !made) return made.error();
    SavedImage saved{image.file_name, images_dir(app) + "/" + image.file_name};
    if (auto written = write_png_stream(saved.file_path, image.scanlines, image.width, image.height); !written)
        return written.error();
    log::info(kMonitorTarget,
              QStringLiteral("图片已保存: %1x%2 像素").arg(image.width).arg(image.height).toStdString());
    return saved;
}

Result<SavedImage> save_clipboard_image(const App& app, const ClipboardImage& image, const Clock& clock) {
    // The folder first: it is made again even for an image that is refused.
    if (auto made = ensure_images_dir(app); !made) return made.error();
    Result<EncodedImage> encoded = encode_clipboard_image(image, clock);
    if (!encoded) return encoded.error();
    return store_clipboard_image(app, encoded.value());
}

Result<void> check_decoded_size(std::uint64_t width, std::uint64_t height) {
    // Sides first: their product could leave 64 bits.
    const std::uint64_t bytes = width <= kMaxSide && height <= kMaxSide ? width * height * 4 : UINT64_MAX;
    if (bytes > kMaxDecodedImageBytes) {
        return fail(QStringLiteral("%1x%2 pixels, more than %3 MiB of pixels")
                        .arg(width)
                        .arg(height)
                        .arg(kMaxDecodedImageBytes >> 20));
    }
    return {};
}

namespace {

// libpng leaves through longjmp: what it fills lives on the heap, reached
// through a pointer that does not change after setjmp.
struct PngDecoding {
    const QByteArray* source = nullptr;
    qsizetype at = 0;
    ClipboardImage image;
    std::vector<png_bytep> rows;
    char message[256] = {};
    bool too_large = false;
};

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
    auto* decoding = static_cast<PngDecoding*>(png_get_io_ptr(png));
    if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(decoding->source->size() - decoding->at)) {
        png_error(png, "truncated data");
    }
    std::memcpy(out, decoding->source->constData() + decoding->at, length);
    decoding->at += static_cast<qsizetype>(length);
}

void on_png_decode_error(png_structp png, png_const_charp message) {
    auto* decoding = static_cast<PngDecoding*>(png_get_error_ptr(png));
    if (decoding->message[0] == '\0') std::snprintf(decoding->message, sizeof decoding->message, "%s", message);
    png_longjmp(png, 1);
}

// Reads the header, then the pixels into decoding->image; false with
// decoding->message set.
bool read_png(png_structp png, png_infop info, PngDecoding* decoding) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, decoding, on_png_read);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (Result<void> fits = check_decoded_size(width, height); !fits) {
        std::snprintf(decoding->message, sizeof decoding->message, "%s", fits.error().text.toUtf8().constData());
        decoding->too_large = true;
        return false;
    }
    // Palettes, small grey depths and tRNS to 8-bit channels with alpha; no
    // gamma is applied.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t stride = std::size_t{width} * 4;
    if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");

    decoding->image.width = width;
    decoding->image.height = height;
    decoding->image.rgba = QByteArray(static_cast<qsizetype>(stride * height), Qt::Uninitialized);
    decoding->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        decoding->rows[y] = reinterpret_cast<png_bytep>(decoding->image.rgba.data()) + stride * y;
    }
    png_read_image(png, decoding->rows.data());
    return true;
}

}  // namespace

Result<ClipboardImage> decode_png(const QByteArray& png) {
    if (png.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(png.constData()), 0, 8) != 0) {
        return fail(QStringLiteral("unreadable PNG: not a PNG signature"));
    }
    // IHDR comes first: the size is refused before anything is read.
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.constData());
    if (png.size() >= 24 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        const auto big_endian = [](const unsigned char* p) {
            return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
        };
        if (Result<void> fits = check_decoded_size(big_endian(bytes + 16), big_endian(bytes + 20)); !fits) {
            return fits.error();
        }
    }
    auto decoding = std::make_unique<PngDecoding>();
    decoding->source = &png;
    png_structp reader =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, decoding.get(), on_png_decode_error, on_png_warning);
    if (!reader) return fail(QStringLiteral("out of memory"));
    png_infop info = png_create_info_struct(reader);
    if (!info) {
        png_destroy_read_struct(&reader, nullptr, nullptr);
        return fail(QStringLiteral("out of memory"));
    }
    const bool ok = read_png(reader, info, decoding.get());
    png_destroy_read_struct(&reader, &info, nullptr);
    if (!ok) {
        const QString message = QString::fromUtf8(decoding->message);
        return fail(decoding->too_large ? message : QStringLiteral("unreadable PNG: ") + message);
    }
    return std::move(decoding->image);
}

}  // namespace qm
