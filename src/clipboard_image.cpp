#include "clipboard_image.h"

#include <png.h>
#include <zlib.h>

#include <QFile>
#include <QUuid>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "clipboard_monitor.h"
#include "services/log.h"
#include "shell/app.h"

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

// Returns false with sink->message or sink->os_error set.
bool encode_png(PngSink* sink, const unsigned char* rgba, std::uint32_t width, std::uint32_t height) {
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
    // Speed over size: the save runs inside the monitor cycle. libpng still
    // picks the filter per row, among the two cheap ones: Paeth and Average
    // would double the time of a 4K save for well under 1 % of file size.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_buffer_size(png, 1 << 20);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{width} * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(png, rgba + stride * y);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

QString os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: answers a pointer that may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text).trimmed() + " (os error " + QString::number(code) + ")";
}

QString image_file_name(const Clock& clock) {
    const QString stamp = clock.local_now().toString(QStringLiteral("yyyyMMddHHmmss"));
    return stamp + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower() + ".png";
}

Result<void> write_png_file(const QString& path, const QByteArray& rgba, std::uint32_t width,
                            std::uint32_t height) {
    // Written aside and renamed, so the final name never holds a partial file.
    const QByteArray final_name = QFile::encodeName(path);
    const QByteArray temp_name = final_name + ".part";
    std::FILE* file = std::fopen(temp_name.constData(), "wb");
    if (!file) return fail(os_error_text(errno));

    PngSink sink;
    sink.file = file;
    bool ok = encode_png(&sink, reinterpret_cast<const unsigned char*>(rgba.constData()), width, height);
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        sink.os_error = errno ? errno : EIO;
    }
    if (ok && std::rename(temp_name.constData(), final_name.constData()) != 0) {
        ok = false;
        sink.os_error = errno;
    }
    if (!ok) {
        std::remove(temp_name.constData());
        if (sink.os_error != 0) return fail(os_error_text(sink.os_error));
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
    decoder.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&decoder, png.constData(), static_cast<std::size_t>(png.size()))) {
        return fail(QStringLiteral("unreadable PNG: ") + QString::fromUtf8(decoder.message));
    }
    // Straight 8-bit RGBA: without the linear flag libpng does not premultiply.
    decoder.format = PNG_FORMAT_RGBA;
    const std::uint64_t bytes = std::uint64_t{decoder.width} * decoder.height * 4;
    if (bytes > kMaxDecodedImageBytes) {
        png_image_free(&decoder);
        return fail(QStringLiteral("image too large: %1x%2").arg(decoder.width).arg(decoder.height));
    }
    ClipboardImage image;
    image.width = decoder.width;
    image.height = decoder.height;
    image.rgba = QByteArray(static_cast<qsizetype>(bytes), Qt::Uninitialized);
    if (!png_image_finish_read(&decoder, nullptr, image.rgba.data(), 0, nullptr)) {
        const QString message = QString::fromUtf8(decoder.message);
        png_image_free(&decoder);
        return fail(QStringLiteral("unreadable PNG: ") + message);
    }
    return image;
}

}  // namespace qm
