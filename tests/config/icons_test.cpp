// The committed icon files are well-formed containers and show the same
// drawing as the default window icon compiled into the program.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QtEndian>

#include "config/default_icon.h"

namespace qm {
namespace {

// Reads a file from the icons directory whose path is compiled in as QM_ICONS_DIR. A missing file
// records a failure but still returns empty bytes, so the caller's own checks then fail too.
QByteArray icon_file(const char* name) {
    QFile f(QStringLiteral(QM_ICONS_DIR "/") + name);
    if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "missing icons/" << name;
    return f.readAll();
}

// The conversion to RGBA8888 lets scan lines be compared byte for byte with the built-in icon.
// Bytes that do not decode give a null image, whose width is 0.
QImage png(const QByteArray& bytes) {
    QImage image;
    image.loadFromData(bytes, "PNG");
    return image.convertToFormat(QImage::Format_RGBA8888);
}

TEST(Icons, PngFilesHaveTheirSizes) {
    struct Case {
        const char* name;
        int size;
    };
    for (const Case c :
         {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}, Case{"logo.png", 1024}}) {
        const QImage image = png(icon_file(c.name));
        EXPECT_EQ(image.size(), QSize(c.size, c.size)) << c.name;
        EXPECT_TRUE(image.hasAlphaChannel()) << c.name;
    }
}

TEST(Icons, IcnsHoldsThreePngEntries) {
    const QByteArray icns = icon_file("icon.icns");
    ASSERT_GE(icns.size(), 8);
    EXPECT_EQ(icns.left(4), "icns");
    // The container starts with a 4-byte tag and a big-endian total length that must equal the
    // file size.
    EXPECT_EQ(qFromBigEndian<quint32>(icns.constData() + 4), quint32(icns.size()));
    QList<std::pair<QByteArray, int>> entries;
    // Each entry has a 4-byte type and a 4-byte big-endian length that counts these 8 bytes,
    // followed by a PNG. The asserts stop a bad length from reading past the end, or from looping
    // for ever on a length below 8.
    for (qsizetype at = 8; at < icns.size();) {
        ASSERT_LE(at + 8, icns.size());
        const quint32 length = qFromBigEndian<quint32>(icns.constData() + at + 4);
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + qsizetype(length), icns.size());
        entries.append({icns.mid(at, 4), png(icns.mid(at + 8, length - 8)).width()});
        at += length;
    }
    EXPECT_EQ(entries, (QList<std::pair<QByteArray, int>>{{"ic07", 128}, {"ic08", 256}, {"ic10", 1024}}));
}

TEST(Icons, IcoHoldsFourPngImagesAndItsSixteenIsTheWindowIcon) {
    const QByteArray ico = icon_file("icon.ico");
    ASSERT_GE(ico.size(), 6);
    // The ICO header is reserved 0, type 1 and then the image count, each a little-endian 16-bit
    // number.
    EXPECT_EQ(qFromLittleEndian<quint16>(ico.constData()), 0);
    EXPECT_EQ(qFromLittleEndian<quint16>(ico.constData() + 2), 1);
    const int count = qFromLittleEndian<quint16>(ico.constData() + 4);
    ASSERT_EQ(count, 4);
    QList<int> sizes;
    QImage sixteen;
    for (int i = 0; i < count; ++i) {
        // Directory entries are 16 bytes each, starting at offset 6. Byte 0 is the width, where 0
        // stands for 256, and bytes 8 and 12 hold the data length and offset.
        const char* entry = ico.constData() + 6 + 16 * i;
        const int width = static_cast<unsigned char>(entry[0]) == 0 ? 256 : static_cast<unsigned char>(entry[0]);
        const quint32 length = qFromLittleEndian<quint32>(entry + 8);
        const quint32 offset = qFromLittleEndian<quint32>(entry + 12);
        ASSERT_LE(qsizetype(offset) + qsizetype(length), ico.size());
        const QImage image = png(ico.mid(offset, length));
        EXPECT_EQ(image.width(), width);
        sizes.append(width);
        if (width == 16) sixteen = image;
    }
    EXPECT_EQ(sizes, (QList<int>{16, 32, 48, 256}));

    ASSERT_EQ(sixteen.size(), QSize(16, 16));
    const auto rgba = default_window_icon_rgba();
    for (int y = 0; y < 16; ++y) {
        // 64 bytes = 16 pixels × 4 RGBA bytes.
        const QByteArray row(reinterpret_cast<const char*>(sixteen.constScanLine(y)), 64);
        const QByteArray expected(reinterpret_cast<const char*>(rgba.data()) + y * 64, 64);
        EXPECT_EQ(row, expected) << "row " << y << ": icons/ is out of date; run tools/make-icons";
    }
}

}  // namespace
}  // namespace qm
