#include "shell/page_keeper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace qm {
namespace {

class FakeClock : public Clock {
public:
    std::int64_t now_ms() const override { return now; }
    std::int64_t now = 1'000'000;
};

// Records every start and stop as a line ("start 250", "stop"); `pending` is
// what would fire next.
class FakeTimer : public PageKeeper::Timer {
public:
    void start(std::int64_t after_ms) override {
        calls.push_back("start " + std::to_string(after_ms));
        pending = after_ms;
    }
    void stop() override { pending.reset(); }
    std::vector<std::string> calls;
    std::optional<std::int64_t> pending;
};

class Lines : public log::Target {
public:
    explicit Lines(std::vector<std::string>& lines) : lines_(lines) {}
    void write(log::Level, const std::string& line) override { lines_.push_back(line); }

private:
    std::vector<std::string>& lines_;
};

// One run of a keeper. Steps: "load", "end" (the page process was killed),
// "wait N" (N ms pass; the timer fires when its time is up), "fire" (the timer
// fires now), "listen" / "deaf" (the page has / has no listener now),
// "active" (the page calls the back end or is answered), "stop".
struct Outcome {
    std::vector<std::string> timer;  // the timer's starts, in order
    int loads = 0;
    std::vector<std::string> lines;  // log lines
    bool pending = false;            // something is still due at the end
};

Outcome run(const std::vector<std::string>& steps, bool watched = true) {
    Outcome result;
    auto facility = std::make_shared<log::Facility>();
    facility->add_target(std::make_unique<Lines>(result.lines));
    log::install(facility);
    FakeClock clock;
    FakeTimer timer;
    bool listening = false;
    PageKeeper keeper(QStringLiteral("main"),
                      watched ? std::optional<QString>(QStringLiteral("clipboard-change")) : std::nullopt, clock, timer,
                      PageKeeper::Page{[&] { ++result.loads; }, [&] { return listening; }});
    auto fire = [&] {
        timer.pending.reset();
        keeper.timer_fired();
    };
    for (const std::string& step : steps) {
        if (step == "load") {
            keeper.load();
        } else if (step == "end") {
            // The page's listeners end with it.
            listening = false;
            keeper.page_ended(QStringLiteral("killed, code 9"));
        } else if (step == "fire") {
            fire();
        } else if (step == "listen" || step == "deaf") {
            listening = step == "listen";
        } else if (step == "active") {
            keeper.page_active();
        } else if (step == "stop") {
            keeper.stop();
        } else if (step.starts_with("wait ")) {
            std::int64_t left = std::stoll(step.substr(5));
            while (timer.pending && *timer.pending <= left) {
                left -= *timer.pending;
                clock.now += *timer.pending;
                fire();
            }
            if (timer.pending) *timer.pending -= left;
            clock.now += left;
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    log::uninstall();
    result.timer = timer.calls;
    result.pending = timer.pending.has_value();
    return result;
}

std::string ended(int delay_ms) {
    return "[ERROR quillmark::shell] the page process of window main ended (killed, code 9); its page is loaded "
           "again in " +
           std::to_string(delay_ms) + " ms";
}

std::string not_listening(int seconds) {
    return "[ERROR quillmark::shell] the page of window main did not start listening for clipboard-change within " +
           std::to_string(seconds) + " s of its load; it is loaded again";
}

std::string came_back() {
    return "[INFO quillmark::shell] the page of window main came back and listens; it is not loaded again";
}

TEST(PageKeeper, APageWhoseProcessEndedIsLoadedAgainOnceNeverInTheSameMoment) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool watched;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"the first end in a while: loaded again a quarter of a second later",
         {"load", "listen", "wait 10000", "end", "wait 250"},
         false,
         {{"start 250"}, 2, {ended(250)}}},
        {"ends in a row, each soon after the last, back off to 30 s; a calm while starts again",
         {"load",      "end",       "wait 1000",  "end",        "wait 1000", "end",       "wait 2000",
          "end",       "wait 4000", "end",        "wait 8000",  "end",       "wait 9999", "end",
          "wait 9999", "end",       "wait 30000", "wait 10000", "end",       "wait 250"},
         false,
         {{"start 250", "start 1000", "start 2000", "start 4000", "start 8000", "start 16000", "start 30000",
           "start 30000", "start 250"},
          8,
          {ended(250), ended(1000), ended(2000), ended(4000), ended(8000), ended(16000), ended(30000), ended(30000),
           ended(250)}}},
        // Each end used to bring its own reload: the stale ones came later and
        // ended pages that had come back.
        {"an end while a reload is due replaces it: one load, after the latest delay",
         {"load", "end", "wait 100", "end", "wait 100", "end", "wait 60000"},
         false,
         {{"start 250", "start 1000", "start 2000"}, 2, {ended(250), ended(1000), ended(2000)}}},
        {"the window closes while a reload is due: nothing more is loaded",
         {"load", "end", "stop", "wait 60000"},
         false,
         {{"start 250"}, 1, {ended(250)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = run(c.steps, c.watched);
        EXPECT_EQ(got.timer, c.expected.timer);
        EXPECT_EQ(got.loads, c.expected.loads);
        EXPECT_EQ(got.lines, c.expected.lines);
        EXPECT_FALSE(got.pending);
    }
}

TEST(PageKeeper, AWatchedPageThatDoesNotListenAfterALoadIsLoadedAgainWaitingLongerEachTime) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"listening 10 s after the load: nothing more",
         {"load", "wait 3000", "listen", "wait 60000"},
         {{"start 10000"}, 1, {}, false}},
        {"never listening: loaded again after 10, 20, 40, 80 and 80 s",
         {"load", "wait 229999"},
         {{"start 10000", "start 20000", "start 40000", "start 80000", "start 80000"},
          5,
          {not_listening(10), not_listening(20), not_listening(40), not_listening(80)},
          true}},
        {"listening at last: the next load waits 10 s again",
         {"load", "wait 10000", "listen", "wait 20000", "deaf", "end", "wait 250", "wait 10000"},
         {{"start 10000", "start 20000", "start 250", "start 10000", "start 20000"},
          4,
          {not_listening(10), ended(250), not_listening(10)},
          true}},
        {"a page end while waiting: its reload comes first, and the wait starts again with it",
         {"load", "wait 9000", "end", "wait 250", "wait 9999", "listen", "wait 1"},
         {{"start 10000", "start 250", "start 10000"}, 2, {ended(250)}, false}},
        {"a page that comes back by itself and listens before its reload is due is not loaded again",
         {"load", "wait 3000", "listen", "end", "wait 100", "listen", "wait 60000"},
         {{"start 10000", "start 250"}, 1, {ended(250), came_back()}, false}},
        // The history's start waits while another program holds the file.
        {"a page that keeps reaching the back end is waited for; fallen silent, it is loaded again",
         {"load", "wait 4000", "active", "wait 8000", "active", "wait 8000", "wait 10000"},
         {{"start 10000", "start 10000", "start 10000", "start 20000"}, 2, {not_listening(30)}, true}},
        {"a page that keeps reaching the back end and then listens is not loaded again",
         {"load", "wait 9000", "active", "wait 9000", "active", "listen", "wait 60000"},
         {{"start 10000", "start 10000"}, 1, {}, false}},
        {"a page whose process ends before it listens is loaded again only by the end's reload",
         {"load", "wait 9999", "end", "wait 250"},
         {{"start 10000", "start 250", "start 10000"}, 2, {ended(250)}, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = run(c.steps);
        EXPECT_EQ(got.timer, c.expected.timer);
        EXPECT_EQ(got.loads, c.expected.loads);
        EXPECT_EQ(got.lines, c.expected.lines);
        EXPECT_EQ(got.pending, c.expected.pending);
    }
}

TEST(PageKeeper, AWindowWhosePageNeedNotListenIsNeverLoadedAgainUnasked) {
    const Outcome got = run({"load", "wait 600000"}, false);
    EXPECT_EQ(got.loads, 1);
    EXPECT_TRUE(got.timer.empty());
    EXPECT_TRUE(got.lines.empty());
}

}  // namespace
}  // namespace qm
