#pragma once
// Decoding the image data that other programs offer on the clipboard into the
// monitor's RGBA pixels, whatever type they offer, without a connection to the
// X server.
#include <QByteArray>

#include "common/result.h"
#include "platform/clipboard_reader.h"

namespace qm {

// `type` is the offered MIME type, "image/png" or any type Qt reads. The
// picture comes as viewers show it (a JPEG's EXIF orientation applied). Data
// cut short give an error once the decoder has asked for more than they hold;
// a decoder that stops at their end without asking leaves what it did not
// write as zero bits (transparent, or black where the type has no alpha),
// never as whatever the memory held.
Result<ClipboardImage> decode_clipboard_image(const QByteArray& data, const QByteArray& type);

}  // namespace qm
