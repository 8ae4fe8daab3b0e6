/*
 * Keeps the pages' listeners and the events held for one holder page, all under one mutex.
 * broadcast() builds one delivery per listener. Events named in hold_events_ are also queued in
 * waiting_ under a fresh ack number and marked handed once the holder's listener receives them.
 * acknowledge() removes a handed entry and reports its journal number. forget_page() marks
 * everything unhanded again, so the holder's next listen() replays it in broadcast order.
 */
#include "core/event_hub.h"

#include <algorithm>

namespace qm {

void EventHub::hold_until_listened(const QString& label, const QStringList& events, OnKeptDone on_kept_done) {
    std::lock_guard lock(mutex_);
    // Replacing the holder drops whatever waited, without calling the previous on_kept_done_ for
    // the dropped entries.
    holder_ = label;
    hold_events_ = events;
    on_kept_done_ = std::move(on_kept_done);
    waiting_.clear();
}

void EventHub::acknowledge(const QString& label, qint64 ack) {
    std::lock_guard lock(mutex_);
    if (label != holder_) return;
    // Ack numbers come from next_ack_, which only grows, so at most one entry matches.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [ack](const Waiting& w) { return w.ack == ack; });
    // Only what this page was handed: a page cannot settle what it never saw.
    if (it == waiting_.end() || !it->handed) return;
    const std::optional<qint64> kept = it->kept;
    waiting_.erase(it);
    // The callback runs while the hub's lock is held.
    if (kept && on_kept_done_) on_kept_done_(*kept);
}

QJsonObject EventHub::hand_to_holder_locked(Waiting& waiting, qint64 listener_id) {
    waiting.handed = true;
    return QJsonObject{{"event", waiting.event},
                       {"id", listener_id},
                       {"payload", waiting.payload},
                       {"ack", static_cast<double>(waiting.ack)}};
}

// Only entries of this event that are neither journal-kept nor handed count toward the bound, and
// the oldest are erased first. With 18 such entries and kMaxHeld of 16, the first two in broadcast
// order go, and kept or handed entries are never dropped.
void EventHub::trim_memory_held_locked(const QString& event) {
    std::size_t in_memory = 0;
    for (const Waiting& w : waiting_) in_memory += w.event == event && !w.kept && !w.handed;
    for (auto it = waiting_.begin(); in_memory > kMaxHeld && it != waiting_.end();) {
        if (it->event == event && !it->kept && !it->handed) {
            it = waiting_.erase(it);
            --in_memory;
        } else {
            ++it;
        }
    }
}

qint64 EventHub::listen(const QString& label, const QString& event, const EventTarget& target, qint64 channel,
                        const Sender& send_held) {
    std::lock_guard lock(mutex_);
    const qint64 id = next_id_++;
    listeners_.push_back({id, label, event, target, channel});
    if (label == holder_ && send_held) {
        // Marking each entry handed means a second listener of the same event on that page does
        // not receive it again.
        for (Waiting& w : waiting_)
            if (w.event == event && !w.handed) send_held({label, channel, hand_to_holder_locked(w, id)});
    }
    return id;
}

void EventHub::unlisten(const QString& label, const QString& event, qint64 id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event && l.label == label; });
}

void EventHub::forget_page(const QString& label) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
    // Under the same lock as the listeners' end, so no broadcast falls between
    // the two: what the page never acknowledged waits for the next one, before
    // anything later.
    if (label != holder_) return;
    // Everything becomes unhanded, so the bound is enforced again here, since many entries may now
    // count as memory-held.
    for (Waiting& w : waiting_) w.handed = false;
    for (const QString& event : hold_events_) trim_memory_held_locked(event);
}

std::size_t EventHub::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<Delivery> EventHub::deliveries(const QString& event, const QJsonValue& payload,
                                           const std::optional<QString>& to) const {
    std::lock_guard lock(mutex_);
    return deliveries_locked(event, payload, to);
}

void EventHub::broadcast(const QString& event, const QJsonValue& payload, const Sender& send,
                         std::optional<qint64> kept) {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> out = deliveries_locked(event, payload, std::nullopt);
    // Events that are not held are sent at once and nothing is remembered.
    if (!hold_events_.contains(event)) {
        for (const Delivery& d : out) send(d);
        return;
    }
    // The entry is queued even when the holder has no listener yet; it waits there for a later
    // listen().
    waiting_.push_back({next_ack_++, event, payload, kept});
    Waiting& waiting = waiting_.back();
    for (Delivery& d : out) {
        // The holder's envelope is rebuilt with its ack, keeping the listener id from the plain
        // envelope. If the holder has two listeners of the event, both receive the ack.
        if (d.label == holder_) d.envelope = hand_to_holder_locked(waiting, d.envelope.value("id").toInteger());
        send(d);
    }
    if (!waiting.handed) trim_memory_held_locked(event);
}

std::vector<Delivery> EventHub::deliveries_locked(const QString& event, const QJsonValue& payload,
                                                  const std::optional<QString>& to) const {
    std::vector<Delivery> out;
    for (const Listener& l : listeners_) {
        if (l.event != event) continue;
        // A listener targeting Any always receives the event. Otherwise it receives it only when
        // its label equals `to`.
        if (to && !l.target.any && l.target.label != *to) continue;
        out.push_back({l.label, l.channel, QJsonObject{{"event", event}, {"id", l.id}, {"payload", payload}}});
    }
    return out;
}

std::optional<EventTarget> parse_event_target(const QJsonValue& value) {
    // Missing or null means Any, and a string is a window label. Objects need kind "Any", or a
    // window kind with a string label; anything else is nullopt.
    if (value.isUndefined() || value.isNull()) return EventTarget{};
    if (value.isString()) return EventTarget{false, value.toString()};
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    const QString kind = o.value("kind").toString();
    if (kind == "Any") return EventTarget{};
    if ((kind == "Window" || kind == "WebviewWindow" || kind == "Webview") && o.value("label").isString())
        return EventTarget{false, o.value("label").toString()};
    return std::nullopt;
}

std::optional<qint64> parse_channel(const QJsonValue& value) {
    if (value.isDouble()) return static_cast<qint64>(value.toDouble());
    if (!value.isString()) return std::nullopt;
    static const QString prefix = QStringLiteral("__CHANNEL__:");
    const QString text = value.toString();
    // "__CHANNEL__:42" gives 42, while a non-numeric tail or a missing prefix gives nullopt.
    if (!text.startsWith(prefix)) return std::nullopt;
    bool ok = false;
    const qint64 id = text.mid(prefix.size()).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return id;
}

bool EventHub::has_listener(const QString& label, const QString& event) const {
    std::lock_guard lock(mutex_);
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const Listener& l) { return l.label == label && l.event == event; });
}

}  // namespace qm
