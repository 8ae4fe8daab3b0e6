/*
 * Parses the tray's texts from JSON, pulling one byte at a time from a `ByteSource`, which is
 * either an in-memory `TextSource` or a `FileSource` opened without blocking on special files.
 * `JsonReader` holds the look-ahead byte, the line and column, and a scratch buffer for decoded
 * strings. The record readers build on it: `parse_language_config` reads a `LanguageConfig` whose
 * "tray" member goes through `parse_tray_from_reader` to a `Tray`. Each record may be an object
 * with named members or an array of its values in order. Unknown members are skipped whole. Every
 * error stops the parse and comes back as a `TextsError` with the position where it was found.
 */
#include "tray/tray_texts.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os_error.h"

namespace qm {

namespace {

// Look-ahead values below zero, so they never collide with a byte, which runs from 0 to 255: the
// input ended, the source failed, or no byte is held yet.
constexpr int kEnd = -1;
constexpr int kFailed = -2;
constexpr int kNone = -3;

// How many records may be open at once; `read_record` takes one level per object or array and
// gives it back when that body ends.
constexpr std::uint8_t kNestingBudget = 128;

// Ordered by field index: `tray_field_index` and the array form of a `Tray` both count in this
// order, and `TrayFields::take` builds the `Tray` in it.
constexpr std::array<std::string_view, 5> kTrayFieldNames = {"settings", "checkUpdate", "about", "restart", "exit"};

// An error on its way out of the readers. The record readers make some
// without a position (missing field, invalid type, ...); those take the
// reader's position where the record or the text ends.
struct Fault {
    TextsError error;
    // False until `JsonReader::place` writes the reader's current line and column into the error.
    bool placed = true;
};
using Status = std::optional<Fault>;

bool is_whitespace(int b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(int b) { return b >= '0' && b <= '9'; }

int hex_value(int b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Encodes one code point as one to four UTF-8 bytes; for example, U+20AC takes the three-byte
// branch and yields E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Checks the raw bytes of a string one at a time, so that a bad sequence is
// reported at the byte that breaks it.
class Utf8Check {
public:
    bool accept(int b) {
        // At a sequence start, the lead byte sets how many continuation bytes must follow; C0, C1
        // and F5..FF can never lead, so they fail here.
        if (need_ == 0) {
            if (b < 0x80) return true;
            lo_ = 0x80;
            hi_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                need_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need_ = 2;
                if (b == 0xE0) lo_ = 0xA0;  // overlong
                if (b == 0xED) hi_ = 0x9F;  // surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                need_ = 3;
                if (b == 0xF0) lo_ = 0x90;  // overlong
                if (b == 0xF4) hi_ = 0x8F;  // above U+10FFFF
            } else {
                return false;
            }
            return true;
        }
        // A continuation byte must fall in the current range; only the first one after E0, ED, F0
        // or F4 has the narrowed range, and the rest go back to 80..BF.
        if (b < lo_ || b > hi_) return false;
        --need_;
        lo_ = 0x80;
        hi_ = 0xBF;
        return true;
    }

private:
    // Continuation bytes still owed, and the range the next one must fall in.
    int need_ = 0;
    int lo_ = 0x80;
    int hi_ = 0xBF;
};

// A "C" locale made once, so that `strtod_l` takes "." as the decimal point whatever locale the
// process runs in.
const locale_t& c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// How an invalid-type error names a number; nullopt when it is out of range.
std::optional<std::string> describe_number(const std::string& text) {
    // Text without a fraction or exponent is tried as an integer first: non-negative values up to
    // the largest 64-bit unsigned, negative ones down to minus two to the 63rd.
    if (text.find_first_of(".eE") == std::string::npos) {
        const bool negative = text[0] == '-';
        const char* first = text.data() + (negative ? 1 : 0);
        const char* last = text.data() + text.size();
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(first, last, magnitude);
        if (ec == std::errc() && end == last) {
            if (!negative) return "integer `" + text + "`";
            // "-0" has magnitude zero and so falls through to the floating-point path: strtod
            // gives -0.0, `to_chars` prints "-0", and the result is "floating point `-0.0`".
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) return "integer `" + text + "`";
        }
    }
    // Any other number, including integers too large for 64 bits, is shown as a double; one that
    // overflows to infinity, such as 1e400, counts as out of range.
    const double value = strtod_l(text.c_str(), nullptr, c_locale());
    if (std::isinf(value)) return std::nullopt;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string shown(buffer, end);
    // The shortest form of a whole double has no point or exponent, so ".0" is added to mark it as
    // floating point.
    if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
    return "floating point `" + shown + "`";
}

// Names the expected type for `invalid_type` when a tray text is not a string.
void expecting_a_string(std::string& out) { out += "a string"; }

}  // namespace

class JsonReader {
public:
    explicit JsonReader(ByteSource& input) : input_(input) {}

    // Fetches at most one byte ahead; later calls answer the same byte until `eat` consumes it.
    int peek() {
        if (ahead_ == kNone) ahead_ = fetch();
        return ahead_;
    }
    // Consumes the byte that peek() answered.
    void eat() {
        // The end and a failed read are never consumed, so every later peek answers them again
        // without calling the source.
        if (ahead_ >= 0) ahead_ = kNone;
    }
    int next() {
        const int b = peek();
        eat();
        return b;
    }
    int skip_whitespace() {
        int b = peek();
        while (is_whitespace(b)) {
            eat();
            b = peek();
        }
        return b;
    }

    const std::string& scratch() const { return scratch_; }

    // Positions point at the last byte fetched: the line counts from 1, and the column counts
    // bytes from 1 after each newline.
    Fault here(std::string message) const { return Fault{{std::move(message), line_, column_}, true}; }
    Fault io() const { return Fault{{io_error_, 0, 0}, true}; }
    // The end of input or a failed read, whichever `b` is.
    Fault stopped(int b, std::string_view at_end) const { return b == kFailed ? io() : here(std::string(at_end)); }
    static Fault unplaced(std::string message) { return Fault{{std::move(message), 0, 0}, false}; }
    // Gives a position only to an error that has none; an error that already has one keeps it.
    void place(Fault& fault) const {
        if (fault.placed) return;
        fault.error.line = line_;
        fault.error.column = column_;
        fault.placed = true;
    }

    // Fails once the budget is used up; each successful call must be matched by `give_back_level`.
    bool take_level() {
        if (depth_budget_ == 0) return false;
        --depth_budget_;
        return true;
    }
    void give_back_level() { ++depth_budget_; }

    // The rest of a string whose opening quote is consumed; with `keep` the
    // decoded bytes are left in the scratch buffer.
    Status read_string_body(bool keep) {
        // With `keep` false nothing is stored, so skipping a string leaves the decoded text from
        // the last kept string untouched.
        if (keep) scratch_.clear();
        Utf8Check utf8;
        for (;;) {
            const int b = next();
            if (b < 0) return stopped(b, "EOF while parsing a string");
            // Each byte is checked as UTF-8 before its meaning is looked at, so a quote or a
            // backslash in the middle of a multi-byte sequence is reported as a bad code point.
            if (!utf8.accept(b)) return here("invalid unicode code point");
            if (b == '"') return std::nullopt;
            if (b == '\\') {
                if (auto fault = read_escape(keep)) return fault;
                continue;
            }
            if (b < 0x20) return here("control character (\\u0000-\\u001F) found while parsing a string");
            if (keep) scratch_.push_back(static_cast<char>(b));
        }
    }

    // The rest of "null", "true" or "false" after its first byte.
    Status read_literal_rest(std::string_view rest) {
        // The first byte was already consumed by the caller, which chose `rest` from it; each of
        // the remaining bytes must match exactly.
        for (char expected : rest) {
            const int b = next();
            if (b < 0) return stopped(b, "EOF while parsing a value");
            if (b != static_cast<unsigned char>(expected)) return here("expected ident");
        }
        return std::nullopt;
    }

    // A number starting at the look-ahead; its text goes to `text` when given.
    Status read_number(std::string* text) {
        // Collects the accepted bytes only when the caller asked for the text, which `skip_value`
        // does not.
        auto keep = [text](int b) {
            if (text) text->push_back(static_cast<char>(b));
        };
        int b = next();
        if (b == '-') {
            keep(b);
            b = next();
            if (b < 0) return stopped(b, "EOF while parsing a value");
        }
        // A leading zero may not be followed by another digit, so "01" fails at the second byte.
        if (b == '0') {
            keep(b);
            if (is_digit(peek())) return here("invalid number");
        } else if (is_digit(b)) {
            keep(b);
            while (is_digit(peek())) keep(next());
        } else {
            return here("invalid number");
        }
        if (peek() == '.') {
            keep(next());
            bool any = false;
            while (is_digit(peek())) {
                keep(next());
                any = true;
            }
            // A point must have at least one digit after it; "1." fails, and "1." at the very end
            // reports the end of input.
            if (!any) return stopped_or(peek(), "invalid number");
        }
        // In the exponent the sign is optional but a digit is required: "1e+" followed by any
        // non-digit fails.
        if (peek() == 'e' || peek() == 'E') {
            keep(next());
            if (peek() == '+' || peek() == '-') keep(next());
            b = next();
            if (b < 0) return stopped(b, "EOF while parsing a value");
            if (!is_digit(b)) return here("invalid number");
            keep(b);
            while (is_digit(peek())) keep(next());
        }
        return std::nullopt;
    }

    // The value at the look-ahead read only to describe it: the invalid-type
    // error, or the syntax error that reading it met.
    Fault invalid_type(void (*expected)(std::string&)) {
        // The value is read only so the message can name what was found; the caller has already
        // chosen to fail.
        const int b = peek();
        std::string found;
        switch (b) {
            case 'n':
                eat();
                if (auto fault = read_literal_rest("ull")) return *fault;
                found = "null";
                break;
            case 't':
                eat();
                if (auto fault = read_literal_rest("rue")) return *fault;
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (auto fault = read_literal_rest("alse")) return *fault;
                found = "boolean `false`";
                break;
            case '"':
                eat();
                if (auto fault = read_string_body(true)) return *fault;
                found = "string " + debug_quoted(scratch_);
                break;
            // Arrays and objects are named without reading or consuming them, so the reader stays
            // at the open bracket.
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: {
                if (b == kFailed) return io();
                // The bytes allowed to start a number are "-" and the digits; any other byte
                // cannot start a value.
                if (b != '-' && !is_digit(b)) return here("expected value");
                std::string text;
                if (auto fault = read_number(&text)) return *fault;
                auto described = describe_number(text);
                if (!described) return here("number out of range");
                found = std::move(*described);
            }
        }
        std::string message = "invalid type: " + found + ", expected ";
        expected(message);
        // The invalid-type message carries no position; `place`, called by the caller, sets it.
        return unplaced(std::move(message));
    }

    // A `Tray` text: a JSON string, its decoded bytes copied to `out`.
    Status read_text(std::string& out) {
        // The only kind of value a tray text accepts; anything else becomes an invalid-type error
        // placed where the reader stopped.
        const int b = skip_whitespace();
        if (b < 0) return stopped(b, "EOF while parsing a value");
        if (b != '"') {
            Fault fault = invalid_type(expecting_a_string);
            place(fault);
            return fault;
        }
        eat();
        if (auto fault = read_string_body(true)) return fault;
        // The text is copied out because the next kept string reuses the scratch buffer.
        out = scratch_;
        return std::nullopt;
    }

    Status colon() {
        const int b = skip_whitespace();
        if (b == ':') {
            eat();
            return std::nullopt;
        }
        if (b < 0) return stopped(b, "EOF while parsing an object");
        return here("expected `:`");
    }

    // Skips one whole value of any depth. Open brackets are kept on a stack
    // of bytes, not on the call stack, so no nesting can overflow it.
    Status skip_value() {
        // Each entry is "[" or "{" for a container still open, and the innermost one is last.
        std::string open;
        for (;;) {
            const int b = skip_whitespace();
            switch (b) {
                case kFailed: return io();
                case kEnd: return here("EOF while parsing a value");
                case 'n':
                case 't':
                case 'f': {
                    eat();
                    if (auto fault = read_literal_rest(b == 'n' ? "ull" : b == 't' ? "rue" : "alse")) return fault;
                    break;
                }
                case '"':
                    eat();
                    if (auto fault = read_string_body(false)) return fault;
                    break;
                case '[':
                case '{': {
                    eat();
                    // An empty container closes at once, and the finished value then goes to the
                    // closing loop below.
                    open.push_back(static_cast<char>(b));
                    const int c = skip_whitespace();
                    if (c == (b == '[' ? ']' : '}')) {
                        eat();
                        open.pop_back();
                        break;
                    }
                    // An object's first member needs its key and colon before its value can be
                    // read.
                    if (b == '{') {
                        if (auto fault = skipped_key()) return fault;
                    }
                    // Returns to the outer loop, which reads the first element or member value of
                    // the container just opened.
                    continue;  // its first element or member value
                }
                default:
                    if (b != '-' && !is_digit(b)) return here("expected value");
                    if (auto fault = read_number(nullptr)) return fault;
            }
            // A value is complete: close what ends here, or go on to the next element.
            for (;;) {
                // With nothing open, the value just read was the whole value being skipped.
                if (open.empty()) return std::nullopt;
                const char frame = open.back();
                const int c = skip_whitespace();
                if (c == ',') {
                    eat();
                    if (frame == '{') {
                        if (auto fault = skipped_key()) return fault;
                    }
                    break;
                }
                if (c == (frame == '[' ? ']' : '}')) {
                    eat();
                    open.pop_back();
                    continue;
                }
                // Neither a comma nor the right closing bracket: the message depends on whether
                // the input ended or some other byte came.
                if (frame == '[') return stopped_or(c, "expected `,` or `]`", "EOF while parsing a list");
                return stopped_or(c, "expected `,` or `}`", "EOF while parsing an object");
            }
        }
    }

    // After the members of an object: its closing brace.
    Status end_object() {
        const int b = skip_whitespace();
        if (b == '}') {
            eat();
            return std::nullopt;
        }
        // After `read_members` returns without error the next byte is the closing brace, so these
        // branches run only when the body stopped early.
        if (b == ',') return here("trailing comma");
        return stopped_or(b, "trailing characters", "EOF while parsing an object");
    }

    // After the elements of an array: its closing bracket.
    Status end_array() {
        int b = skip_whitespace();
        if (b == ']') {
            eat();
            return std::nullopt;
        }
        // A comma where the closing bracket is expected means the array had one element too many,
        // or ended with a trailing comma.
        if (b == ',') {
            eat();
            b = skip_whitespace();
            return here(b == ']' ? "trailing comma" : "trailing characters");
        }
        return stopped_or(b, "trailing characters", "EOF while parsing a list");
    }

    // After the document: nothing but whitespace up to the end.
    Status end() {
        const int b = skip_whitespace();
        // Only the end of input is accepted; a read failure keeps its own message.
        if (b == kEnd) return std::nullopt;
        if (b == kFailed) return io();
        return here("trailing characters");
    }

private:
    int fetch() {
        // Refills the buffer only when it is drained; once the source reports an end or a failure,
        // that answer is kept and the source is not read again.
        if (pos_ == len_) {
            if (ended_ != 0) return ended_;
            const long n = input_.read(buffer_, sizeof buffer_, io_error_);
            if (n <= 0) {
                // A source answers zero at the end and a negative count on failure, with its error
                // text already in `io_error_`.
                ended_ = n < 0 ? kFailed : kEnd;
                return ended_;
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const auto b = static_cast<unsigned char>(buffer_[pos_++]);
        // A newline moves to the next line, so the column of the next byte becomes 1.
        if (b == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        return b;
    }

    // Without its third argument, an end of input is reported as the end of a value.
    Fault stopped_or(int b, std::string_view otherwise, std::string_view at_end = "EOF while parsing a value") const {
        if (b == kFailed) return io();
        return here(std::string(b == kEnd ? at_end : otherwise));
    }

    Status read_escape(bool keep) {
        const int b = next();
        if (b < 0) return stopped(b, "EOF while parsing a string");
        char decoded;
        switch (b) {
            case '"':
            case '\\':
            case '/': decoded = static_cast<char>(b); break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': return read_unicode_escape(keep);
            default: return here("invalid escape");
        }
        if (keep) scratch_.push_back(decoded);
        return std::nullopt;
    }

    Status read_hex4(std::uint32_t& n) {
        n = 0;
        for (int i = 0; i < 4; ++i) {
            const int b = next();
            if (b < 0) return stopped(b, "EOF while parsing a string");
            const int v = hex_value(b);
            if (v < 0) return here("invalid escape");
            n = n * 16 + static_cast<std::uint32_t>(v);
        }
        return std::nullopt;
    }

    // After "\u": one code point, or a surrogate pair written as two escapes.
    Status read_unicode_escape(bool keep) {
        std::uint32_t n;
        if (auto fault = read_hex4(n)) return fault;
        if (n >= 0xDC00 && n <= 0xDFFF) return here("lone trailing surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
            for (char expected : {'\\', 'u'}) {
                const int b = next();
                if (b < 0) return stopped(b, "EOF while parsing a string");
                if (b != expected) return here("unexpected end of hex escape");
            }
            std::uint32_t low;
            if (auto fault = read_hex4(low)) return fault;
            if (low < 0xDC00 || low > 0xDFFF) return here("lone leading surrogate in hex escape");
            // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        if (keep) append_utf8(scratch_, n);
        return std::nullopt;
    }

    // A member name inside a skipped object, and its colon.
    Status skipped_key() {
        const int b = skip_whitespace();
        // Keys are checked only for being strings; their text is thrown away.
        if (b != '"') return stopped_or(b, "key must be a string", "EOF while parsing an object");
        eat();
        if (auto fault = read_string_body(false)) return fault;
        return colon();
    }

    ByteSource& input_;
    // Filled by the source in blocks of up to this size; `pos_` and `len_` mark how much of the
    // current block is consumed.
    char buffer_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    int ended_ = 0;
    // Holds `kNone` when no byte is waiting, or else the byte or end marker that `peek` answered.
    int ahead_ = kNone;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    std::string scratch_;
    std::string io_error_;
    // Counts down as records open and up as they close, so a nesting deeper than the budget stops
    // with "recursion limit exceeded".
    std::uint8_t depth_budget_ = kNestingBudget;
};

namespace {

// The five texts of a `Tray` while its object or array is read.
struct TrayFields {
    // The index of an unknown key equals `count`, which tells `read_members` to skip its value.
    static constexpr std::size_t count = 5;
    static constexpr std::string_view length_text = "struct Tray with 5 elements";
    static void expecting(std::string& out) { expecting_tray(out); }
    static std::size_t index(std::string_view key) { return tray_field_index(key); }
    static std::string_view name(std::size_t i) { return kTrayFieldNames[i]; }

    bool has(std::size_t i) const { return values[i].has_value(); }
    Status read(JsonReader& reader, std::size_t i) {
        std::string text;
        if (auto fault = reader.read_text(text)) return fault;
        values[i] = std::move(text);
        return std::nullopt;
    }
    // Valid only once all five values are present, which `read_members` and `read_elements` both
    // guarantee before returning without error.
    Tray take() {
        return Tray{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), std::move(*values[3]),
                    std::move(*values[4])};
    }

    std::array<std::optional<std::string>, count> values;
};

// The one member of a `LanguageConfig`.
struct LanguageConfigFields {
    static constexpr std::size_t count = 1;
    static constexpr std::string_view length_text = "struct LanguageConfig with 1 element";
    static void expecting(std::string& out) { expecting_language_config(out); }
    // Index 1 equals `count`, so every key other than "tray" is skipped.
    static std::size_t index(std::string_view key) { return key == "tray" ? 0 : 1; }
    static std::string_view name(std::size_t) { return "tray"; }

    bool has(std::size_t) const { return tray.has_value(); }
    Status read(JsonReader& reader, std::size_t) {
        auto parsed = parse_tray_from_reader(reader);
        // The nested `Tray` reader has already placed its error, so it is marked placed and keeps
        // its own position.
        if (!parsed) return Fault{std::move(parsed.error), true};
        tray = std::move(parsed.value);
        return std::nullopt;
    }
    LanguageConfig take() { return LanguageConfig{std::move(*tray)}; }

    std::optional<Tray> tray;
};

template <class Fields>
Status read_members(JsonReader& reader, Fields& fields) {
    // `first` makes a comma before the first member an error, and makes a comma required before
    // every later one.
    bool first = true;
    for (;;) {
        int b = reader.skip_whitespace();
        if (b == '}') break;
        if (b == ',' && !first) {
            reader.eat();
            b = reader.skip_whitespace();
        } else if (b < 0) {
            return reader.stopped(b, "EOF while parsing an object");
        } else if (first) {
            first = false;
        } else {
            return reader.here("expected `,` or `}`");
        }
        // A closing brace right after a comma means the object ended with a trailing comma.
        if (b != '"') {
            if (b == '}') return reader.here("trailing comma");
            if (b < 0) return reader.stopped(b, "EOF while parsing a value");
            return reader.here("key must be a string");
        }
        reader.eat();
        if (auto fault = reader.read_string_body(true)) return fault;
        const std::size_t i = Fields::index(reader.scratch());
        // A second copy of a known key fails before its value is read; repeats of unknown keys are
        // skipped each time.
        if (i < Fields::count && fields.has(i)) {
            return JsonReader::unplaced("duplicate field `" + std::string(Fields::name(i)) + "`");
        }
        if (auto fault = reader.colon()) return fault;
        if (i < Fields::count) {
            if (auto fault = fields.read(reader, i)) return fault;
        } else if (auto fault = reader.skip_value()) {
            return fault;
        }
    }
    // Checks in field order, so with several fields absent the error names the first of them.
    for (std::size_t i = 0; i < Fields::count; ++i) {
        if (!fields.has(i)) return JsonReader::unplaced("missing field `" + std::string(Fields::name(i)) + "`");
    }
    return std::nullopt;
}

template <class Fields>
Status read_elements(JsonReader& reader, Fields& fields) {
    // The array form needs exactly `count` elements in field order; fewer fail here with the count
    // found, and more fail in `end_array`.
    for (std::size_t k = 0; k < Fields::count; ++k) {
        int b = reader.skip_whitespace();
        if (b == ']') {
            return JsonReader::unplaced("invalid length " + std::to_string(k) + ", expected " +
                                        std::string(Fields::length_text));
        }
        if (b < 0) return reader.stopped(b, "EOF while parsing a list");
        // Before every element after the first, a comma is required.
        if (k > 0) {
            if (b != ',') return reader.here("expected `,` or `]`");
            reader.eat();
            b = reader.skip_whitespace();
            if (b == ']') return reader.here("trailing comma");
            if (b < 0) return reader.stopped(b, "EOF while parsing a value");
        }
        if (auto fault = fields.read(reader, k)) return fault;
    }
    return std::nullopt;
}

// One record in its object or array form. The closing test runs even after
// a failure inside; the first error wins.
template <class Fields>
Status read_record(JsonReader& reader, Fields& fields) {
    // An end of input here means the record is missing entirely, not just unfinished.
    const int b = reader.skip_whitespace();
    if (b < 0) return reader.stopped(b, "EOF while parsing a value");
    Status result;
    if (b == '{' || b == '[') {
        // The budget is checked before the bracket is consumed, so the error points at the bracket
        // itself.
        if (!reader.take_level()) return reader.here("recursion limit exceeded");
        reader.eat();
        Status body = b == '{' ? read_members(reader, fields) : read_elements(reader, fields);
        // The level is given back before the closing test, which reads no further record.
        reader.give_back_level();
        Status closing = b == '{' ? reader.end_object() : reader.end_array();
        // Even when the body failed, the closing test still reads ahead; the reader then stops
        // later, and that later position is what an unplaced body error gets.
        result = body ? std::move(body) : std::move(closing);
    } else {
        result = reader.invalid_type(Fields::expecting);
    }
    // Errors without a position, such as a missing or duplicate field, take the position where the
    // reader stands after the closing test.
    if (result) reader.place(*result);
    return result;
}

}  // namespace

std::string TextsError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

long TextSource::read(char* buffer, std::size_t capacity, std::string&) {
    // Copies out what is left of the text, up to the buffer's size; it answers 0 at the end and
    // never reports a failure.
    const std::size_t n = std::min(capacity, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
}

std::optional<FileSource> FileSource::open(const std::string& path, std::string& error) {
    // Non-blocking until its kind is known: a FIFO would wait for a writer for
    // ever, on the event-loop thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    // Wrapped at once, so that the descriptor is closed by the destructor on each failing return
    // below.
    FileSource source(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    // A folder opens; reading it fails with the system's text.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        error = "not a regular file";
        return std::nullopt;
    }
    // Blocking is turned back on for the reads that follow.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    return source;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

long FileSource::read(char* buffer, std::size_t capacity, std::string& error) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, capacity);
        // Zero means end of file; an interrupted read is tried again, and any other error gives
        // its text and -1.
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        return -1;
    }
}

Parsed<Tray> parse_tray_from_reader(JsonReader& reader) {
    TrayFields fields;
    // Checks nothing after the record, because a nested `Tray` is followed by the rest of its
    // parent.
    if (auto fault = read_record(reader, fields)) return {std::nullopt, std::move(fault->error)};
    return {fields.take(), {}};
}

Parsed<Tray> parse_tray(std::string_view text) {
    TextSource source(text);
    JsonReader reader(source);
    auto tray = parse_tray_from_reader(reader);
    if (!tray) return tray;
    // A `Tray` parsed on its own must be the whole text apart from whitespace.
    if (auto fault = reader.end()) return {std::nullopt, std::move(fault->error)};
    return tray;
}

Parsed<LanguageConfig> parse_language_config(ByteSource& file) {
    JsonReader reader(file);
    LanguageConfigFields fields;
    if (auto fault = read_record(reader, fields)) return {std::nullopt, std::move(fault->error)};
    // After the configuration record nothing but whitespace may follow, or the whole file is
    // refused.
    if (auto fault = reader.end()) return {std::nullopt, std::move(fault->error)};
    return {fields.take(), {}};
}

std::size_t tray_field_index(std::string_view key) {
    // Switches on the length first, so each candidate key is compared once; any unknown key gives
    // 5, which equals `TrayFields::count`.
    switch (key.size()) {
        case 4: return key == "exit" ? 4 : 5;
        case 5: return key == "about" ? 2 : 5;
        case 7: return key == "restart" ? 3 : 5;
        case 8: return key == "settings" ? 0 : 5;
        case 11: return key == "checkUpdate" ? 1 : 5;
        default: return 5;
    }
}

void expecting_tray(std::string& out) { out += "struct Tray"; }
void expecting_language_config(std::string& out) { out += "struct LanguageConfig"; }

std::string debug_quoted(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape_code = [](std::string& out, unsigned code) {
        out += "\\u{";
        if (code >= 0x10) out.push_back(hex[code >> 4]);
        out.push_back(hex[code & 0xF]);
        out.push_back('}');
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        switch (b) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            escape_code(out, b);
        } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
            escape_code(out, static_cast<unsigned char>(utf8[++i]));  // U+0080..U+009F
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace qm
