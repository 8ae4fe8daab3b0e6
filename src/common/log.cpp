#include "common/log.h"

#include <algorithm>
#include <cstdio>

namespace qm::log {

const char* level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

namespace {

// Room kept for " [… N more bytes]".
constexpr std::size_t kMarkRoom = 48;

// The length of the UTF-8 sequence at text[at], with its code point in `code`;
// 0 when the bytes there are not one well-formed sequence.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Sequence length, the bits the lead byte carries, and the least code
    // point that needs this length (shorter forms are not well-formed).
    struct Form {
        unsigned char mask, bits;
        std::size_t length;
        char32_t least;
    };
    static constexpr Form kForms[] = {
        {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const Form* form = nullptr;
    for (const Form& f : kForms)
        if ((lead & f.mask) == f.bits) form = &f;
    if (!form) return 0;
    const std::size_t length = form->length;
    code = lead & static_cast<unsigned char>(~form->mask);
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if ((length > 1 && code < form->least) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// What would end a line, or make a line read as something else: C0 and C1
// controls, DEL, the Unicode line and paragraph separators, direction marks.
bool needs_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_of(char32_t c) {
    switch (c) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    return buffer;
}

// Appends `text` escaped as long as `out` stays within `limit` bytes, never
// cutting a character or an escape; answers how many bytes of `text` it took.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t limit) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t at = 0;
    std::string escaped;
    while (at < text.size()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, at, code);
        std::string_view piece = length == 0 ? kReplacement : text.substr(at, length);
        if (length != 0 && needs_escape(code)) {
            escaped = escape_of(code);
            piece = escaped;
        }
        if (out.size() + piece.size() > limit) break;
        out += piece;
        at += length == 0 ? 1 : length;
    }
    return at;
}

// `text` escaped, or as much of it as fits within `limit` bytes of `out`
// followed by the mark that says how much is missing.
void append_capped(std::string& out, std::string_view text, std::size_t limit) {
    const std::size_t taken = append_escaped(out, text, limit > kMarkRoom ? limit - kMarkRoom : 0);
    if (taken == text.size()) return;
    // The rest may still fit in the room kept for the mark.
    const std::size_t mark_at = out.size();
    if (taken + append_escaped(out, text.substr(taken), limit) == text.size()) return;
    out.resize(mark_at);
    out += " [… " + std::to_string(text.size() - taken) + " more bytes]";
}

}  // namespace

std::string format_log_line(Level level, std::string_view target, std::string_view message) {
    const std::string_view level_part = level_text(level);
    std::string line;
    line.reserve(std::min(level_part.size() + target.size() + message.size() + 4, kMaxLogLineBytes));
    line += '[';
    line += level_part;
    line += ' ';
    append_capped(line, target, line.size() + kMaxLogTargetBytes);
    line += "] ";
    append_capped(line, message, kMaxLogLineBytes);
    return line;
}

void Facility::add_target(std::unique_ptr<Target> target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(std::move(target));
}

void Facility::record(Level level, std::string_view target, std::string_view message) {
    // Lower numbers are less severe; anything below the maximum level is dropped unformatted.
    if (static_cast<int>(level) < static_cast<int>(max_level_)) return;
    const std::string line = format_log_line(level, target, message);
    std::lock_guard lock(mutex_);
    for (const auto& t : targets_) t->write(level, line);
}

namespace {

std::mutex& logger_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Facility>& logger() {
    static std::shared_ptr<Facility> facility;
    return facility;
}

std::shared_ptr<Facility> current() {
    std::lock_guard lock(logger_mutex());
    return logger();
}

}  // namespace

void install(std::shared_ptr<Facility> facility) {
    std::lock_guard lock(logger_mutex());
    logger() = std::move(facility);
}

void uninstall() { install(nullptr); }

void record(Level level, std::string_view target, std::string_view message) {
    // The copy keeps the facility alive while it writes, even if it is replaced meanwhile.
    if (const auto facility = current()) facility->record(level, target, message);
}

}  // namespace qm::log
