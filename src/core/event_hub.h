#pragma once
// Listener registry of the pages' events. Pure bookkeeping: the shell turns
// each delivery into one channel message of the listening page.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

struct EventTarget {
    bool any = true;
    QString label;  // when !any
};

struct Delivery {
    QString label;         // the listening page's window
    qint64 channel;        // its callback channel
    QJsonObject envelope;  // {event, id, payload}
};

class EventHub {
public:
    // Hands one delivery on; called under the hub's lock, so deliveries keep
    // the order in which they were made.
    using Sender = std::function<void(const Delivery&)>;
    static constexpr std::size_t kMaxHeld = 16;

    // Broadcasts of these events that no listener of page `label` hears yet are
    // kept (the latest kMaxHeld of each) and handed, in order and once, to that
    // page's first listener of the event. When that page goes (a reload, or its
    // process ended) they are held again until the next page listens: it gets
    // what came meanwhile, never what its predecessor already had.
    //
    // A page's process can end unseen for a while: what is handed to it then is
    // lost with it. So each held event handed to page `label` carries an "ack"
    // number, and the page acknowledges it once dealt with; what it never
    // acknowledged is held again, first and in order, when the page goes.
    void hold_until_listened(const QString& label, const QStringList& events);
    // Page `label` has dealt with the held event numbered `ack`.
    void acknowledge(const QString& label, qint64 ack);

    // `send_held` receives what was held for this listener, before any later broadcast.
    qint64 listen(const QString& label, const QString& event, const EventTarget& target, qint64 channel,
                  const Sender& send_held = nullptr);
    void unlisten(const QString& label, const QString& event, qint64 id);
    // A page's listeners end with it; for the holder, its events are held again.
    void forget_page(const QString& label);

    // `to` empty: a global event. Otherwise the event goes to listeners of window
    // `to` and to every Any listener.
    std::vector<Delivery> deliveries(const QString& event, const QJsonValue& payload,
                                     const std::optional<QString>& to = std::nullopt) const;
    // A global event: its deliveries go to `send`; a held event is kept.
    void broadcast(const QString& event, const QJsonValue& payload, const Sender& send);

private:
    std::vector<Delivery> deliveries_locked(const QString& event, const QJsonValue& payload,
                                            const std::optional<QString>& to) const;

    struct Listener {
        qint64 id;
        QString label;
        QString event;
        EventTarget target;
        qint64 channel;
    };
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    qint64 next_id_ = 1;
    QString holder_;
    QStringList hold_events_;
    std::map<QString, std::deque<QJsonValue>> held_;  // by event; gone once released
    struct Handed {
        qint64 ack;
        QString event;
        QJsonValue payload;
    };
    // Notes `payload` as handed to the holder's page; answers its "ack" number.
    double hand_to_holder(const QString& event, const QJsonValue& payload);
    std::deque<Handed> unacknowledged_;  // handed to the holder's page, in order
    qint64 next_ack_ = 1;

public:
    // Whether page `label` has a listener of `event` now.
    bool has_listener(const QString& label, const QString& event) const;
};

// Parses a target argument: {"kind": "Any"} or {"kind": "Window", "label": "..."};
// a bare string is taken as a window label. Missing means Any.
std::optional<EventTarget> parse_event_target(const QJsonValue& value);
// "__CHANNEL__:<id>" or a bare number.
std::optional<qint64> parse_channel(const QJsonValue& value);

}  // namespace qm
