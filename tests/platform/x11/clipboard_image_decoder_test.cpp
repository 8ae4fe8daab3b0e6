// Decoding offered image data: cut short, and turned by its EXIF orientation.
#include "platform/x11/clipboard_image_decoder.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qm {
namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 30;

QRgb fixture_pixel(int x, int y) { return qRgb(x * 6, y * 8, (x ^ y) * 4); }

QByteArray written(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes;
}

QByteArray fixture_written(const char* format) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) image.setPixel(x, y, fixture_pixel(x, y));
    }
    return written(image, format);
}

void append_le(QByteArray& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Qt writes no GIF: 16 colours in bands, each pixel one literal LZW code of
// 5 bits, with a clear code every 8 so the code width never grows.
QRgb gif_colour(int index) { return qRgb(index * 16, 255 - index * 16, index * 8); }
int gif_index(int x, int y) { return (x / 5 + y / 5) % 16; }

QByteArray fixture_gif() {
    QByteArray out("GIF89a");
    append_le(out, kWidth, 2);
    append_le(out, kHeight, 2);
    out.append("\xf3\0\0", 3);  // a global table of 16 colours
    for (int i = 0; i < 16; ++i) {
        const QRgb c = gif_colour(i);
        out.append(static_cast<char>(qRed(c))).append(static_cast<char>(qGreen(c))).append(static_cast<char>(qBlue(c)));
    }
    out.append(',');
    append_le(out, 0, 4);
    append_le(out, kWidth, 2);
    append_le(out, kHeight, 2);
    out.append('\0');
    out.append('\x04');  // minimum code size: clear 16, end 17
    QByteArray codes;
    std::uint32_t pending = 0;
    int bits = 0;
    const auto put = [&](int code) {
        pending |= static_cast<std::uint32_t>(code) << bits;
        for (bits += 5; bits >= 8; bits -= 8, pending >>= 8) codes.append(static_cast<char>(pending & 0xff));
    };
    for (int i = 0; i < kWidth * kHeight; ++i) {
        if (i % 8 == 0) put(16);
        put(gif_index(i % kWidth, i / kWidth));
    }
    put(17);
    if (bits > 0) codes.append(static_cast<char>(pending & 0xff));
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const qsizetype length = std::min<qsizetype>(255, codes.size() - at);
        out.append(static_cast<char>(length)).append(codes.mid(at, length));
    }
    return out.append('\0').append(';');
}

// Qt writes TIFF only with an optional plug-in: an uncompressed RGB baseline
// file, its pixels last, so a cut takes pixels.
QByteArray fixture_tiff() {
    constexpr std::uint32_t kEntries = 9;
    constexpr std::uint32_t kBitsAt = 8 + 2 + kEntries * 12 + 4;
    constexpr std::uint32_t kPixelsAt = kBitsAt + 6;
    QByteArray out("II*\0", 4);
    append_le(out, 8, 4);
    append_le(out, kEntries, 2);
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        append_le(out, tag, 2);
        append_le(out, type, 2);
        append_le(out, count, 4);
        append_le(out, value, 4);
    };
    constexpr std::uint32_t kShort = 3, kLong = 4;
    entry(256, kShort, 1, kWidth);
    entry(257, kShort, 1, kHeight);
    entry(258, kShort, 3, kBitsAt);  // 8 bits a sample
    entry(259, kShort, 1, 1);        // no compression
    entry(262, kShort, 1, 2);        // RGB
    entry(273, kLong, 1, kPixelsAt);
    entry(277, kShort, 1, 3);
    entry(278, kShort, 1, kHeight);
    entry(279, kLong, 1, kWidth * kHeight * 3);
    append_le(out, 0, 4);
    for (int i = 0; i < 3; ++i) append_le(out, 8, 2);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const QRgb c = fixture_pixel(x, y);
            out.append(static_cast<char>(qRed(c)))
                .append(static_cast<char>(qGreen(c)))
                .append(static_cast<char>(qBlue(c)));
        }
    }
    return out;
}

QRgb pixel_at(const ClipboardImage& image, std::uint32_t x, std::uint32_t y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.rgba.constData()) + (y * image.width + x) * 4;
    return qRgba(p[0], p[1], p[2], p[3]);
}

// Decodes with the heap's fresh blocks filled with `noise` where the C
// library allows it: a decoder that leaves pixels unwritten then gives other
// bytes each time.
Result<ClipboardImage> decode_over_noise(const QByteArray& data, const QByteArray& type, int noise) {
#ifdef __GLIBC__
    mallopt(M_PERTURB, noise);
#else
    (void)noise;
#endif
    Result<ClipboardImage> decoded = decode_clipboard_image(data, type);
#ifdef __GLIBC__
    mallopt(M_PERTURB, 0);
#endif
    return decoded;
}

struct Offered {
    const char* type;
    std::function<QByteArray()> make;
    std::function<QRgb(int, int)> pixel;  // null: lossy, the whole file is only checked for its size
};

// Data cut short are refused, or decoded with what is missing filled the same
// way every time; whole files decode to their pictures.
TEST(ClipboardImageDecoder, TruncatedImagesAreRefusedOrFilledAlwaysTheSame) {
    const std::function<QRgb(int, int)> lossy;
    const Offered offered[] = {
        {"image/bmp", [] { return fixture_written("BMP"); }, fixture_pixel},
        {"image/jpeg", [] { return fixture_written("JPEG"); }, lossy},
        {"image/gif", fixture_gif, [](int x, int y) { return gif_colour(gif_index(x, y)); }},
        {"image/tiff", fixture_tiff, fixture_pixel},
    };
    for (const Offered& o : offered) {
        SCOPED_TRACE(o.type);
        const QByteArray whole = o.make();
        const Result<ClipboardImage> full = decode_clipboard_image(whole, o.type);
        if (!QImageReader::supportedMimeTypes().contains(o.type)) {
            // No decoder here: the reader never asks for the type, and no data of it decode.
            ASSERT_FALSE(full.ok());
        } else {
            ASSERT_TRUE(full.ok()) << full.error().text.toStdString();
            ASSERT_EQ(full.value().width, std::uint32_t{kWidth});
            ASSERT_EQ(full.value().height, std::uint32_t{kHeight});
            if (o.pixel) {
                for (int y = 0; y < kHeight; ++y) {
                    for (int x = 0; x < kWidth; ++x) {
                        ASSERT_EQ(pixel_at(full.value(), x, y), o.pixel(x, y)) << x << "," << y;
                    }
                }
            }
        }
        for (const qsizetype kept :
             {qsizetype{1000}, whole.size() * 9 / 10, whole.size() / 2, whole.size() / 4, whole.size() - 1}) {
            SCOPED_TRACE("first " + std::to_string(kept) + " of " + std::to_string(whole.size()) + " bytes");
            const QByteArray cut = whole.left(kept);
            const Result<ClipboardImage> first = decode_over_noise(cut, o.type, 0x11);
            const Result<ClipboardImage> second = decode_over_noise(cut, o.type, 0x5a);
            ASSERT_EQ(first.ok(), second.ok());
            if (!first.ok()) {
                EXPECT_TRUE(first.error().text.startsWith("unreadable " + QString::fromLatin1(o.type)))
                    << first.error().text.toStdString();
                continue;
            }
            EXPECT_EQ(first.value().width, std::uint32_t{kWidth});
            EXPECT_EQ(first.value().height, std::uint32_t{kHeight});
            EXPECT_TRUE(first.value().rgba == second.value().rgba) << "pixels differ from one decoding to the next";
        }
    }
}

// The case as reported: a BMP keeps the rows it holds (stored from the
// bottom up) and every other row is opaque black.
TEST(ClipboardImageDecoder, ABmpCutShortKeepsItsRowsAndIsBlackElsewhere) {
    const QByteArray whole = fixture_written("BMP");
    ASSERT_EQ(whole.size(), 3654);
    const Result<ClipboardImage> cut = decode_over_noise(whole.left(1000), "image/bmp", 0x11);
    ASSERT_TRUE(cut.ok()) << cut.error().text.toStdString();
    // 54 bytes of headers, then rows of 120 bytes: the lowest 7 are whole.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const QRgb expected = y >= kHeight - 7 ? fixture_pixel(x, y) : qRgba(0, 0, 0, 255);
            ASSERT_EQ(pixel_at(cut.value(), x, y), expected) << x << "," << y;
        }
    }
}

// A JPEG's APP1 segment holding only the EXIF orientation, put after SOI.
QByteArray with_orientation(const QByteArray& jpeg, int orientation) {
    QByteArray exif("Exif\0\0MM\0*\0\0\0\x08", 14);  // big-endian TIFF header, IFD at 8
    exif.append("\0\x01", 2);                        // one entry
    exif.append("\x01\x12\0\x03\0\0\0\x01", 8);      // orientation, SHORT, 1
    exif.append('\0').append(static_cast<char>(orientation)).append("\0\0", 2);
    exif.append("\0\0\0\0", 4);  // no next IFD
    const qsizetype length = exif.size() + 2;
    QByteArray segment("\xff\xe1", 2);
    segment.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xff)).append(exif);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

TEST(ClipboardImageDecoder, JpegsComeAsTheirExifOrientationShowsThem) {
    // Coded 60x30: red, blue over green, white.
    QImage coded(60, 30, QImage::Format_RGB32);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 60; ++x) {
            coded.setPixel(x, y,
                           y < 15 ? (x < 30 ? qRgb(255, 0, 0) : qRgb(0, 0, 255))
                                  : (x < 30 ? qRgb(0, 255, 0) : qRgb(255, 255, 255)));
        }
    }
    const QByteArray jpeg = written(coded, "JPEG");
    const QRgb red = qRgb(255, 0, 0), blue = qRgb(0, 0, 255), green = qRgb(0, 255, 0), white = qRgb(255, 255, 255);
    struct Case {
        int orientation;
        std::uint32_t width, height;
        QRgb top_left, top_right, bottom_left, bottom_right;
    };
    const Case cases[] = {
        {1, 60, 30, red, blue, green, white}, {3, 60, 30, white, green, blue, red},  // turned half a turn
        {6, 30, 60, green, red, white, blue},                                        // a quarter turn clockwise
        {8, 30, 60, blue, white, red, green},                                        // a quarter turn anticlockwise
        {2, 60, 30, blue, red, white, green},                                        // mirrored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        const Result<ClipboardImage> image =
            decode_clipboard_image(with_orientation(jpeg, c.orientation), "image/jpeg");
        ASSERT_TRUE(image.ok()) << image.error().text.toStdString();
        ASSERT_EQ(image.value().width, c.width);
        ASSERT_EQ(image.value().height, c.height);
        const std::uint32_t right = c.width - 8, bottom = c.height - 8;
        const std::pair<QRgb, QRgb> corners[] = {{pixel_at(image.value(), 7, 7), c.top_left},
                                                 {pixel_at(image.value(), right, 7), c.top_right},
                                                 {pixel_at(image.value(), 7, bottom), c.bottom_left},
                                                 {pixel_at(image.value(), right, bottom), c.bottom_right}};
        for (const auto& [got, expected] : corners) {
            EXPECT_NEAR(qRed(got), qRed(expected), 12);
            EXPECT_NEAR(qGreen(got), qGreen(expected), 12);
            EXPECT_NEAR(qBlue(got), qBlue(expected), 12);
            EXPECT_EQ(qAlpha(got), 255);
        }
    }
}

}  // namespace
}  // namespace qm
