/*
 * Drives PageKeeper, which reloads a window's page when its page process ends or when a load
 * finished without the boot script. It also reloads when, within a wait after a load, the page has
 * neither connected its bridge nor, for a watched page, begun listening for its event. run feeds a
 * script of steps to one keeper with a fake clock and timer, and compares the timer's starts, the
 * loads, the log lines and the loads in a new page. run_windows drives three keepers sharing one
 * ReloadTurns, so pages that ended together reload half a second apart.
 */
#include "shell/page_keeper.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace qm {
namespace {

// now moves only when a step adds to it, so every delay in the expectations is exact.
class FakeClock : public Clock {
public:
    std::int64_t now_ms() const override { return now; }
    std::int64_t now = 1'000'000;
};

// Records every start and stop as a line ("start 250", "stop"); `pending` is
// what would fire next.
class FakeTimer : public PageKeeper::Timer {
public:
    // Only starts are recorded in calls; pending holds the delay until the step loop fires it.
    void start(std::int64_t after_ms) override {
        calls.push_back("start " + std::to_string(after_ms));
        pending = after_ms;
    }
    // stop clears what is due without adding a line to calls.
    void stop() override { pending.reset(); }
    std::vector<std::string> calls;
    std::optional<std::int64_t> pending;
};

class Lines : public log::Target {
public:
    // Keeps a reference, so the vector must outlive the log facility that holds this target.
    explicit Lines(std::vector<std::string>& lines) : lines_(lines) {}
    void write(log::Level, const std::string& line) override { lines_.push_back(line); }

private:
    std::vector<std::string>& lines_;
};

// One run of a keeper. Steps: "load", "end" (the page process was killed),
// "wait N" (N ms pass; the timer fires when its time is up), "fire" (the timer
// fires now), "listen" / "deaf" (the page has / has no listener now),
// "active" (the page calls the back end or is answered), "connect" (the page's
// bridge says it is connected), "bare" / "booted" (the page loaded last has
// finished loading without / with the shell's boot script, as the window tells
// while the keeper awaits its bridge), "stop".
struct Outcome {
    std::vector<std::string> timer;  // the timer's starts, in order
    int loads = 0;
    std::vector<std::string> lines;  // log lines
    bool pending = false;            // something is still due at the end
    int afresh = 0;                  // loads in a new page of the engine
};

// Each field apart, so that a failure says which one differs.
void expect_outcome(const Outcome& got, const Outcome& expected) {
    EXPECT_EQ(got.timer, expected.timer);
    EXPECT_EQ(got.loads, expected.loads);
    EXPECT_EQ(got.lines, expected.lines);
    EXPECT_EQ(got.pending, expected.pending);
    EXPECT_EQ(got.afresh, expected.afresh);
}

// Which sign of life the keeper waits for, and whether the fake page gives that sign on its own.
enum class Watch {
    Listens,        // the history page: it must listen for "clipboard-change"
    Bridge,         // another window: its bridge must connect
    BridgeComesUp,  // another window whose every load connects its bridge
};

// watch picks the event to wait for and whether loads connect the bridge by themselves.
Outcome run(const std::vector<std::string>& steps, Watch watch = Watch::Listens, const char* label = "main") {
    Outcome result;
    auto facility = std::make_shared<log::Facility>();
    facility->add_target(std::make_unique<Lines>(result.lines));
    log::install(facility);
    FakeClock clock;
    FakeTimer timer;
    // Each run gets fresh turns, and a keeper's own reloads are still spaced by them, as the bare
    // cases show.
    ReloadTurns turns;
    bool listening = false;
    // Only the Listens kind gets an event to watch; the other kinds wait for the bridge.
    const bool watched = watch == Watch::Listens;
    // The load callback needs the keeper, which exists only once constructed; self is set right
    // after construction, before any step loads.
    PageKeeper* self = nullptr;
    PageKeeper keeper(QString::fromUtf8(label),
                      watched ? std::optional<QString>(QStringLiteral("clipboard-change")) : std::nullopt, clock, timer,
                      turns,
                      PageKeeper::Page{[&](bool afresh) {
                                           ++result.loads;
                                           result.afresh += afresh ? 1 : 0;
                                           // For BridgeComesUp, every load connects at once, so
                                           // the look after it finds the page up.
                                           if (watch == Watch::BridgeComesUp) self->bridge_connected();
                                       },
                                       [&] { return listening; }});
    self = &keeper;
    // pending is cleared before the keeper runs, so a start made inside timer_fired sets the next
    // due time, and no start leaves nothing due.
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
            // The reason given here appears in parentheses in the line that ended builds.
            keeper.page_ended(QStringLiteral("killed, code 9"));
        } else if (step == "fire") {
            fire();
        } else if (step == "listen" || step == "deaf") {
            listening = step == "listen";
        } else if (step == "active") {
            keeper.page_active();
        } else if (step == "connect") {
            keeper.bridge_connected();
        } else if (step == "bare" || step == "booted") {
            // The window reports a finished load only while the keeper awaits its bridge, so once
            // the page is connected, bare and booted never reach the keeper.
            if (keeper.awaiting_bridge()) keeper.load_finished(step == "booted");
        } else if (step == "stop") {
            keeper.stop();
        } else if (step.starts_with("wait ")) {
            // Fires every timer that falls due within N ms, advancing the clock to each. For
            // example, with 10000 pending and "wait 25000", the timer fires at 10000; if the
            // keeper then starts 20000, that timer is left due in 5000 and the clock ends 25000
            // later.
            std::int64_t left = std::stoll(step.substr(5));
            // With <=, a timer due exactly at the end of the wait still fires, so "wait 229999"
            // stops 1 ms short of the look due at 230000.
            while (timer.pending && *timer.pending <= left) {
                left -= *timer.pending;
                clock.now += *timer.pending;
                fire();
            }
            // A timer not yet due keeps counting down from where the wait ended.
            if (timer.pending) *timer.pending -= left;
            clock.now += left;
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    // Uninstalled before returning, because Lines holds a reference into result.
    log::uninstall();
    result.timer = timer.calls;
    // True when a start was followed by neither a fire nor a stop.
    result.pending = timer.pending.has_value();
    return result;
}

// The error line logged when a page process ends, carrying the delay until its reload.
std::string ended(int delay_ms, const std::string& label = "main") {
    return "[ERROR quillmark::shell] the page process of window " + label +
           " ended (killed, code 9); its page is loaded again in " + std::to_string(delay_ms) + " ms";
}

std::string not_connected(int seconds) {
    return "[ERROR quillmark::shell] the page of window settings did not connect its bridge within " +
           std::to_string(seconds) + " s of its load; it is loaded again";
}

// Both look messages name the whole wait in seconds since the load, so they read 10, then 20, 40
// and 80 as the waits double.
std::string not_listening(int seconds) {
    return "[ERROR quillmark::shell] the page of window main did not start listening for clipboard-change within " +
           std::to_string(seconds) + " s of its load; it is loaded again";
}

std::string came_back() {
    return "[INFO quillmark::shell] the page of window main came back and listens; it is not loaded again";
}

TEST(PageKeeper, APageWhoseProcessEndedIsLoadedAgainOnceInANewPageNeverInTheSameMoment) {
    // Each load of these pages connects its bridge: the look 10 s after it
    // ("start 10000") finds the page up.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Outcome expected;
    };
    // Process-end delays run 250 ms, then 1000, 2000, 4000, 8000 and 16000, then 30000 as a cap
    // where doubling would give 32000. An end that comes 40 s after the one before gets 250 again.
    const std::vector<Case> cases = {
        {"the first end in a while: loaded again a quarter of a second later",
         {"load", "wait 10000", "end", "wait 250"},
         {{"start 10000", "start 250", "start 10000"}, 2, {ended(250)}, true, 1}},
        {"ends in a row, each soon after the last, back off to 30 s; a calm while starts again",
         {"load",      "end",       "wait 1000",  "end",        "wait 1000", "end",       "wait 2000",
          "end",       "wait 4000", "end",        "wait 8000",  "end",       "wait 9999", "end",
          "wait 9999", "end",       "wait 30000", "wait 10000", "end",       "wait 250"},
         {{"start 10000", "start 250", "start 10000", "start 1000", "start 10000", "start 2000", "start 10000",
           "start 4000", "start 10000", "start 8000", "start 10000", "start 16000", "start 30000", "start 30000",
           "start 10000", "start 250", "start 10000"},
          8,
          {ended(250), ended(1000), ended(2000), ended(4000), ended(8000), ended(16000), ended(30000), ended(30000),
           ended(250)},
          true,
          7}},
        // Each end used to bring its own reload: the stale ones came later and
        // ended pages that had come back.
        {"an end while a reload is due replaces it: one load, after the latest delay",
         {"load", "end", "wait 100", "end", "wait 100", "end", "wait 60000"},
         {{"start 10000", "start 250", "start 1000", "start 2000", "start 10000"},
          2,
          {ended(250), ended(1000), ended(2000)},
          false,
          1}},
        {"the window closes while a reload is due: nothing more is loaded",
         {"load", "end", "stop", "wait 60000"},
         {{"start 10000", "start 250"}, 1, {ended(250)}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // BridgeComesUp is used here, so no case reloads for a missing bridge.
        expect_outcome(run(c.steps, Watch::BridgeComesUp), c.expected);
    }
}

TEST(PageKeeper, AWatchedPageThatDoesNotListenAfterALoadIsLoadedAgainWaitingLongerEachTime) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Outcome expected;
    };
    // Listening waits double from 10 s to a cap of 80 s, and return to 10 s once a page has
    // listened. Activity extends a wait: with calls at 4 s and 12 s, the looks at 10 s and 20 s
    // each find activity since the last look and wait 10 s more. The look at 30 s finds none and
    // reloads, and the log names the 30 s since the load.
    const std::vector<Case> cases = {
        {"listening 10 s after the load: nothing more",
         {"load", "wait 3000", "listen", "wait 60000"},
         {{"start 10000"}, 1, {}, false}},
        {"never listening: loaded again after 10, 20, 40, 80 and 80 s",
         {"load", "wait 229999"},
         {{"start 10000", "start 20000", "start 40000", "start 80000", "start 80000"},
          5,
          {not_listening(10), not_listening(20), not_listening(40), not_listening(80)},
          true,
          4}},
        {"listening at last: the next load waits 10 s again",
         {"load", "wait 10000", "listen", "wait 20000", "deaf", "end", "wait 250", "wait 10000"},
         {{"start 10000", "start 20000", "start 250", "start 10000", "start 20000"},
          4,
          {not_listening(10), ended(250), not_listening(10)},
          true,
          3}},
        {"a page end while waiting: its reload comes first, and the wait starts again with it",
         {"load", "wait 9000", "end", "wait 250", "wait 9999", "listen", "wait 1"},
         {{"start 10000", "start 250", "start 10000"}, 2, {ended(250)}, false, 1}},
        {"a page that comes back by itself and listens before its reload is due is not loaded again",
         {"load", "wait 3000", "listen", "end", "wait 100", "listen", "wait 60000"},
         {{"start 10000", "start 250"}, 1, {ended(250), came_back()}, false}},
        // The history's start waits while another program holds the file.
        {"a page that keeps reaching the back end is waited for; fallen silent, it is loaded again",
         {"load", "wait 4000", "active", "wait 8000", "active", "wait 8000", "wait 10000"},
         {{"start 10000", "start 10000", "start 10000", "start 20000"}, 2, {not_listening(30)}, true, 1}},
        {"a page that keeps reaching the back end and then listens is not loaded again",
         {"load", "wait 9000", "active", "wait 9000", "active", "listen", "wait 60000"},
         {{"start 10000", "start 10000"}, 1, {}, false}},
        {"a page whose process ends before it listens is loaded again only by the end's reload",
         {"load", "wait 9999", "end", "wait 250"},
         {{"start 10000", "start 250", "start 10000"}, 2, {ended(250)}, true, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listens with label main, matching the lines from not_listening and came_back.
        expect_outcome(run(c.steps), c.expected);
    }
}

// Pages loaded in the same moment as their process ended came up without
// their bridge (the settings page, the tag manager) and stayed dead.
TEST(PageKeeper, APageWhoseBridgeDoesNotConnectAfterALoadIsLoadedAgainInANewPageWaitingLongerEachTime) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Outcome expected;
    };
    // Bridge waits follow the same 10, 20, 40, 80, 80 s. Only the page's own connect counts, so
    // answers alone ("active") bring a reload after 10 s. A connect made before a process end does
    // not carry over to the load after it.
    const std::vector<Case> cases = {
        {"its bridge connected after the load: never loaded again unasked",
         {"load", "wait 3000", "connect", "wait 600000"},
         {{"start 10000"}, 1, {}, false}},
        {"never connected: loaded again in a new page after 10, 20, 40, 80 and 80 s",
         {"load", "wait 229999"},
         {{"start 10000", "start 20000", "start 40000", "start 80000", "start 80000"},
          5,
          {not_connected(10), not_connected(20), not_connected(40), not_connected(80)},
          true,
          4}},
        {"connected at last: the next load waits 10 s again",
         {"load", "wait 10000", "connect", "wait 20000", "end", "wait 250", "wait 10000"},
         {{"start 10000", "start 20000", "start 250", "start 10000", "start 20000"},
          4,
          {not_connected(10), ended(250, "settings"), not_connected(10)},
          true,
          3}},
        {"the bridge of the page before the end does not count for the page loaded after it",
         {"load", "connect", "wait 10000", "end", "wait 250", "wait 10000"},
         {{"start 10000", "start 250", "start 10000", "start 20000"},
          3,
          {ended(250, "settings"), not_connected(10)},
          true,
          2}},
        // Answers can come after a page is gone; only the page's own word counts.
        {"a page that was only answered has not connected its bridge",
         {"load", "active", "wait 5000", "active", "wait 5000"},
         {{"start 10000", "start 20000"}, 2, {not_connected(10)}, true, 1}},
        {"a page that comes back with its bridge before its reload is due is not loaded again",
         {"load", "connect", "end", "wait 100", "connect", "wait 60000"},
         {{"start 10000", "start 250"},
          1,
          {ended(250, "settings"),
           "[INFO quillmark::shell] the page of window settings came back and has its bridge; it is not loaded again"},
          false}},
        {"the window closes before the look: nothing more is loaded",
         {"load", "wait 5000", "stop", "wait 600000"},
         {{"start 10000"}, 1, {}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(run(c.steps, Watch::Bridge, "settings"), c.expected);
    }
}

// The error line for a load that finished without the shell's scripts, carrying the delay until
// its reload.
std::string bare(int delay_ms, const std::string& label = "settings") {
    return "[ERROR quillmark::shell] the page of window " + label +
           " finished loading without the shell's scripts; it is loaded again in " + std::to_string(delay_ms) + " ms";
}

// A page that comes up without the shell's scripts can never connect its
// bridge: for the history page, recording stopped until the wait for a busy
// page was over (10 s, then 20, 40, 80 s).
TEST(PageKeeper, APageThatFinishedLoadingWithoutTheBootScriptIsLoadedAgainSoonInANewPage) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Outcome expected;
        // Bridge unless a case says otherwise; only the history-page case overrides it.
        Watch watch = Watch::Bridge;
    };
    // Bare loads in a row reload after 250 ms, then 1000, 2000 and 4000, while a booted load gets
    // the full 10 s. Turns still apply: a process end 100 ms after a bare load gets 650 rather
    // than 250. The bare reload took the turn at 250, and the next turn comes 500 ms later, at
    // 750.
    const std::vector<Case> cases = {
        {"loaded again a quarter of a second after its load finished, in a new page",
         {"load", "wait 900", "bare", "wait 250", "wait 300", "connect", "wait 60000"},
         {{"start 10000", "start 250", "start 10000"}, 2, {bare(250)}, false, 1}},
        {"the history page too, whatever it listens for",
         {"load", "wait 900", "bare", "wait 250", "listen", "wait 60000"},
         {{"start 10000", "start 250", "start 10000"}, 2, {bare(250, "main")}, false, 1},
         Watch::Listens},
        {"a page whose boot script ran is busy: it gets the whole wait",
         {"load", "wait 900", "booted", "wait 9099", "connect", "wait 60000"},
         {{"start 10000"}, 1, {}, false}},
        {"a busy page that never connects is loaded again after the wait, as before",
         {"load", "wait 900", "booted", "wait 9100"},
         {{"start 10000", "start 20000"}, 2, {not_connected(10)}, true, 1}},
        {"bare loads in a row back off: 0.25, 1, 2 and 4 s",
         {"load", "bare", "wait 250", "bare", "wait 1000", "bare", "wait 2000", "bare", "wait 4000"},
         {{"start 10000", "start 250", "start 10000", "start 1000", "start 10000", "start 2000", "start 10000",
           "start 4000", "start 10000"},
          5,
          {bare(250), bare(1000), bare(2000), bare(4000)},
          true,
          4}},
        // Still a turn after the load before it, as every reload.
        {"a page that came up starts the back-off again",
         {"load", "bare", "wait 250", "bare", "wait 1000", "connect", "wait 10000", "end", "wait 250", "bare",
          "wait 250"},
         {{"start 10000", "start 250", "start 10000", "start 1000", "start 10000", "start 250", "start 10000",
           "start 500"},
          4,
          {bare(250), bare(1000), ended(250, "settings"), bare(500)},
          true,
          3}},
        {"the load of a page already connected changes nothing",
         {"load", "connect", "bare", "wait 60000"},
         {{"start 10000"}, 1, {}, false}},
        {"a process end while the early reload is due replaces it, a turn after it",
         {"load", "bare", "wait 100", "end", "wait 650"},
         {{"start 10000", "start 250", "start 650", "start 10000"}, 2, {bare(250), ended(650, "settings")}, true, 1}},
        {"the window closes while the early reload is due: nothing more is loaded",
         {"load", "bare", "stop", "wait 60000"},
         {{"start 10000", "start 250"}, 1, {bare(250)}, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listens cases use main and the others use settings, matching the labels in the expected
        // lines.
        expect_outcome(run(c.steps, c.watch, c.watch == Watch::Listens ? "main" : "settings"), c.expected);
    }
}

// The history page, settings and the tag manager share one page process; each
// keeper with its own timer, all with one ReloadTurns. Steps: "end" (the
// process ends: every window's page, in this order), "wait N". Every load
// brings the page up. Answers when each window's page was loaded, in ms from
// the start.
std::map<std::string, std::vector<std::int64_t>> run_windows(const std::vector<std::string>& steps,
                                                             std::vector<std::string>& lines) {
    auto facility = std::make_shared<log::Facility>();
    facility->add_target(std::make_unique<Lines>(lines));
    log::install(facility);
    FakeClock clock;
    const std::int64_t start = clock.now;
    // One ReloadTurns shared by all three keepers, so their reloads are spaced against each other.
    ReloadTurns turns;
    struct Window {
        std::string label;
        FakeTimer timer;
        bool listening = false;
        std::unique_ptr<PageKeeper> keeper;
    };
    std::map<std::string, std::vector<std::int64_t>> loads;
    std::vector<std::unique_ptr<Window>> windows;
    // Keepers are built in this order, which is also the order of the page_ended calls and of the
    // turns handed out.
    for (const char* label : {"main", "settings", "tags"}) {
        auto window = std::make_unique<Window>();
        Window* w = window.get();
        w->label = label;
        // Only main watches an event. Its loads make it listen and the other windows' loads
        // connect their bridges, so every load brings the page up.
        const bool watched = w->label == "main";
        w->keeper = std::make_unique<PageKeeper>(
            QString::fromUtf8(label),
            watched ? std::optional<QString>(QStringLiteral("clipboard-change")) : std::nullopt, clock, w->timer, turns,
            PageKeeper::Page{[&loads, &clock, start, w, watched](bool) {
                                 // Load times are kept relative to the start, so 20250 means 20.25
                                 // s in.
                                 loads[w->label].push_back(clock.now - start);
                                 if (watched)
                                     w->listening = true;
                                 else
                                     w->keeper->bridge_connected();
                             },
                             [w] { return w->listening; }});
        windows.push_back(std::move(window));
    }
    // All three load at time 0, which becomes the first entry of every window's list.
    for (auto& w : windows) w->keeper->load();
    for (const std::string& step : steps) {
        if (step == "end") {
            for (auto& w : windows) {
                // Listening ends with the page, as it does in run.
                w->listening = false;
                w->keeper->page_ended(QStringLiteral("killed, code 9"));
            }
        } else if (step.starts_with("wait ")) {
            std::int64_t left = std::stoll(step.substr(5));
            // Fires the earliest timer due within the wait and then looks again, so timers of
            // different windows fire in time order. On a tie, the first window in main, settings,
            // tags order fires first.
            for (;;) {
                Window* next = nullptr;
                for (auto& w : windows)
                    if (w->timer.pending && *w->timer.pending <= left &&
                        (!next || *w->timer.pending < *next->timer.pending))
                        next = w.get();
                if (!next) break;
                const std::int64_t after = *next->timer.pending;
                for (auto& w : windows)
                    if (w->timer.pending) *w->timer.pending -= after;
                left -= after;
                clock.now += after;
                // Cleared before timer_fired, so a start inside it sets that window's next due
                // time.
                next->timer.pending.reset();
                next->keeper->timer_fired();
            }
            // Time left over after the last fire is taken off the remaining timers and added to
            // the clock.
            for (auto& w : windows)
                if (w->timer.pending) *w->timer.pending -= left;
            clock.now += left;
        } else {
            ADD_FAILURE() << "unknown step " << step;
        }
    }
    log::uninstall();
    return loads;
}

TEST(PageKeeper, WindowsWhosePagesEndedTogetherAreLoadedAgainOneAfterAnother) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::map<std::string, std::vector<std::int64_t>> loads;
        std::vector<std::string> lines;
    };
    // Three pages ending together reload at 250, 750 and 1250 ms, one 500 ms turn apart. A second
    // end 300 ms after the first, with main already reloaded at 20250, makes settings and tags
    // lose the reloads still due. The turns then continue after 21250: main at 21750, which is a
    // delay of 1450 from 20300, then settings at 22250 and tags at 22750.
    const std::vector<Case> cases = {
        {"one end of the page process: a quarter of a second later, then a turn apart",
         {"wait 20000", "end", "wait 60000"},
         {{"main", {0, 20250}}, {"settings", {0, 20750}}, {"tags", {0, 21250}}},
         {ended(250), ended(750, "settings"), ended(1250, "tags")}},
        {"ends in a row: each window's own delay, still a turn apart",
         {"wait 20000", "end", "wait 3000", "end", "wait 60000"},
         {{"main", {0, 20250, 24000}}, {"settings", {0, 20750, 24500}}, {"tags", {0, 21250, 25000}}},
         {ended(250), ended(750, "settings"), ended(1250, "tags"), ended(1000), ended(1500, "settings"),
          ended(2000, "tags")}},
        {"an end while reloads wait: the turns go on after the latest one handed out",
         {"wait 20000", "end", "wait 300", "end", "wait 60000"},
         {{"main", {0, 20250, 21750}}, {"settings", {0, 22250}}, {"tags", {0, 22750}}},
         {ended(250), ended(750, "settings"), ended(1250, "tags"), ended(1450), ended(1950, "settings"),
          ended(2450, "tags")}},
        {"after a calm while the first reload is quick again",
         {"wait 20000", "end", "wait 30000", "end", "wait 60000"},
         {{"main", {0, 20250, 50250}}, {"settings", {0, 20750, 50750}}, {"tags", {0, 21250, 51250}}},
         {ended(250), ended(750, "settings"), ended(1250, "tags"), ended(250), ended(750, "settings"),
          ended(1250, "tags")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        EXPECT_EQ(run_windows(c.steps, lines), c.loads);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace qm
