#pragma once
// Listener registry of the pages' events. Pure bookkeeping: the shell turns
// each delivery into one channel message of the listening page.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

struct EventTarget {
    bool any = true;
    QString label;  // when !any
};

struct Delivery {
    QString label;    // the listening page's window
    qint64 channel;   // its callback channel
    QJsonObject envelope;  // {event, id, payload}
};

class EventHub {
public:
    qint64 listen(const QString& label, const QString& event, const EventTarget& target, qint64 channel);
    void unlisten(const QString& label, const QString& event, qint64 id);
    void forget_page(const QString& label);  // a page's listeners end with it

    // `to` empty: a global event. Otherwise the event goes to listeners of window
    // `to` and to every Any listener.
    std::vector<Delivery> deliveries(const QString& event, const QJsonValue& payload,
                                     const std::optional<QString>& to = std::nullopt) const;

private:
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
};

// Parses a target argument: {"kind": "Any"} or {"kind": "Window", "label": "..."};
// a bare string is taken as a window label. Missing means Any.
std::optional<EventTarget> parse_event_target(const QJsonValue& value);
// "__CHANNEL__:<id>" or a bare number.
std::optional<qint64> parse_channel(const QJsonValue& value);

}  // namespace qm
