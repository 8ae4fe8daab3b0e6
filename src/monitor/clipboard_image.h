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

// Saves a new clipboard image into the images folder (created again when
// missing) and answers its name and absolute path.
Result<SavedImage> save_clipboard_image(const App& app, const ClipboardImage& image, const Clock& clock);

// Any PNG a standard decoder reads, as straight 8-bit RGBA with the file's own
// values: no gamma or colour-space conversion; 16-bit samples give their high byte.
Result<ClipboardImage> decode_png(const QByteArray& png);

}  // namespace qm
