/*
 * Tests the log module's line formatting and its record fan-out. format_log_line builds "[LEVEL
 * target] message", escapes control and layout-changing characters, and caps the line at
 * kMaxLogLineBytes with a mark that counts the missing bytes. A Facility passes records at Info
 * and above to each added target. The process-wide functions drop records until install and after
 * uninstall. CollectingTarget keeps lines in a shared Collected behind its mutex so a test can
 * read them later, and PiecewiseTarget writes a line one character at a time so that interleaving
 * between threads would show.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace qm::log {
namespace {

TEST(FormatLogLine, BuildsBracketedLevelAndTargetThenMessage) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        std::string_view line;
    };
    const Case cases[] = {
        {Level::Info, "quillmark_lib::tray", "重新加载托盘菜单语言", "[INFO quillmark_lib::tray] 重新加载托盘菜单语言"},
        {Level::Error, "webview", "boom", "[ERROR webview] boom"},
        {Level::Warn, "webview:f@quillmark://localhost/a.js:1:2", "w",
         "[WARN webview:f@quillmark://localhost/a.js:1:2] w"},
        {Level::Debug, "t", "", "[DEBUG t] "},
    };
    // The level is written in upper case inside the bracket and the target is kept as given,
    // colons, at-signs and slashes included. An empty message still leaves the space after the
    // bracket, as the Debug case shows.
    for (const Case& c : cases) EXPECT_EQ(format_log_line(c.level, c.target, c.message), c.line);
}

// A record's text can never start a line of its own in the file: a page could
// otherwise write lines that read as the monitor's.
TEST(FormatLogLine, ControlCharactersInTargetAndMessageAreEscaped) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string_view target;
        std::string message;
        std::string_view line;
    };
    const Case cases[] = {
        {"a forged line", "webview", "ok\n[INFO quillmark_lib::clipboard_monitor] text changed",
         "[INFO webview] ok\\n[INFO quillmark_lib::clipboard_monitor] text changed"},
        {"carriage return, tab, terminal escape", "t", "a\r\tb\x1b[31m", "[INFO t] a\\r\\tb\\u{1b}[31m"},
        {"NUL and DEL", "t", "a\0b\x7f"s, "[INFO t] a\\u{0}b\\u{7f}"},
        {"C1 next line", "t", "a\u0085b", "[INFO t] a\\u{85}b"},
        {"line and paragraph separators", "t", "a\u2028b\u2029c", "[INFO t] a\\u{2028}b\\u{2029}c"},
        {"direction overrides", "t", "\u202e\u2066x\u2069\u200f", "[INFO t] \\u{202e}\\u{2066}x\\u{2069}\\u{200f}"},
        {"a line break in the page's location", "webview:f\n[INFO x", "m", "[INFO webview:f\\n[INFO x] m"},
        {"bytes that are not UTF-8", "t", "a\xff b\xe4\xb8 c\xc0\xaf d\xed\xa0\x80",
         "[INFO t] a\uFFFD b\uFFFD\uFFFD c\uFFFD\uFFFD d\uFFFD\uFFFD\uFFFD"},
        {"printable text stays as it is", "t", "C:\\path \"q\" 用户\u00a0名 \U0001F600 \\n",
         "[INFO t] C:\\path \"q\" 用户\u00a0名 \U0001F600 \\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_log_line(Level::Info, c.target, c.message), c.line) << c.what;
}

// Concatenates unit `times` over. Reserving first lets the 100 MiB case grow the string in one
// allocation.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Up to the cap a record is whole; past it, the line stops short of the cap on
// a whole character or escape and says how many bytes of the text are missing.
TEST(FormatLogLine, ALineStopsAtTheCapWithAMark) {
    const std::string prefix = "[INFO t] ";  // 9 bytes
    // These are the message bytes that, after the 9-byte prefix, fill a line to exactly
    // kMaxLogLineBytes.
    const std::size_t fits = kMaxLogLineBytes - prefix.size();
    struct Case {
        const char* what;
        std::string_view unit;  // the message is this, `times` over
        std::size_t times;
        std::string_view written;  // how each unit shows in the line
        std::size_t shown;         // units in the line
        std::size_t missing;       // bytes the mark counts; 0: no mark
    };
    // Before a mark the line keeps 48 bytes free for it: 65,488 at most.
    const Case cases[] = {
        {"exactly at the cap", "a", fits, "a", fits, 0},
        {"one byte over", "a", fits + 1, "a", 65'479, fits + 1 - 65'479},
        {"100 MiB", "a", 100u << 20, "a", 65'479, (100u << 20) - 65'479},
        {"escapes are never cut", "\n", 40'000, "\\n", 32'739, 40'000 - 32'739},
        {"characters are never cut", "中", 30'000, "中", 21'826, 90'000 - 21'826 * 3},
    };
    for (const Case& c : cases) {
        const std::string line = format_log_line(Level::Info, "t", repeat(c.unit, c.times));
        // The mark counts bytes of the original text that are left out, and the "…" in it is a
        // multibyte character.
        const std::string mark = c.missing ? " [… " + std::to_string(c.missing) + " more bytes]" : "";
        EXPECT_EQ(line, prefix + repeat(c.written, c.shown) + mark) << c.what;
        EXPECT_LE(line.size(), kMaxLogLineBytes) << c.what;
    }

    // A target that long is cut on its own and leaves room for the message.
    EXPECT_EQ(format_log_line(Level::Info, std::string(5000, 'w'), "the message"),
              "[INFO " + std::string(976, 'w') + " [… 4024 more bytes]] the message");
}

// The test and the target share this object through a shared_ptr, so the lines stay readable after
// the facility that owns the target is gone. The mutex guards the vector against writes from
// several threads.
struct Collected {
    std::mutex mutex;
    std::vector<std::pair<Level, std::string>> lines;
};

class CollectingTarget : public Target {
public:
    explicit CollectingTarget(std::shared_ptr<Collected> out) : out_(std::move(out)) {}
    void write(Level level, const std::string& line) override {
        std::lock_guard lock(out_->mutex);
        // The level is stored next to the formatted line, so tests can check both the filter and
        // the text.
        out_->lines.emplace_back(level, line);
    }

private:
    std::shared_ptr<Collected> out_;
};

TEST(Facility, PassesInfoAndAboveToEveryTargetInOrder) {
    auto first = std::make_shared<Collected>();
    auto second = std::make_shared<Collected>();
    Facility facility;
    facility.add_target(std::make_unique<CollectingTarget>(first));
    facility.add_target(std::make_unique<CollectingTarget>(second));

    // One record per level from Trace to Error. Only the last three should pass, and in call
    // order.
    facility.record(Level::Trace, "t", "trace");
    facility.record(Level::Debug, "t", "debug");
    facility.record(Level::Info, "t", "info");
    facility.record(Level::Warn, "t", "warn");
    facility.record(Level::Error, "t", "error");

    const std::vector<std::pair<Level, std::string>> expected{
        {Level::Info, "[INFO t] info"}, {Level::Warn, "[WARN t] warn"}, {Level::Error, "[ERROR t] error"}};
    EXPECT_EQ(first->lines, expected);
    // Both targets get the same sequence, which shows that each record reaches every target and
    // not only the first.
    EXPECT_EQ(second->lines, expected);
}

TEST(ProcessLogger, DropsRecordsBeforeInstallAndAfterUninstall) {
    auto out = std::make_shared<Collected>();
    auto facility = std::make_shared<Facility>();
    facility->add_target(std::make_unique<CollectingTarget>(out));

    // With no facility installed, this record is dropped without any error.
    info("t", "before");
    install(facility);
    info("t", "during");
    // Debug is below the Info threshold, so this record is filtered even while a facility is
    // installed.
    record(Level::Debug, "t", "filtered");
    error("t", "failed");
    uninstall();
    info("t", "after");

    // Only "during" and "failed" remain. "before", "filtered" and "after" are each lost for a
    // different reason.
    ASSERT_EQ(out->lines.size(), 2u);
    EXPECT_EQ(out->lines[0].second, "[INFO t] during");
    EXPECT_EQ(out->lines[1].second, "[ERROR t] failed");
}

// A target that writes a line in pieces: without the facility's lock, lines
// from different threads would interleave inside it.
class PiecewiseTarget : public Target {
public:
    // Yielding at each space widens the window in which another thread could write into the same
    // line. `text` has no lock of its own, so the test relies on the facility calling write one
    // line at a time.
    void write(Level, const std::string& line) override {
        for (char c : line) {
            text += c;
            if (c == ' ') std::this_thread::yield();
        }
        text += '\n';
    }
    std::string text;
};

TEST(Facility, LinesFromSeveralThreadsNeverMix) {
    auto target = std::make_unique<PiecewiseTarget>();
    // The raw pointer stays usable after ownership moves to the facility, because `facility` keeps
    // it alive until the test ends.
    PiecewiseTarget* out = target.get();
    auto facility = std::make_shared<Facility>();
    facility->add_target(std::move(target));
    install(facility);

    // 6 threads × 300 records give 1,800 expected lines.
    constexpr int kThreads = 6, kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string target = "thread" + std::to_string(t);
            for (int i = 0; i < kRecords; ++i) info(target, "a b c d e f " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    uninstall();

    // next[t] is the number the next line from thread t must carry.
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out->text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[INFO thread%d] a b c d e f %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // sscanf only shows that the line starts correctly. Rebuilding the whole line catches text
        // from another record mixed into it.
        EXPECT_EQ(line, "[INFO thread" + std::to_string(t) + "] a b c d e f " + std::to_string(i));
        // Records of one thread keep their order.
        EXPECT_EQ(i, next[t]++) << line;
        ++count;
    }
    // The count shows that no line was lost or split in two.
    EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace qm::log
