// Draws the application icon: a light-blue rounded square with a teal quill
// stroke and a violet ink stroke, at any size, from one vector drawing.
//
//   draw_icon icons <dir>        the bundle icons and the 1024 x 1024 logo
//   draw_icon rgba16 <out.cpp>   the 16 x 16 default window icon as RGBA bytes
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QtEndian>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const QString& message) {
    std::fprintf(stderr, "draw_icon: %s\n", qPrintable(message));
    std::exit(1);
}

// The drawing is laid out on a 1024-unit square. The tile keeps a margin of
// 1/16 of the size on every side, so the top row of the 16-pixel icon stays clear.
QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 1024.0, size / 1024.0);

    const QRectF tile(64, 64, 896, 896);
    QLinearGradient sky(tile.topLeft(), tile.bottomRight());
    sky.setColorAt(0, QColor("#d6efff"));
    sky.setColorAt(1, QColor("#a9d8fb"));
    p.setPen(Qt::NoPen);
    p.setBrush(sky);
    p.drawRoundedRect(tile, 200, 200);

    // The quill: a teal feather tapering to its nib at the lower left, split by its shaft.
    QPainterPath feather;
    feather.moveTo(292, 742);
    feather.cubicTo(330, 560, 470, 330, 800, 214);
    feather.cubicTo(760, 420, 560, 640, 292, 742);
    p.setPen(QPen(QColor("#0f9d8f"), 40, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor("#14b3a2"));
    p.drawPath(feather);
    QPainterPath shaft;
    shaft.moveTo(330, 690);
    shaft.cubicTo(450, 540, 600, 380, 760, 256);
    p.setPen(QPen(QColor("#e9fbf8"), 22, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shaft);

    // The ink: a violet wave under the nib.
    QPainterPath ink;
    ink.moveTo(240, 830);
    ink.cubicTo(370, 750, 460, 910, 590, 830);
    ink.cubicTo(660, 788, 720, 800, 780, 828);
    QPen violet(QColor("#7c4ddb"), 84, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(violet);
    p.drawPath(ink);
    p.end();
    return image;
}

QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) die("cannot encode a PNG");
    return bytes;
}

void write_file(const QString& path, const QByteArray& bytes) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) die("cannot write " + path);
}

void append_be32(QByteArray& out, quint32 v) {
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

void append_le16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void append_le32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Apple icon container: "icns", total length, then typed PNG entries
// (ic07 128 px, ic08 256 px, ic10 1024 px), lengths big-endian and inclusive.
QByteArray icns(const std::vector<std::pair<const char*, QByteArray>>& entries) {
    QByteArray body;
    for (const auto& [type, png] : entries) {
        body.append(type, 4);
        append_be32(body, static_cast<quint32>(png.size() + 8));
        body.append(png);
    }
    QByteArray out("icns");
    append_be32(out, static_cast<quint32>(body.size() + 8));
    return out + body;
}

// Windows icon file with PNG-compressed images: a directory of 16-byte
// entries (0 stands for 256 pixels), then the images.
QByteArray ico(const std::vector<std::pair<int, QByteArray>>& images) {
    QByteArray out;
    append_le16(out, 0);
    append_le16(out, 1);
    append_le16(out, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (const auto& [size, png] : images) {
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0');  // no palette
        out.append('\0');
        append_le16(out, 1);   // planes
        append_le16(out, 32);  // bits per pixel
        append_le32(out, static_cast<quint32>(png.size()));
        append_le32(out, offset);
        offset += static_cast<quint32>(png.size());
    }
    for (const auto& image : images) out.append(image.second);
    return out;
}

void write_icons(const QString& dir) {
    if (!QDir().mkpath(dir)) die("cannot create " + dir);
    const QDir out(dir);
    write_file(out.filePath("32x32.png"), png_bytes(draw_icon(32)));
    write_file(out.filePath("128x128.png"), png_bytes(draw_icon(128)));
    write_file(out.filePath("128x128@2x.png"), png_bytes(draw_icon(256)));
    write_file(out.filePath("logo.png"), png_bytes(draw_icon(1024)));
    write_file(out.filePath("icon.icns"), icns({{"ic07", png_bytes(draw_icon(128))},
                                                {"ic08", png_bytes(draw_icon(256))},
                                                {"ic10", png_bytes(draw_icon(1024))}}));
    write_file(out.filePath("icon.ico"), ico({{16, png_bytes(draw_icon(16))},
                                              {32, png_bytes(draw_icon(32))},
                                              {48, png_bytes(draw_icon(48))},
                                              {256, png_bytes(draw_icon(256))}}));
}

void write_rgba16(const QString& path) {
    const QImage rgba = draw_icon(16).convertToFormat(QImage::Format_RGBA8888);
    for (int x = 0; x < 16; ++x) {
        if (qAlpha(rgba.pixel(x, 0)) != 0) die("the top row of the 16-pixel icon must stay transparent");
    }
    std::string src =
        "// Generated by tools/draw_icon: the 16 x 16 application icon, RGBA, rows top to bottom.\n"
        "#include \"config/default_icon.h\"\n\nnamespace qm {\nnamespace {\n\n"
        "constexpr std::uint8_t kPixels[1024] = {";
    for (int y = 0; y < 16; ++y) {
        const uchar* row = rgba.constScanLine(y);
        src += "\n   ";
        for (int i = 0; i < 64; ++i) src += " " + std::to_string(row[i]) + ",";
    }
    src +=
        "\n};\n\n}  // namespace\n\nstd::span<const std::uint8_t, 1024> default_window_icon_rgba() { return kPixels; "
        "}\n\n"
        "}  // namespace qm\n";
    const QByteArray bytes = QByteArray::fromStdString(src);
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) return;
    existing.close();
    write_file(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "icons") {
        write_icons(QString::fromLocal8Bit(argv[2]));
    } else if (mode == "rgba16") {
        write_rgba16(QString::fromLocal8Bit(argv[2]));
    } else {
        std::fprintf(stderr, "usage: draw_icon icons <dir> | draw_icon rgba16 <out.cpp>\n");
        return 2;
    }
    return 0;
}
