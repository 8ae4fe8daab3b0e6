#pragma once
// Clipboard images as PNG files: the names and contents of the files in the
// images folder, and decoding the PNG data that other programs put on the
// clipboard.
#include <QByteArray>
#include <QString>
#include <cstdint>

#include "common/result.h"
#include "platform/clipboard_reader.h"
#include "platform/clock.h"

namespace qm {

class App;

struct SavedImage {
    QString file_name;
    QString file_path;
};

// A clipboard image ready for its file: the name it was given when it was
// copied and its rows, filtered and compressed, so that saving it again after
// a failure costs only the write.
struct EncodedImage {
    QString file_name;
    QByteArray scanlines;  // the zlib stream of the filtered rows; empty for a side of 0
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The file system's error as the images' records show it, with its number.
Error os_failure(int code);
// A save that failed this way may go through later: a full disk or quota, no
// descriptor left, an I/O error.
bool save_failure_passes(const Error& error);

// Larger images are refused when decoding: a few bytes of PNG can claim
// dimensions that no memory holds.
inline constexpr std::uint64_t kMaxDecodedImageBytes = std::uint64_t{1} << 30;
// An error saying why when width x height RGBA pixels exceed that.
Result<void> check_decoded_size(std::uint64_t width, std::uint64_t height);

// "%Y%m%d%H%M%S-<random v4 UUID, lower case, hyphenated>.png", 55 characters.
QString image_file_name(const Clock& clock);

// Writes the first 4*width*height bytes of `rgba` as a PNG with only IHDR, IDAT
// and IEND. The file appears at `path` only once it is complete.
Result<void> write_png_file(const QString& path, const QByteArray& rgba, std::uint32_t width, std::uint32_t height);

// Names a clipboard image and compresses its first 4*width*height bytes;
// refuses a buffer shorter than that.
Result<EncodedImage> encode_clipboard_image(const ClipboardImage& image, const Clock& clock);
// Writes an encoded image into the images folder (created again when missing)
// and answers its name and absolute path.
Result<SavedImage> store_clipboard_image(const App& app, const EncodedImage& image);
// Both: saves a new clipboard image.
Result<SavedImage> save_clipboard_image(const App& app, const ClipboardImage& image, const Clock& clock);

// Any PNG a standard decoder reads, as straight 8-bit RGBA with the file's own
// values: no gamma or colour-space conversion; 16-bit samples give their high byte.
Result<ClipboardImage> decode_png(const QByteArray& png);

}  // namespace qm
