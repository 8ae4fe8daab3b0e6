/*
 * Keeps the pending writes in a deque in the order they were asked for, each holding its answer
 * and, once ready, its content. ready() and failed() change one entry under the mutex. When the
 * back of the deque is ready, they take the whole deque out. finish() then puts and answers those
 * writes after the lock is released, so a Put or Respond never runs while mutex_ is held.
 */
#include "services/clipboard_write_order.h"

#include <QJsonValue>
#include <algorithm>

namespace qm {

QString ClipboardWriteOrder::overtaken_text() {
    return QStringLiteral("not written: a later write to the clipboard came after it");
}

ClipboardWriteOrder::Ticket ClipboardWriteOrder::ask(Respond respond) {
    std::lock_guard lock(mutex_);
    // Tickets start at 1 and grow by one per ask. The entry has no content until ready() gives it.
    writes_.push_back(Write{next_, std::move(respond), std::nullopt});
    return next_++;
}

void ClipboardWriteOrder::ready(Ticket ticket, Put put) {
    std::deque<Write> settled;
    {
        std::lock_guard lock(mutex_);
        auto it = find(ticket);
        // Not there: answered overtaken already, and its content goes unused.
        if (it == writes_.end()) return;
        it->put = std::move(put);
        settled = take_settled();
    }
    finish(std::move(settled));
}

void ClipboardWriteOrder::failed(Ticket ticket, Error why) {
    Respond respond;
    std::deque<Write> settled;
    {
        std::lock_guard lock(mutex_);
        auto it = find(ticket);
        if (it == writes_.end()) return;
        respond = std::move(it->respond);
        writes_.erase(it);
        settled = take_settled();
    }
    // The failed write is answered first, outside the lock, and only then are any writes it
    // unblocked put and answered.
    respond(std::move(why));
    finish(std::move(settled));
}

std::deque<ClipboardWriteOrder::Write>::iterator ClipboardWriteOrder::find(Ticket ticket) {
    return std::find_if(writes_.begin(), writes_.end(), [ticket](const Write& w) { return w.ticket == ticket; });
}

std::size_t ClipboardWriteOrder::waiting() const {
    std::lock_guard lock(mutex_);
    return writes_.size();
}

std::deque<ClipboardWriteOrder::Write> ClipboardWriteOrder::take_settled() {
    std::deque<Write> settled;
    // Only the back decides. With A, B and C asked and C ready, all three are taken even if A and
    // B are still getting ready. If C is not ready, nothing is taken, however many earlier writes
    // are. Once failed() erases C, B is the back, so a ready B settles then.
    if (!writes_.empty() && writes_.back().put) settled.swap(writes_);
    return settled;
}

void ClipboardWriteOrder::finish(std::deque<Write> settled) {
    if (settled.empty()) return;
    Write last = std::move(settled.back());
    settled.pop_back();
    (*last.put)();
    for (Write& overtaken : settled) overtaken.respond(fail(overtaken_text()));
    last.respond(QJsonValue());
}

}  // namespace qm
