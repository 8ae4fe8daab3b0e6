#include "platform/x11/clipboard_image_decoder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <cstring>

#include "monitor/clipboard_image.h"

namespace qm {
namespace {

// Tells whether the decoder asked for data after it had read them all: it
// found them cut short. Unbuffered, so each read is the decoder's own request.
class SourceData final : public QBuffer {
public:
    explicit SourceData(const QByteArray& data) {
        setData(data);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool ran_out() const { return ran_out_; }
    void forget_reads() { ran_out_ = false; }

protected:
    qint64 readData(char* out, qint64 wanted) override {
        const qint64 got = QBuffer::readData(out, wanted);
        if (wanted > 0 && got <= 0) ran_out_ = true;
        return got;
    }

private:
    bool ran_out_ = false;
};

Result<ClipboardImage> decode_with_qt(const QByteArray& data, const QByteArray& type) {
    SourceData source(data);
    QImageReader reader(&source);
    reader.setAutoTransform(true);  // as viewers show it, a JPEG's EXIF orientation applied
    const QSize size = reader.size();
    if (size.isValid()) {
        if (Result<void> fits = check_decoded_size(size.width(), size.height()); !fits) return fits.error();
    }
    // Qt's decoders fill an image of the right size and format that they are
    // given, and some stop without a word where the data end (a BMP's rows stay
    // as they were): a cleared one leaves nothing of earlier memory. A decoder
    // that asked for more once the data were read saw them cut short.
    QImage image;
    const QImage::Format format = reader.imageFormat();
    if (size.isValid() && format != QImage::Format_Invalid) {
        image = QImage(size, format);
        image.fill(0u);
    }
    source.forget_reads();
    if (!reader.read(&image) || image.isNull()) {
        return fail("unreadable " + QString::fromLatin1(type) + ": " + reader.errorString());
    }
    if (source.ran_out()) {
        return fail("unreadable " + QString::fromLatin1(type) + ": the data end before the image does");
    }
    image = std::move(image).convertToFormat(QImage::Format_RGBA8888);  // straight alpha
    ClipboardImage out;
    out.width = static_cast<std::uint32_t>(image.width());
    out.height = static_cast<std::uint32_t>(image.height());
    const qsizetype row = qsizetype{4} * image.width();
    out.rgba = QByteArray(row * image.height(), Qt::Uninitialized);
    for (int y = 0; y < image.height(); ++y) {
        std::memcpy(out.rgba.data() + row * y, image.constScanLine(y), static_cast<std::size_t>(row));
    }
    return out;
}

}  // namespace

Result<ClipboardImage> decode_clipboard_image(const QByteArray& data, const QByteArray& type) {
    if (type == "image/png") return decode_png(data);  // libpng keeps the file's own values
    return decode_with_qt(data, type);
}

}  // namespace qm
