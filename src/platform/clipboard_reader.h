#pragma once
// Reading the system clipboard from a worker thread. The system's reader has
// its own connection to the display, so it never touches the GUI thread's
// clipboard object.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace qm {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom without gaps.
struct ClipboardImage {
    QByteArray rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class ClipboardReader {
public:
    virtual ~ClipboardReader() = default;

    // An error when the clipboard holds no text, or it could not be read.
    virtual Result<QString> read_text() = 0;
    // An error when the clipboard holds no image, or it could not be read.
    virtual Result<ClipboardImage> read_image() = 0;

    // Advances whenever the clipboard may hold something new: a new owner, or a
    // read that could not tell what the clipboard holds. Nothing when the reader
    // cannot tell; then every cycle reads in full.
    virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }

    // Blocks until the change count may have advanced, `timeout` passes or
    // interrupt() is called. False when the reader cannot wait for changes; the
    // caller then polls.
    virtual bool wait_for_change(std::chrono::milliseconds /*timeout*/) { return false; }

    // Ends a read or a wait in progress on another thread, and every later one.
    // Thread-safe.
    virtual void interrupt() {}

    // True when the reader can tell that the clipboard still has the owner of
    // its last read and that it would have noticed a new one; a read in full
    // would then only move the same data again.
    virtual bool owner_unchanged() { return false; }

    // True when the reader can tell that the clipboard has no owner now and
    // that it would notice a new one: until the change count advances there is
    // nothing to read.
    virtual bool known_empty() { return false; }

    // What the reads since the last call gave up on and why (a transfer
    // abandoned, an image skipped), each once per owner: the monitor logs it.
    virtual std::vector<QString> take_notices() { return {}; }
};

// The reader of the desktop's clipboard (X11 on this platform). Never null:
// without a display its reads fail.
std::unique_ptr<ClipboardReader> system_clipboard_reader();

}  // namespace qm
