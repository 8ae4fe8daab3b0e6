#include "core/event_hub.h"

#include <algorithm>

namespace qm {

void EventHub::hold_until_listened(const QString& label, const QStringList& events) {
    std::lock_guard lock(mutex_);
    holder_ = label;
    hold_events_ = events;
    held_.clear();
    unacknowledged_.clear();
    for (const QString& event : events) held_[event];
}

void EventHub::acknowledge(const QString& label, qint64 ack) {
    std::lock_guard lock(mutex_);
    if (label != holder_) return;
    std::erase_if(unacknowledged_, [ack](const Handed& h) { return h.ack == ack; });
}

double EventHub::hand_to_holder(const QString& event, const QJsonValue& payload) {
    const qint64 ack = next_ack_++;
    unacknowledged_.push_back({ack, event, payload});
    // A page that never acknowledges keeps no more than the hold would.
    if (unacknowledged_.size() > kMaxHeld * hold_events_.size()) unacknowledged_.pop_front();
    return static_cast<double>(ack);
}

qint64 EventHub::listen(const QString& label, const QString& event, const EventTarget& target, qint64 channel,
                        const Sender& send_held) {
    std::lock_guard lock(mutex_);
    const qint64 id = next_id_++;
    listeners_.push_back({id, label, event, target, channel});
    if (label == holder_) {
        if (auto it = held_.find(event); it != held_.end()) {
            if (send_held) {
                for (const QJsonValue& payload : it->second) {
                    send_held({label, channel,
                               QJsonObject{{"event", event},
                                           {"id", id},
                                           {"payload", payload},
                                           {"ack", hand_to_holder(event, payload)}}});
                }
            }
            held_.erase(it);
        }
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
    // the two; what is already held (a page that never listened) stays.
    if (label != holder_) return;
    for (const QString& event : hold_events_) {
        std::deque<QJsonValue>& held = held_[event];
        // What the page was handed and never acknowledged came before.
        for (auto it = unacknowledged_.rbegin(); it != unacknowledged_.rend(); ++it)
            if (it->event == event) held.push_front(it->payload);
        while (held.size() > kMaxHeld) held.pop_front();
    }
    unacknowledged_.clear();
}

std::vector<Delivery> EventHub::deliveries(const QString& event, const QJsonValue& payload,
                                           const std::optional<QString>& to) const {
    std::lock_guard lock(mutex_);
    return deliveries_locked(event, payload, to);
}

void EventHub::broadcast(const QString& event, const QJsonValue& payload, const Sender& send) {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> out = deliveries_locked(event, payload, std::nullopt);
    const bool holder_hears =
        std::any_of(out.begin(), out.end(), [&](const Delivery& d) { return d.label == holder_; });
    if (holder_hears && hold_events_.contains(event)) {
        const double ack = hand_to_holder(event, payload);
        for (Delivery& d : out)
            if (d.label == holder_) d.envelope.insert(QStringLiteral("ack"), ack);
    }
    for (const Delivery& d : out) send(d);
    auto held = held_.find(event);
    if (held == held_.end() || holder_hears) return;
    held->second.push_back(payload);
    if (held->second.size() > kMaxHeld) held->second.pop_front();
}

std::vector<Delivery> EventHub::deliveries_locked(const QString& event, const QJsonValue& payload,
                                                  const std::optional<QString>& to) const {
    std::vector<Delivery> out;
    for (const Listener& l : listeners_) {
        if (l.event != event) continue;
        if (to && !l.target.any && l.target.label != *to) continue;
        out.push_back({l.label, l.channel, QJsonObject{{"event", event}, {"id", l.id}, {"payload", payload}}});
    }
    return out;
}

std::optional<EventTarget> parse_event_target(const QJsonValue& value) {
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
