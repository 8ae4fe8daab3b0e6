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
        {Level::Trace, "t", "two\nlines", "[TRACE t] two\nlines"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_log_line(c.level, c.target, c.message), c.line);
}

TEST(LevelText, NamesEveryLevel) {
    EXPECT_STREQ(level_text(Level::Trace), "TRACE");
    EXPECT_STREQ(level_text(Level::Debug), "DEBUG");
    EXPECT_STREQ(level_text(Level::Info), "INFO");
    EXPECT_STREQ(level_text(Level::Warn), "WARN");
    EXPECT_STREQ(level_text(Level::Error), "ERROR");
}

struct Collected {
    std::mutex mutex;
    std::vector<std::pair<Level, std::string>> lines;
};

class CollectingTarget : public Target {
public:
    explicit CollectingTarget(std::shared_ptr<Collected> out) : out_(std::move(out)) {}
    void write(Level level, const std::string& line) override {
        std::lock_guard lock(out_->mutex);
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

    facility.record(Level::Trace, "t", "trace");
    facility.record(Level::Debug, "t", "debug");
    facility.record(Level::Info, "t", "info");
    facility.record(Level::Warn, "t", "warn");
    facility.record(Level::Error, "t", "error");

    const std::vector<std::pair<Level, std::string>> expected{
        {Level::Info, "[INFO t] info"}, {Level::Warn, "[WARN t] warn"}, {Level::Error, "[ERROR t] error"}};
    EXPECT_EQ(first->lines, expected);
    EXPECT_EQ(second->lines, expected);
}

TEST(ProcessLogger, DropsRecordsBeforeInstallAndAfterUninstall) {
    auto out = std::make_shared<Collected>();
    auto facility = std::make_shared<Facility>();
    facility->add_target(std::make_unique<CollectingTarget>(out));

    info("t", "before");
    install(facility);
    info("t", "during");
    record(Level::Debug, "t", "filtered");
    error("t", "failed");
    uninstall();
    info("t", "after");

    ASSERT_EQ(out->lines.size(), 2u);
    EXPECT_EQ(out->lines[0].second, "[INFO t] during");
    EXPECT_EQ(out->lines[1].second, "[ERROR t] failed");
}

// A target that writes a line in pieces: without the facility's lock, lines
// from different threads would interleave inside it.
class PiecewiseTarget : public Target {
public:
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
    PiecewiseTarget* out = target.get();
    auto facility = std::make_shared<Facility>();
    facility->add_target(std::move(target));
    install(facility);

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

    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out->text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[INFO thread%d] a b c d e f %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "[INFO thread" + std::to_string(t) + "] a b c d e f " + std::to_string(i));
        // Records of one thread keep their order.
        EXPECT_EQ(i, next[t]++) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace qm::log
