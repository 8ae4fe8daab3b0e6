#include "shell/page_keeper.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace qm {

namespace {
constexpr std::string_view kShellLogTarget = "quillmark::shell";
}  // namespace

std::int64_t ReloadTurns::turn_at(std::int64_t due_ms) {
    const std::int64_t at = latest_ms_ ? std::max(due_ms, *latest_ms_ + kTurnMs) : due_ms;
    latest_ms_ = at;
    return at;
}

PageKeeper::PageKeeper(QString label, std::optional<QString> watched_event, const Clock& clock, Timer& timer,
                       ReloadTurns& turns, Page page)
    : label_(std::move(label)),
      watched_event_(std::move(watched_event)),
      clock_(clock),
      timer_(timer),
      turns_(turns),
      page_(std::move(page)) {}

std::int64_t PageKeeper::reload_delay_ms(int in_a_row) {
    if (in_a_row <= 0) return kFirstReloadDelayMs;
    return std::min(kMaxReloadDelayMs, std::int64_t{500} << std::min(in_a_row, 6));
}

void PageKeeper::load(bool afresh) {
    // A reload still due would only end the page loaded here.
    timer_.stop();
    due_ = Due::Nothing;
    bridge_connected_ = false;
    page_.load(afresh);
    due_ = Due::UpCheck;
    up_waited_ms_ = load_grace_ms_;
    timer_.start(load_grace_ms_);
}

bool PageKeeper::page_up() const { return watched_event_ ? page_.listening() : bridge_connected_; }

void PageKeeper::page_ended(const QString& how) {
    const std::int64_t now = clock_.now_ms();
    quick_ends_ = last_end_ms_ && now - *last_end_ms_ < kQuickPageEndMs ? quick_ends_ + 1 : 0;
    last_end_ms_ = now;
    // Its bridge went with the page.
    bridge_connected_ = false;
    const std::int64_t delay = turns_.turn_at(now + reload_delay_ms(quick_ends_)) - now;
    log::error(kShellLogTarget,
               QStringLiteral("the page process of window %1 ended (%2); its page is loaded again in %3 ms")
                   .arg(label_, how)
                   .arg(delay)
                   .toStdString());
    // One reload at a time: a page that ends again before it comes back is
    // loaded once, when the latest delay is over.
    due_ = Due::Reload;
    timer_.start(delay);
}

void PageKeeper::page_active() { last_active_ms_ = clock_.now_ms(); }

void PageKeeper::bridge_connected() {
    bridge_connected_ = true;
    bare_loads_ = 0;
}

void PageKeeper::load_finished(bool booted) {
    if (!awaiting_bridge() || booted) return;
    const std::int64_t now = clock_.now_ms();
    const std::int64_t delay = turns_.turn_at(now + reload_delay_ms(bare_loads_)) - now;
    ++bare_loads_;
    log::error(kShellLogTarget,
               QStringLiteral("the page of window %1 finished loading without the shell's scripts; it is loaded "
                              "again in %2 ms")
                   .arg(label_)
                   .arg(delay)
                   .toStdString());
    due_ = Due::Reload;
    timer_.start(delay);
}

void PageKeeper::timer_fired() {
    const Due due = std::exchange(due_, Due::Nothing);
    if (due == Due::Reload) {
        // A process that ended during a load can be followed by the page coming
        // up all the same; its listeners and its bridge all came after the end
        // (they end with their page). Loading it again would only end it.
        if (page_up()) {
            log::info(kShellLogTarget,
                      QStringLiteral("the page of window %1 came back and %2; it is not loaded again")
                          .arg(label_, watched_event_ ? QStringLiteral("listens") : QStringLiteral("has its bridge"))
                          .toStdString());
            return;
        }
        // In a new page of the engine: loaded into the process that follows the
        // one that ended, the same page can come up without the window's scripts.
        return load(true);
    }
    if (due != Due::UpCheck) return;
    if (page_up()) {
        load_grace_ms_ = kLoadGraceMs;
        bare_loads_ = 0;
        return;
    }
    // A page that reached the back end lately is waiting for something, not
    // stuck: loaded again, it would only start its wait afresh.
    if (watched_event_ && last_active_ms_ && clock_.now_ms() - *last_active_ms_ < kLoadGraceMs) {
        due_ = Due::UpCheck;
        up_waited_ms_ += kLoadGraceMs;
        timer_.start(kLoadGraceMs);
        return;
    }
    const QString missing = watched_event_ ? QStringLiteral("start listening for %1").arg(*watched_event_)
                                           : QStringLiteral("connect its bridge");
    log::error(kShellLogTarget,
               QStringLiteral("the page of window %1 did not %2 within %3 s of its load; it is loaded again")
                   .arg(label_, missing)
                   .arg(up_waited_ms_ / 1000)
                   .toStdString());
    load_grace_ms_ = std::min(kMaxLoadGraceMs, load_grace_ms_ * 2);
    load(true);
}

void PageKeeper::stop() {
    due_ = Due::Nothing;
    timer_.stop();
}

}  // namespace qm
