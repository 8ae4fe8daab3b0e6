#include "shell/page_keeper.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace qm {

namespace {
constexpr std::string_view kShellLogTarget = "quillmark::shell";
}  // namespace

PageKeeper::PageKeeper(QString label, std::optional<QString> watched_event, const Clock& clock, Timer& timer, Page page)
    : label_(std::move(label)),
      watched_event_(std::move(watched_event)),
      clock_(clock),
      timer_(timer),
      page_(std::move(page)) {}

std::int64_t PageKeeper::reload_delay_ms(int in_a_row) {
    if (in_a_row <= 0) return kFirstReloadDelayMs;
    return std::min(kMaxReloadDelayMs, std::int64_t{500} << std::min(in_a_row, 6));
}

void PageKeeper::load() {
    // A reload still due would only end the page loaded here.
    timer_.stop();
    due_ = Due::Nothing;
    page_.load();
    if (!watched_event_) return;
    due_ = Due::ListenCheck;
    listen_waited_ms_ = listen_grace_ms_;
    timer_.start(listen_grace_ms_);
}

void PageKeeper::page_ended(const QString& how) {
    const std::int64_t now = clock_.now_ms();
    quick_ends_ = last_end_ms_ && now - *last_end_ms_ < kQuickPageEndMs ? quick_ends_ + 1 : 0;
    last_end_ms_ = now;
    const std::int64_t delay = reload_delay_ms(quick_ends_);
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

void PageKeeper::timer_fired() {
    const Due due = std::exchange(due_, Due::Nothing);
    if (due == Due::Reload) {
        // A process that ended during a load can be followed by the page coming
        // up all the same; its listeners all came after the end (they end with
        // their page). Loading it again would only end it.
        if (watched_event_ && page_.listening()) {
            log::info(kShellLogTarget,
                      QStringLiteral("the page of window %1 came back and listens; it is not loaded again")
                          .arg(label_)
                          .toStdString());
            return;
        }
        return load();
    }
    if (due != Due::ListenCheck || !watched_event_) return;
    if (page_.listening()) {
        listen_grace_ms_ = kListenGraceMs;
        return;
    }
    // A page that reached the back end lately is waiting for something, not
    // stuck: loaded again, it would only start its wait afresh.
    if (last_active_ms_ && clock_.now_ms() - *last_active_ms_ < kListenGraceMs) {
        due_ = Due::ListenCheck;
        listen_waited_ms_ += kListenGraceMs;
        timer_.start(kListenGraceMs);
        return;
    }
    log::error(kShellLogTarget,
               QStringLiteral("the page of window %1 did not start listening for %2 within %3 s of its load; it is "
                              "loaded again")
                   .arg(label_, *watched_event_)
                   .arg(listen_waited_ms_ / 1000)
                   .toStdString());
    listen_grace_ms_ = std::min(kMaxListenGraceMs, listen_grace_ms_ * 2);
    load();
}

void PageKeeper::stop() {
    due_ = Due::Nothing;
    timer_.stop();
}

}  // namespace qm
