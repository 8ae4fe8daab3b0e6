#include "core/event_hub.h"

#include <algorithm>

namespace qm {

void EventHub::hold_until_listened(const QString& label, const QStringList& events) {
    std::lock_guard lock(mutex_);
    holder_ = label;
    hold_events_ = events;
    held_.clear();
    for (const QString& event : events) held_[event];
}

qint64 EventHub::listen(const QString& label, const QString& event, const EventTarget& target, qint64 channel,
                        const Sender& send_held) {
    std::lock_guard lock(mutex_);
    const qint64 id = next_id_++;
    listeners_.push_back({id, label, event, target, channel});
    if (label == holder_) {
        if (auto it = held_.find(event); it != held_.end()) {
            if (send_held) {
                for (const QJsonValue& payload : it->second)
                    send_held({label, channel, QJsonObject{{"event", event}, {"id", id}, {"payload", payload}}});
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
    if (label == holder_)
        for (const QString& event : hold_events_) held_[event];
}

std::vector<Delivery> EventHub::deliveries(const QString& event, const QJsonValue& payload,
                                           const std::optional<QString>& to) const {
    std::lock_guard lock(mutex_);
    return deliveries_locked(event, payload, to);
}

void EventHub::broadcast(const QString& event, const QJsonValue& payload, const Sender& send) {
    std::lock_guard lock(mutex_);
    const std::vector<Delivery> out = deliveries_locked(event, payload, std::nullopt);
    for (const Delivery& d : out) send(d);
    auto held = held_.find(event);
    if (held == held_.end()) return;
    if (std::any_of(out.begin(), out.end(), [&](const Delivery& d) { return d.label == holder_; })) return;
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

}  // namespace qm
