#pragma once
// When a window's page is loaded again. After its page process ended (killed,
// crashed): soon, in a new page, and less and less often while it keeps
// ending; the windows whose pages ended together (one page process serves them
// all) one after another. And when a page is not up some time after a load:
// every page must connect its bridge, and a page that must listen for an event
// (the history page and the monitor's changes) must also have started
// listening, unless it keeps reaching the back end. Such a page is stuck or
// came up without its bridge, and would stay dead until the program started
// again; one known to have come up without the shell's boot script is loaded
// again soon, not after that wait. A page that is up is never loaded again.
// Time and the timer come from the window, so the rules are tested without a
// display.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/clock.h"

namespace qm {

// Hands out the moments at which the windows' pages are loaded again after
// their process ended. Pages loaded in the same moment as a page process
// starts could come up without the window's scripts, so no two are loaded
// less than a turn apart. One for all the windows of the program.
class ReloadTurns {
public:
    static constexpr std::int64_t kTurnMs = 500;

    // The moment (on the keepers' clock) at which a page due at `due_ms` is
    // loaded: then, or a turn after the latest moment handed out.
    std::int64_t turn_at(std::int64_t due_ms);

private:
    std::optional<std::int64_t> latest_ms_;
};

class PageKeeper {
public:
    // The keeper's one timer: what is due next (a reload, or the look at
    // whether the page is up) replaces whatever was due before.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void start(std::int64_t after_ms) = 0;
        virtual void stop() = 0;
    };
    struct Page {
        // `afresh`: in a new page of the engine, as the one whose process
        // ended or that did not come up may have lost the window's scripts for good.
        std::function<void(bool afresh)> load;
        // Whether the page has a listener of the watched event now.
        std::function<bool()> listening;
    };

    // The web engine is still dealing with a page process that has just ended:
    // a page loaded in that same moment could start without the window's
    // scripts, its bridge among them, and never reach the back end.
    static constexpr std::int64_t kFirstReloadDelayMs = 250;
    // Page ends closer together than this count as one more in a row.
    static constexpr std::int64_t kQuickPageEndMs = 10'000;
    static constexpr std::int64_t kMaxReloadDelayMs = 30'000;
    // A page is up about a second after its load here; a busy machine takes
    // a few. Each load in a row that finds it not up doubles the wait, so a
    // page slower than that still comes up in the end. A watched page that has
    // reached the back end within the last wait is waiting for something (a
    // history another program holds: its saves are tried again at least every
    // 5 s) and is looked at again a wait later.
    static constexpr std::int64_t kLoadGraceMs = 10'000;
    static constexpr std::int64_t kMaxLoadGraceMs = 80'000;

    // `watched_event`: the event the page must listen for after each load; none
    // for a page that need only connect its bridge. `turns`: shared by every
    // window's keeper.
    PageKeeper(QString label, std::optional<QString> watched_event, const Clock& clock, Timer& timer,
               ReloadTurns& turns, Page page);

    // Loads the page now; every load of the window goes through here.
    void load() { load(false); }
    // The page's process ended; `how` says how ("killed, code 9"). Logged, and
    // the page is loaded again later.
    void page_ended(const QString& how);
    // The page called the back end, or was answered.
    void page_active();
    // The page's bridge is connected: it said so, or a call came through it.
    void bridge_connected();
    // Whether the page loaded last is still to connect its bridge: only then
    // does the window look at whether its boot script ran.
    bool awaiting_bridge() const { return due_ == Due::UpCheck && !bridge_connected_; }
    // The page loaded last has finished loading, its bridge not connected;
    // `booted`: the shell's boot script ran in it. A page without it can never
    // connect, so it is loaded again after reload_delay_ms(n), n counting such
    // loads in a row, instead of after the wait for a busy page.
    void load_finished(bool booted);
    // The timer fired.
    void timer_fired();
    // The window closes: nothing more is loaded.
    void stop();

    // How long after the page end numbered `in_a_row` (0: the first after a
    // calm while) its page is loaded again.
    static std::int64_t reload_delay_ms(int in_a_row);

private:
    enum class Due { Nothing, Reload, UpCheck };

    // Whether the page loaded last is up: listening, or for a page that need
    // not listen, its bridge connected.
    bool page_up() const;
    void load(bool afresh);

    QString label_;
    std::optional<QString> watched_event_;
    const Clock& clock_;
    Timer& timer_;
    ReloadTurns& turns_;
    Page page_;
    Due due_ = Due::Nothing;
    std::optional<std::int64_t> last_end_ms_;
    std::int64_t up_waited_ms_ = 0;               // since the last load, by the timer's count
    std::optional<std::int64_t> last_active_ms_;  // when the page last reached the back end
    bool bridge_connected_ = false;               // since the last load or page end
    int quick_ends_ = 0;                          // page ends in a row, each soon after the last
    int bare_loads_ = 0;                          // loads in a row that came up without the boot script
    std::int64_t load_grace_ms_ = kLoadGraceMs;
};

}  // namespace qm
