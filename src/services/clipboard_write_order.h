#pragma once
// The pages' writes to the clipboard take effect in the order they were asked
// for, however long each takes to get ready (an image decodes on a worker
// first): the clipboard ends with the last write asked for that could be
// made, and an earlier one still getting ready never replaces it. Writes are
// asked for from any thread; ready() and failed() put content on the clipboard,
// so they are called where it lives (the GUI thread).
#include <QString>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "core/plugin.h"

namespace qm {

class ClipboardWriteOrder {
public:
    using Ticket = quint64;
    // Puts the write's content on the clipboard.
    using Put = std::function<void()>;

    // What a write overtaken by a later one before it was made is answered.
    static QString overtaken_text();

    // A write asked for: its place in the order, and where its answer goes.
    Ticket ask(Respond respond);
    // Its content is ready. The last write asked for that has not failed is
    // put and answered; every write before it is answered overtaken, and their
    // content, ready or not, is never put. A ready write waits for a later one
    // still getting ready: if that one fails, this one goes after all.
    void ready(Ticket ticket, Put put);
    // It cannot be made: answered with `why` at once; the writes before it go
    // on as if it had never been asked for.
    void failed(Ticket ticket, Error why);

    // Writes asked for and not yet answered.
    std::size_t waiting() const;

private:
    struct Write {
        Ticket ticket;
        Respond respond;
        std::optional<Put> put;
    };
    std::deque<Write>::iterator find(Ticket ticket);  // under mutex_
    // Takes out what is settled, under mutex_: the last write when it is ready,
    // after the writes it overtook. Put and answered outside the lock.
    std::deque<Write> take_settled();
    static void finish(std::deque<Write> settled);

    mutable std::mutex mutex_;
    std::deque<Write> writes_;  // in the order asked
    Ticket next_ = 1;
};

}  // namespace qm
