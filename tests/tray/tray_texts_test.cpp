/*
 * Checks the tray text parser. parse_tray reads the five labels from an object or an array, and
 * parse_language_config reads a whole document from any ByteSource, expecting the labels under the
 * tray key. Each document case runs through an in-memory text, a one-byte-per-read source and a
 * real file, and all three must give the same labels or the same error text, line and column
 * included. Further tests pin the built-in text's layout, how open and read failures surface,
 * which keys map to which field, and how debug_quoted escapes text.
 */
#include "tray/tray_texts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <string>
#include <variant>

#include "platform/os_error.h"

namespace qm {
namespace {

// Tray takes its five labels in field order: settings, check update, about, restart, exit.
// kLetters uses one letter per label so that reordered input is easy to trace.
const Tray kChinese{"设置", "检查更新", "关于", "重启", "退出"};
const Tray kEnglish{"Settings", "Check Update", "About", "Restart", "Exit"};
const Tray kLetters{"S", "C", "A", "R", "E"};

// Hands its text out one byte per read, so every look-ahead crosses a refill.
class TrickleSource : public ByteSource {
public:
    // Holds only a view, so the text must outlive the source.
    explicit TrickleSource(std::string_view text) : text_(text) {}
    long read(char* buffer, std::size_t capacity, std::string&) override {
        // A return of zero marks the end of input; a zero capacity also returns zero, so nothing
        // is written into an empty buffer.
        if (offset_ == text_.size() || capacity == 0) return 0;
        buffer[0] = text_[offset_++];
        return 1;
    }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
};

// Gives `good` bytes, then fails like a disk that went away.
class FailingSource : public ByteSource {
public:
    explicit FailingSource(std::string good) : good_(std::move(good)) {}
    // The first read hands over up to capacity bytes of good; every later read, or the first one
    // when good is empty, returns -1 and sets the system text for EIO.
    long read(char* buffer, std::size_t capacity, std::string& error) override {
        if (!sent_ && !good_.empty()) {
            sent_ = true;
            const std::size_t n = std::min(capacity, good_.size());
            good_.copy(buffer, n);
            return static_cast<long>(n);
        }
        // The same kind of system text a file read would give; the last file test expects
        // "Input/output error (os error 5)".
        error = os_error_text(EIO);
        return -1;
    }

private:
    std::string good_;
    bool sent_ = false;
};

class TempDir {
public:
    // mkdtemp replaces the six X characters with a unique name and creates the folder, so each
    // TempDir gets its own path.
    TempDir() {
        char pattern[] = "/tmp/tray-texts-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Removes the folder and everything in it through the shell when the TempDir goes out of
    // scope.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // Writes the bytes unchanged in binary mode, replacing any earlier file of that name, and
    // returns the full path.
    std::string write(const std::string& name, std::string_view content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes all opens, then as many closes: nested("[", "]", 3) gives "[[[]]]". The deep cases use it
// for skipped members 100000 arrays or 50000 objects deep. Each object open is 5 bytes, so
// inserting "1" at 5 * depth places the value at the innermost point; depth 2 gives {"a":{"a":1}}.
std::string nested(std::string_view open, std::string_view close, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// Wraps a tray value as the only member of a document: document("[]") gives {"tray":[]}.
std::string document(std::string_view tray) { return "{\"tray\":" + std::string(tray) + "}"; }

const std::string kEnglishTray =
    R"({"settings":"Settings","checkUpdate":"Check Update","about":"About","restart":"Restart","exit":"Exit"})";
const std::string kLettersTray = R"({"settings":"S","checkUpdate":"C","about":"A","restart":"R","exit":"E"})";

using Outcome = std::variant<Tray, std::string>;  // the texts, or the error's text

// TrayText cases go to parse_tray once; Document cases go through all three sources.
enum class Read { TrayText, Document };

// expected holds either the Tray or the exact error text.
struct Case {
    const char* what;
    Read read;
    std::string input;
    Outcome expected;
};

// The document cases go through an in-memory text, a one-byte trickle and a
// real file, and all three must agree: positions may not depend on buffering.
std::vector<Outcome> read_all_ways(const Case& c, const TempDir& dir) {
    // Generic over both kinds of parse result. A language config is reduced to its tray so that
    // both kinds compare as Tray; on failure, only the error's text is kept.
    auto outcome = [](auto parsed) -> Outcome {
        if (parsed) {
            if constexpr (std::is_same_v<decltype(*parsed.value), LanguageConfig&>)
                return parsed.value->tray;
            else
                return *parsed.value;
        }
        return parsed.error.text();
    };
    if (c.read == Read::TrayText) return {outcome(parse_tray(c.input))};
    std::vector<Outcome> outcomes;
    // The same input, first as one in-memory text, then one byte per read.
    TextSource text(c.input);
    outcomes.push_back(outcome(parse_language_config(text)));
    TrickleSource trickle(c.input);
    outcomes.push_back(outcome(parse_language_config(trickle)));
    std::string error;
    // Reuses the name language.json, so each document case replaces the previous case's file.
    auto file = FileSource::open(dir.write("language.json", c.input), error);
    EXPECT_TRUE(file) << error;
    // If the file cannot be opened, the failure is reported above and only two outcomes are
    // compared.
    if (file) outcomes.push_back(outcome(parse_language_config(*file)));
    return outcomes;
}

TEST(TrayTextsTest, ReadsTheCasesOfTheDocument) {
    const std::string bom = "\xEF\xBB\xBF";
    // Positions point where the problem is found. Lines count from 1, and columns count bytes, not
    // characters. In {"tray":{"settings":"设置"}} each of the two characters takes three bytes, so
    // the closing brace, where checkUpdate is found missing, lands at column 29. An empty file
    // reports column 0.
    const std::vector<Case> cases = {
        // Accepted forms.
        {"as the settings page writes it", Read::Document,
         R"({"tray":{"settings":"设置","checkUpdate":"检查更新","about":"关于","restart":"重启","exit":"退出"}})",
         kChinese},
        {"english", Read::Document, document(kEnglishTray), kEnglish},
        {"the built-in text", Read::TrayText, std::string(DEFAULT_TRAY_JSON), kChinese},
        {"reordered keys and extra members of any kind, repeated", Read::Document,
         R"({"x":1,"tray":{"exit":"E","junk":[1,{"a":[true,false,null,-0.5e+3]}],"about":"A","junk":"again",)"
         R"("restart":"R","checkUpdate":"C","settings":"S","z":{"settings":5}},"y":[[]],"x":{}})",
         kLetters},
        {"escaped key", Read::TrayText,
         R"({"s\u0065ttings":"S","checkUpdate":"C","about":"A","restart":"R","exit":"E"})", kLetters},
        {"escapes in texts", Read::TrayText, R"(["a\"b\\c\/\n\t", "\u8bbe\u7f6e", "\ud83d\ude00", "", "x"])",
         Tray{"a\"b\\c/\n\t", "设置", "\xF0\x9F\x98\x80", "", "x"}},
        {"empty texts", Read::TrayText, R"({"settings":"","checkUpdate":"","about":"","restart":"","exit":""})",
         Tray{}},
        {"array of five strings", Read::TrayText, R"(["S","C","A","R","E"])", kLetters},
        {"document array holding a tray object", Read::Document, "[" + kLettersTray + "]", kLetters},
        {"document array holding a tray array", Read::Document, R"([["S","C","A","R","E"]])", kLetters},
        {"whitespace around tokens and after the document", Read::Document,
         " \r\n{ \"tray\" :\t[ \"S\" , \"C\",\"A\",\"R\",\"E\" ] }\n\n \t\r\n", kLetters},
        {"deep arrays in a skipped member", Read::Document,
         "{\"deep\":" + nested("[", "]", 100000) + ",\"tray\":" + kLettersTray + "}", kLetters},
        {"deep objects in a skipped member", Read::Document,
         "{\"deep\":" + nested("{\"a\":", "}", 50000).insert(5 * 50000, "1") + ",\"tray\":" + kLettersTray + "}",
         kLetters},

        // Missing, repeated and mistyped members.
        {"key that differs in case", Read::TrayText,
         R"({"Settings":"S","checkUpdate":"C","about":"A","restart":"R","exit":"E"})",
         "missing field `settings` at line 1 column 71"},
        {"empty tray object", Read::TrayText, "{}", "missing field `settings` at line 1 column 2"},
        {"tray lacking exit", Read::TrayText, R"({"settings":"S","checkUpdate":"C","about":"A","restart":"R"})",
         "missing field `exit` at line 1 column 60"},
        {"empty document object", Read::Document, "{}", "missing field `tray` at line 1 column 2"},
        {"document whose tray is empty", Read::Document, R"({"tray":{}})",
         "missing field `settings` at line 1 column 10"},
        {"columns count bytes", Read::Document, R"({"tray":{"settings":"设置"}})",
         "missing field `checkUpdate` at line 1 column 29"},
        {"missing field on a later line", Read::Document, "{\n  \"tray\": {\n    \"exit\": \"E\"\n  }\n}",
         "missing field `settings` at line 4 column 3"},
        {"built-in text read as a document", Read::Document, std::string(DEFAULT_TRAY_JSON),
         "missing field `tray` at line 7 column 9"},
        {"duplicate with equal values", Read::TrayText, R"({"about":"A","about":"A"})",
         "duplicate field `about` at line 1 column 21"},
        {"duplicate before its second value is looked at", Read::TrayText, R"({"exit":"E", "exit"  :)",
         "duplicate field `exit` at line 1 column 22"},
        {"duplicate tray", Read::Document, R"({"tray":["S","C","A","R","E"],"tray":null})",
         "duplicate field `tray` at line 1 column 37"},
        {"number text", Read::TrayText, R"({"settings":5})",
         "invalid type: integer `5`, expected a string at line 1 column 14"},
        {"negative float text", Read::TrayText, R"({"settings":-1.5e1 })",
         "invalid type: floating point `-15.0`, expected a string at line 1 column 19"},
        {"true text", Read::TrayText, R"({"about":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 13"},
        {"false text", Read::TrayText, R"(["S",false])",
         "invalid type: boolean `false`, expected a string at line 1 column 10"},
        {"null text", Read::TrayText, R"({"exit":null})", "invalid type: null, expected a string at line 1 column 12"},
        {"array text", Read::TrayText, R"({"exit":[]})",
         "invalid type: sequence, expected a string at line 1 column 9"},
        {"object text", Read::TrayText, R"({"exit":{}})", "invalid type: map, expected a string at line 1 column 9"},
        {"null tray", Read::Document, R"({"tray":null})",
         "invalid type: null, expected struct Tray at line 1 column 12"},
        {"string document", Read::Document, R"("tray\n")",
         "invalid type: string \"tray\\n\", expected struct LanguageConfig at line 1 column 8"},
        {"number document", Read::Document, "42",
         "invalid type: integer `42`, expected struct LanguageConfig at line 1 column 2"},

        // Lengths of the array forms.
        {"tray array of two", Read::TrayText, R"(["a","b"])",
         "invalid length 2, expected struct Tray with 5 elements at line 1 column 9"},
        {"empty document array", Read::Document, "[]",
         "invalid length 0, expected struct LanguageConfig with 1 element at line 1 column 2"},
        {"tray array of six", Read::TrayText, R"(["a","b","c","d","e","f"])",
         "trailing characters at line 1 column 22"},
        {"document array of two", Read::Document, "[" + kLettersTray + ",{}]",
         "trailing characters at line 1 column 74"},
        {"tray array with a trailing comma", Read::TrayText, R"(["a","b","c","d","e",])",
         "trailing comma at line 1 column 22"},
        {"trailing comma in an array before five", Read::TrayText, R"(["a","b",])",
         "trailing comma at line 1 column 10"},
        {"tray object with a trailing comma", Read::TrayText,
         R"({"settings":"S","checkUpdate":"C","about":"A","restart":"R","exit":"E",})",
         "trailing comma at line 1 column 72"},

        // What may follow the document, and what may begin it.
        {"character after the document", Read::Document, document(kLettersTray) + " x",
         "trailing characters at line 1 column 82"},
        {"second document", Read::Document, document(kLettersTray) + "\n{}", "trailing characters at line 2 column 1"},
        {"empty file", Read::Document, "", "EOF while parsing a value at line 1 column 0"},
        {"only whitespace", Read::Document, " \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte-order mark", Read::Document, bom + document(kLettersTray), "expected value at line 1 column 1"},

        // The reader's own syntax errors.
        {"cut inside the object", Read::Document, R"({"tray":["S","C","A","R","E"])",
         "EOF while parsing an object at line 1 column 29"},
        {"cut inside a string", Read::Document, R"({"tray":["S","C)", "EOF while parsing a string at line 1 column 15"},
        {"cut inside a skipped value", Read::Document, R"({"x":[1,[2)", "EOF while parsing a list at line 1 column 10"},
        {"missing colon", Read::Document, R"({"tray" [])", "expected `:` at line 1 column 9"},
        {"key not a string", Read::Document, "{tray:1}", "key must be a string at line 1 column 2"},
        {"missing comma between members", Read::TrayText, R"({"settings":"S" "exit":"E"})",
         "expected `,` or `}` at line 1 column 17"},
        {"missing comma in a skipped array", Read::Document, R"({"x":[1 2]})",
         "expected `,` or `]` at line 1 column 9"},
        {"unknown literal", Read::Document, R"({"x":nul})", "expected ident at line 1 column 9"},
        {"bad number", Read::Document, R"({"x":01})", "invalid number at line 1 column 7"},
        {"value that begins with nothing known", Read::TrayText, R"({"exit":@})", "expected value at line 1 column 9"},
        {"control character in a string", Read::TrayText, "[\"a\tb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"invalid escape", Read::TrayText, R"(["a\qb"])", "invalid escape at line 1 column 5"},
        {"invalid UTF-8 in a key", Read::Document, "{\"tr\xFFy\":1}", "invalid unicode code point at line 1 column 5"},
        {"cut UTF-8 sequence", Read::TrayText, "[\"\xE8\xAE\"]", "invalid unicode code point at line 1 column 5"},
        {"lone surrogate", Read::TrayText, R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
    };

    // One folder serves every case; each document case rewrites language.json inside it.
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Outcome& got : read_all_ways(c, dir)) EXPECT_EQ(got, c.expected);
    }
}

TEST(TrayTextsTest, BuiltInTextIsTheLaidOutObject) {
    EXPECT_EQ(DEFAULT_TRAY_JSON.size(), 181u);
    EXPECT_EQ(std::count(DEFAULT_TRAY_JSON.begin(), DEFAULT_TRAY_JSON.end(), '\n'), 6);
    EXPECT_TRUE(DEFAULT_TRAY_JSON.starts_with("{\n            \"settings\": \"设置\",\n"));
    EXPECT_TRUE(DEFAULT_TRAY_JSON.ends_with("\"退出\"\n        }"));
}

// Failures of the file itself carry the system's text and error number, with no line or column,
// unlike syntax errors.
TEST(TrayTextsTest, FileFailuresCarryTheSystemTextWithoutPosition) {
    const TempDir dir;
    std::string error;
    EXPECT_FALSE(FileSource::open(dir.path() + "/absent.json", error));
    EXPECT_EQ(error, "No such file or directory (os error 2)");

    // A folder opens on Linux; reading it is what fails.
    auto folder = FileSource::open(dir.path(), error);
    // Opening a folder read-only succeeds on Linux; the error appears at the first read.
    ASSERT_TRUE(folder);
    auto parsed = parse_language_config(*folder);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error.text(), "Is a directory (os error 21)");

    // A FIFO is refused at once, not waited on until a writer comes.
    const std::string fifo = dir.path() + "/language.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> answered{false};
    std::thread rescue([&] {  // lets a blocked open go, so the test ends
        // Waits up to 300 x 10 ms = 3 s. If open is still blocked by then, a non-blocking writer
        // open on the FIFO lets it return, so a blocking open fails the test instead of hanging
        // it.
        for (int i = 0; i < 300 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!answered) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    });
    const auto started = std::chrono::steady_clock::now();
    error.clear();
    const bool opened = FileSource::open(fifo, error).has_value();
    answered = true;
    rescue.join();
    // The 2 s limit is below the rescue's 3 s, so an open that waited for a writer fails this
    // check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, "not a regular file");

    // The first read returns the cut text and the next read fails; the read error is what gets
    // reported, not an end-of-input syntax error.
    FailingSource failing(R"({"tray":{"settings":"S")");
    parsed = parse_language_config(failing);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error.text(), "Input/output error (os error 5)");
}

// Only an exact, whole-key match gives an index from 0 to 4. Every other key gives 5, one past the
// last field; this includes prefixes, case changes, trailing spaces or newlines, and the empty
// key.
TEST(TrayTextsTest, FieldIndexComparesWholeKeys) {
    const std::vector<std::pair<std::string_view, std::size_t>> keys = {
        {"settings", 0}, {"checkUpdate", 1}, {"about", 2},  {"restart", 3},     {"exit", 4},
        {"Exit", 5},     {"exit ", 5},       {"exi", 5},    {"checkupdate", 5}, {"", 5},
        {"tray", 5},     {"settingz", 5},    {"abou\0", 5}, {"restart\n", 5},
    };
    for (auto [key, index] : keys) EXPECT_EQ(tray_field_index(key), index) << key;
}

TEST(TrayTextsTest, DebugQuotingEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted("exit"), "\"exit\"");
    EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The explicit length 6 keeps the embedded NUL and the bytes after it.
    EXPECT_EQ(debug_quoted(std::string_view("\t\r\n\0\x1b\x7f", 6)), "\"\\t\\r\\n\\0\\u{1b}\\u{7f}\"");
    EXPECT_EQ(debug_quoted("\xC2\x85 关于 'x'"), "\"\\u{85} 关于 'x'\"");
}

}  // namespace
}  // namespace qm
