/*
 * Turns RGBA clipboard images into PNG files, and PNG bytes back into RGBA. The save path checks
 * the buffer size and names the file by local time and a UUID. It then compresses the scanlines
 * itself: rows are split into up to four bands, filtered and deflated on separate threads, and
 * joined into a single zlib stream with a combined Adler-32. libpng only writes the signature,
 * IHDR, the ready IDAT data and IEND into a .part file, carrying its errors back through longjmp
 * into a plain PngSink; the file is renamed into place only on success. Decoding uses libpng's
 * simplified reader, with a size cap checked before allocation.
 */
#include "clipboard_image.h"

#include <png.h>
#include <zlib.h>

#include <QFile>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "clipboard_monitor.h"
#include "platform/os_error.h"
#include "services/log.h"
#include "shell/app.h"

namespace qm {
namespace {

constexpr char kBufferError[] = "无法创建图像缓冲区";

// State shared with libpng's callbacks. Plain data only: libpng leaves through
// longjmp, which skips destructors.
struct PngSink {
    std::FILE* file = nullptr;
    // errno of a failed write or flush. When set, it is reported in place of the libpng message.
    int os_error = 0;
    char message[256] = {};
};

// Keeps only the first message. png_longjmp then returns to the setjmp in encode_png, since libpng
// requires an error handler not to return.
void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    if (sink->message[0] == '\0') std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// A short write records errno, or EIO when errno is 0, then raises a libpng error that unwinds to
// encode_png.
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
// A 4K image has (1 + 3840 * 4) * 2160 = 33,179,760 filtered bytes, far above this 1 MiB
// threshold, so it is split into bands.
constexpr std::uint64_t kParallelFromBytes = 1 << 20;
constexpr unsigned kMaxStrips = 4;
// The zlib stream is cut into IDAT chunks of at most 1 MiB each.
constexpr std::size_t kIdatChunkBytes = 1 << 20;

// A band of rows, filtered and deflated on its own thread. Its deflate blocks
// end byte-aligned and, but for the last band, not final, so the bands join
// into one zlib stream.
struct Strip {
    std::uint32_t first_row = 0;
    std::uint32_t end_row = 0;
    QByteArray deflated;
    // Adler-32 starts at 1. The running value and the length let compress_scanlines combine bands
    // with adler32_combine.
    uLong adler = 1;          // of the filtered bytes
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

// Each row gets the filter, Sub or Up, whose bytes taken as signed have the
// smaller sum: libpng's heuristic over the two filters that cost least.
void deflate_strip(const unsigned char* rgba, std::uint32_t width, bool last, Strip& strip) {
    const std::size_t stride = std::size_t{width} * 4;
    std::vector<unsigned char> sub(1 + stride), up(1 + stride);
    // The first byte of each candidate row is its PNG filter type: 1 for Sub, 2 for Up.
    sub[0] = 1;
    up[0] = 2;
    z_stream z{};
    // Negative window bits give raw deflate without header or trailer, since compress_scanlines
    // writes one header and one Adler-32 for all bands.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const uLong rows = strip.end_row - strip.first_row;
    // Starts at half of deflateBound plus 64 bytes; pump grows the buffer if the band compresses
    // worse.
    strip.deflated.resize(static_cast<qsizetype>(deflateBound(&z, rows * (1 + stride)) / 2 + 64));
    z.next_out = reinterpret_cast<Bytef*>(strip.deflated.data());
    z.avail_out = static_cast<uInt>(std::min<qsizetype>(strip.deflated.size(), 1 << 30));
    bool ok = true;
    for (std::uint32_t y = strip.first_row; y < strip.end_row && ok; ++y) {
        const unsigned char* row = rgba + stride * y;
        // Up reads the previous row of the whole image even at a band's first row, as PNG
        // filtering requires. Row 0 has no previous row and is taken against zeros.
        const unsigned char* above = y > 0 ? row - stride : nullptr;
        std::uint64_t sub_cost = 0, up_cost = 0;
        for (std::size_t i = 0; i < stride; ++i) {
            // Sub subtracts the same channel of the pixel to the left; the first pixel subtracts
            // zero.
            const unsigned char s = row[i] - (i >= 4 ? row[i - 4] : 0);
            const unsigned char u = row[i] - (above ? above[i] : 0);
            sub[1 + i] = s;
            up[1 + i] = u;
            // Bytes are read as signed, so a wrapped difference of 255 costs 1, the same as -1.
            sub_cost += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(s))));
            up_cost += static_cast<unsigned>(std::abs(static_cast<int>(static_cast<signed char>(u))));
        }
        // Ties go to Sub.
        unsigned char* chosen = sub_cost <= up_cost ? sub.data() : up.data();
        // The checksum covers the filter byte too, because zlib's trailer is over the uncompressed
        // data, which here is the filtered scanlines.
        strip.adler = adler32(strip.adler, chosen, static_cast<uInt>(1 + stride));
        strip.length += 1 + stride;
        z.next_in = chosen;
        z.avail_in = static_cast<uInt>(1 + stride);
        ok = pump(z, strip.deflated, Z_NO_FLUSH);
    }
    // Only the last band finishes the stream. The others end with a sync flush, which byte-aligns
    // the output and leaves the block non-final, so the next band's data can follow.
    ok = ok && pump(z, strip.deflated, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Trims the buffer to the bytes deflate actually produced.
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
    // One filter byte per row plus four bytes per pixel.
    const std::uint64_t filtered = (1 + std::uint64_t{width} * 4) * height;
    unsigned count = 1;
    // hardware_concurrency may return 0, which the clamp raises to 1.
    if (filtered >= kParallelFromBytes) count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxStrips);
    // Each band gets at least 16 rows: a 40-row image gives at most 2 bands.
    count = std::min(count, std::max(1u, height / 16));

    std::vector<Strip> strips(count);
    for (unsigned i = 0; i < count; ++i) {
        // Bands are split proportionally: 2160 rows in 4 bands start at 0, 540, 1080 and 1620.
        strips[i].first_row = static_cast<std::uint32_t>(std::uint64_t{height} * i / count);
        strips[i].end_row = static_cast<std::uint32_t>(std::uint64_t{height} * (i + 1) / count);
    }
    std::vector<std::thread> helpers;
    std::vector<unsigned> left_over;
    // Bands from 1 on go to helper threads while this thread does band 0.
    for (unsigned i = 1; i < count; ++i) {
        try {
            helpers.emplace_back(deflate_strip_safely, rgba, width, i + 1 == count, std::ref(strips[i]));
        } catch (const std::system_error&) {
            left_over.push_back(i);  // no thread to be had: this one does it
        }
    }
    deflate_strip_safely(rgba, width, count == 1, strips[0]);
    for (unsigned i : left_over) deflate_strip_safely(rgba, width, i + 1 == count, strips[i]);
    // All helpers are joined before any band is read or any failure returned.
    for (std::thread& helper : helpers) helper.join();

    QByteArray stream("\x78\x01", 2);  // deflate, 32 KiB window, fastest
    // adler32(0, nullptr, 0) yields the initial value 1.
    uLong adler = adler32(0, nullptr, 0);
    for (const Strip& strip : strips) {
        if (!strip.ok) return fail("out of memory");
        stream += strip.deflated;
        adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.length));
    }
    // The Adler-32 trailer, most significant byte first.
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
    // Any png_error after this point jumps back here with a non-zero value. The structs are
    // destroyed, and sink holds the reason.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, on_png_write, on_png_flush);
    // IHDR must describe the precompressed data: 8-bit RGBA, no interlace, so each row is one
    // filter byte plus four bytes per pixel. Zero or oversize sides are rejected here through
    // on_png_error.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto* data = reinterpret_cast<png_const_bytep>(zlib_stream.constData());
    const std::size_t size = static_cast<std::size_t>(zlib_stream.size());
    // A 2.5 MiB stream gives chunks of 1, 1 and 0.5 MiB; png_write_chunk adds each chunk's length
    // and CRC.
    for (std::size_t at = 0; at < size; at += kIdatChunkBytes) {
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data + at, std::min(kIdatChunkBytes, size - at));
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    // Flushing through on_png_flush surfaces a write error here rather than at fclose.
    png_write_flush(png);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Fourteen digits of local time to the second, a dash, a lower-case UUID and .png, so two saves in
// the same second still differ.
QString image_file_name(const Clock& clock) {
    const QString stamp = clock.local_now().toString(QStringLiteral("yyyyMMddHHmmss"));
    return stamp + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower() + ".png";
}

Result<void> write_png_file(const QString& path, const QByteArray& rgba, std::uint32_t width,
                            std::uint32_t height) {
    // Written aside and renamed, so the final name never holds a partial file.
    const QByteArray final_name = QFile::encodeName(path);
    const QByteArray temp_name = final_name + ".part";
    QByteArray scanlines;
    // Sides out of range skip compression, leaving libpng's IHDR check to refuse them with its own
    // message.
    if (width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide) {
        // For 3840x2160 the buffer needs at least 33,177,600 bytes.
        if (std::uint64_t{width} * height * 4 > static_cast<std::uint64_t>(rgba.size())) return fail(kBufferError);
        Result<QByteArray> compressed =
            compress_scanlines(reinterpret_cast<const unsigned char*>(rgba.constData()), width, height);
        if (!compressed) return compressed.error();
        scanlines = std::move(compressed.value());
    }
    std::FILE* file = std::fopen(temp_name.constData(), "wb");
    if (!file) return fail(QString::fromStdString(os_error_text(errno)));

    PngSink sink;
    sink.file = file;
    bool ok = encode_png(&sink, scanlines, width, height);
    // A close error counts only when encoding succeeded, so the first failure is the one reported.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        sink.os_error = errno ? errno : EIO;
    }
    if (ok && std::rename(temp_name.constData(), final_name.constData()) != 0) {
        ok = false;
        sink.os_error = errno;
    }
    // On any failure the .part file is removed, and an OS error is reported in preference to the
    // libpng message.
    if (!ok) {
        std::remove(temp_name.constData());
        if (sink.os_error != 0) return fail(QString::fromStdString(os_error_text(sink.os_error)));
        return fail(QString::fromUtf8(sink.message));
    }
    return {};
}

Result<SavedImage> save_clipboard_image(const App& app, const ClipboardImage& image, const Clock& clock) {
    if (auto made = ensure_images_dir(app); !made) return made.error();

    SavedImage saved;
    saved.file_name = image_file_name(clock);
    saved.file_path = images_dir(app) + "/" + saved.file_name;

    // 4 * width * height in 64 bits: at most 4 * (2^32 - 1)^2, which overflows.
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    // Dividing the limit first means pixels * 4 is only computed when it cannot wrap.
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4 ||
        pixels * 4 > static_cast<std::uint64_t>(image.rgba.size())) {
        return fail(kBufferError);
    }

    if (auto written = write_png_file(saved.file_path, image.rgba, image.width, image.height); !written) {
        return written.error();
    }
    log::info(kMonitorTarget, QStringLiteral("图片已保存: %1x%2 像素").arg(image.width).arg(image.height).toStdString());
    return saved;
}

Result<ClipboardImage> decode_png(const QByteArray& png) {
    png_image decoder;
    std::memset(&decoder, 0, sizeof decoder);
    // The simplified API needs a zeroed png_image with its version set.
    decoder.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&decoder, png.constData(), static_cast<std::size_t>(png.size()))) {
        return fail(QStringLiteral("unreadable PNG: ") + QString::fromUtf8(decoder.message));
    }
    // Straight 8-bit RGBA: without the linear flag libpng does not premultiply.
    decoder.format = PNG_FORMAT_RGBA;
    const std::uint64_t bytes = std::uint64_t{decoder.width} * decoder.height * 4;
    // The cap is checked before the buffer is allocated. png_image_free releases what begin_read
    // allocated.
    if (bytes > kMaxDecodedImageBytes) {
        png_image_free(&decoder);
        return fail(QStringLiteral("image too large: %1x%2").arg(decoder.width).arg(decoder.height));
    }
    ClipboardImage image;
    image.width = decoder.width;
    image.height = decoder.height;
    image.rgba = QByteArray(static_cast<qsizetype>(bytes), Qt::Uninitialized);
    // A row stride of 0 means rows packed with no padding.
    if (!png_image_finish_read(&decoder, nullptr, image.rgba.data(), 0, nullptr)) {
        const QString message = QString::fromUtf8(decoder.message);
        png_image_free(&decoder);
        return fail(QStringLiteral("unreadable PNG: ") + message);
    }
    return image;
}

}  // namespace qm
