#pragma once
// The tray texts of "language.json" and of the built-in default, and their
// readers: a streaming JSON reader with one byte of look-ahead whose errors
// name the fault with its line and column. Plain C++, no Qt.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The five texts of the tray menu, in field order (the order of the array form).
struct Tray {
    std::string settings;
    std::string checkUpdate;
    std::string about;
    std::string restart;
    std::string exit;

    bool operator==(const Tray&) const = default;
};

// The document of "language.json".
struct LanguageConfig {
    Tray tray;

    bool operator==(const LanguageConfig&) const = default;
};

// The built-in Chinese texts: a bare `Tray` object, 181 bytes over seven lines.
inline constexpr std::string_view DEFAULT_TRAY_JSON =
    "{\n"
    "            \"settings\": \"设置\",\n"
    "            \"checkUpdate\": \"检查更新\",\n"
    "            \"about\": \"关于\",\n"
    "            \"restart\": \"重启\",\n"
    "            \"exit\": \"退出\"\n"
    "        }";

struct TextsError {
    std::string message;
    std::size_t line = 0;  // 0 when the error has no position (a failed read of the file)
    std::size_t column = 0;

    // The message, followed by " at line L column C" when it has a position.
    std::string text() const;
};

template <class T>
struct Parsed {
    std::optional<T> value;
    TextsError error;  // meaningful only without a value

    explicit operator bool() const { return value.has_value(); }
};

// Where a reader takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to `capacity` bytes and answers how many; 0 at the end. On a
    // failure answers -1 and puts the system's error text in `error`.
    virtual long read(char* buffer, std::size_t capacity, std::string& error) = 0;
};

class TextSource : public ByteSource {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    long read(char* buffer, std::size_t capacity, std::string& error) override;

private:
    std::string_view text_;
    std::size_t offset_ = 0;
};

// A file opened for reading; closed when the source goes.
class FileSource : public ByteSource {
public:
    // nullopt when the file cannot be opened; `error` then holds the system's
    // text, e.g. "Permission denied (os error 13)".
    static std::optional<FileSource> open(const std::string& path, std::string& error);

    FileSource(FileSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileSource& operator=(FileSource&&) = delete;
    ~FileSource() override;
    long read(char* buffer, std::size_t capacity, std::string& error) override;

private:
    explicit FileSource(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The state of one read: input, look-ahead byte, position, scratch buffer and
// nesting budget (defined with the readers).
class JsonReader;

// Reads a bare `Tray` from an in-memory text (the built-in text).
Parsed<Tray> parse_tray(std::string_view text);
// Reads a whole "language.json" document from `file`, to its end.
Parsed<LanguageConfig> parse_language_config(ByteSource& file);
// Reads the `Tray` value found at the reader's position (for `tray` and for
// the one element of a document's array form).
Parsed<Tray> parse_tray_from_reader(JsonReader& reader);

// The field number of a decoded key, 0 to 4 in field order; 5 for a key that
// is not a field of `Tray`.
std::size_t tray_field_index(std::string_view key);

// Append the expected-type texts of the invalid-type errors.
void expecting_tray(std::string& out);
void expecting_language_config(std::string& out);

// A text in quotes with quote, backslash and control characters escaped,
// as error messages and diagnostic lines show it.
std::string debug_quoted(std::string_view utf8);

}  // namespace qm
