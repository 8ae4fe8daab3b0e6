#pragma once
// The X11 clipboard reader: its own connection to the X server, unmapped
// windows that receive the transfers, and XFixes notifications of new owners
// for the change count.
#include <memory>

#include "platform/clipboard_reader.h"

namespace qm {

// A wait ends early when another program takes the clipboard.
struct X11ReaderTimeouts {
    int answer_ms = 5000;     // the owner's first answer, and each INCR chunk
    int transfer_ms = 30000;  // one whole transfer
    // The pause before an owner that stopped answering is asked again; it
    // doubles with each further silence, up to kMaxRetryMs.
    int retry_ms = 1000;
    static constexpr int kMaxRetryMs = 30000;
};

class X11ClipboardReader final : public ClipboardReader {
public:
    // `display` null: $DISPLAY.
    explicit X11ClipboardReader(const char* display = nullptr, X11ReaderTimeouts timeouts = {});
    ~X11ClipboardReader() override;

    bool connected() const;

    Result<QString> read_text() override;
    Result<ClipboardImage> read_image() override;
    std::optional<std::uint64_t> change_count() override;
    bool wait_for_change(std::chrono::milliseconds timeout) override;
    void interrupt() override;
    bool owner_unchanged() override;
    bool known_empty() override;
    std::vector<QString> take_notices() override;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
