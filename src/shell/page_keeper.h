#pragma once
// When a window's page is loaded again. After its page process ended (killed,
// crashed): soon, and less and less often while it keeps ending. And, for a
// page that must listen for an event (the history page and the monitor's
// changes), when it has not started listening some time after a load and has
// fallen silent: such a page is stuck or came up without its bridge, and would
// hear nothing until the program started again. A page that listens is never
// loaded again. Time and the timer come from the window, so the rules are
// tested without a display.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/clock.h"

namespace qm {

class PageKeeper {
public:
    // The keeper's one timer: what is due next (a reload, or the look at
    // whether the page listens) replaces whatever was due before.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void start(std::int64_t after_ms) = 0;
        virtual void stop() = 0;
    };
    struct Page {
        std::function<void()> load;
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
    // A page listens about a second after its load here; a busy machine takes
    // a few. Each load in a row that finds it not listening doubles the wait,
    // so a page slower than that still comes up in the end. A page that has
    // reached the back end within the last wait is waiting for something (a
    // history another program holds: its saves are tried again at least every
    // 5 s) and is looked at again a wait later.
    static constexpr std::int64_t kListenGraceMs = 10'000;
    static constexpr std::int64_t kMaxListenGraceMs = 80'000;

    // `watched_event`: the event the page must listen for after each load; none
    // for a page that need not.
    PageKeeper(QString label, std::optional<QString> watched_event, const Clock& clock, Timer& timer, Page page);

    // Loads the page now; every load of the window goes through here.
    void load();
    // The page's process ended; `how` says how ("killed, code 9"). Logged, and
    // the page is loaded again later.
    void page_ended(const QString& how);
    // The page called the back end, or was answered.
    void page_active();
    // The timer fired.
    void timer_fired();
    // The window closes: nothing more is loaded.
    void stop();

    // How long after the page end numbered `in_a_row` (0: the first after a
    // calm while) its page is loaded again.
    static std::int64_t reload_delay_ms(int in_a_row);

private:
    enum class Due { Nothing, Reload, ListenCheck };

    QString label_;
    std::optional<QString> watched_event_;
    const Clock& clock_;
    Timer& timer_;
    Page page_;
    Due due_ = Due::Nothing;
    std::optional<std::int64_t> last_end_ms_;
    std::int64_t listen_waited_ms_ = 0;           // since the last load, by the timer's count
    std::optional<std::int64_t> last_active_ms_;  // when the page last reached the back end
    int quick_ends_ = 0;                          // page ends in a row, each soon after the last
    std::int64_t listen_grace_ms_ = kListenGraceMs;
};

}  // namespace qm
