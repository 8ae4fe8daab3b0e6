// libFuzzer target for the tray texts readers: any input must give a record
// or a positioned error, never a crash or a leak, and the readers must agree
// with each other however the bytes arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tray/tray_texts.h"

namespace {

// Hands the text out in small uneven pieces, so look-ahead crosses refills.
class ChunkedSource : public qm::ByteSource {
public:
    explicit ChunkedSource(std::string_view text) : text_(text) {}
    long read(char* buffer, std::size_t capacity, std::string&) override {
        const std::size_t n = std::min({capacity, text_.size() - offset_, 1 + offset_ % 7});
        text_.copy(buffer, n, offset_);
        offset_ += n;
        return static_cast<long>(n);
    }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
};

std::string json_string(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string compact(const qm::Tray& t) {
    return "{\"settings\":" + json_string(t.settings) + ",\"checkUpdate\":" + json_string(t.checkUpdate) +
           ",\"about\":" + json_string(t.about) + ",\"restart\":" + json_string(t.restart) +
           ",\"exit\":" + json_string(t.exit) + "}";
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

template <class T>
void require_positioned(const qm::Parsed<T>& parsed, std::size_t size) {
    if (parsed) return;
    require(!parsed.error.message.empty());
    require(parsed.error.line >= 1);  // an in-memory text never fails to read
    require(parsed.error.column <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto tray = qm::parse_tray(text);
    require_positioned(tray, size);

    qm::TextSource whole(text);
    const auto config = qm::parse_language_config(whole);
    require_positioned(config, size);
    ChunkedSource pieces(text);
    const auto chunked = qm::parse_language_config(pieces);
    require(config.value == chunked.value);
    require(config.error.text() == chunked.error.text());

    // A tray that reads alone reads the same inside a document, and what it
    // read writes back to the same texts.
    if (tray) {
        const std::string wrapped = "{\"tray\":" + std::string(text) + "}";
        qm::TextSource document(wrapped);
        const auto inside = qm::parse_language_config(document);
        require(inside && inside.value->tray == *tray.value);
        const auto again = qm::parse_tray(compact(*tray.value));
        require(again && *again.value == *tray.value);
    }
    return 0;
}
