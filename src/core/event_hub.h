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

    // Called, under the hub's lock, once the holder's page has acknowledged a
    // change that a journal keeps (its number there).
    using OnKeptDone = std::function<void(qint64 kept)>;

    // Broadcasts of these events wait for page `label` until it has dealt with
    // them: those it does not hear yet are handed, in order and once, to its
    // next listener of the event, and each one handed carries an "ack" number
    // that the page answers once it is done. What a page was handed and never
    // acknowledged (its process can end unseen for a while) is handed again,
    // first and in order, to the next page when it goes.
    //
    // A broadcast that a journal keeps (`kept`) waits however many there are:
    // the journal bounds them by bytes. Others wait in memory, the latest
    // kMaxHeld of each event.
    void hold_until_listened(const QString& label, const QStringList& events, OnKeptDone on_kept_done = nullptr);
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
    // A global event: its deliveries go to `send`; a held event waits for the
    // holder's page (see above), `kept` its number in a journal.
    void broadcast(const QString& event, const QJsonValue& payload, const Sender& send,
                   std::optional<qint64> kept = std::nullopt);
    // How many held events wait for the holder's page to deal with them.
    std::size_t waiting_count() const;
    // Whether page `label` has a listener of `event` now.
    bool has_listener(const QString& label, const QString& event) const;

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
    OnKeptDone on_kept_done_;
    struct Waiting {
        qint64 ack;
        QString event;
        QJsonValue payload;
        std::optional<qint64> kept;
        bool handed = false;  // to the holder's current page
    };
    // Marks `waiting` handed to the holder's page; answers its envelope for that listener.
    QJsonObject hand_to_holder_locked(Waiting& waiting, qint64 listener_id);
    void trim_memory_held_locked(const QString& event);
    std::deque<Waiting> waiting_;  // in the order of the broadcasts
    qint64 next_ack_ = 1;
};

// Parses a target argument: {"kind": "Any"} or {"kind": "Window", "label": "..."};
// a bare string is taken as a window label. Missing means Any.
std::optional<EventTarget> parse_event_target(const QJsonValue& value);
// "__CHANNEL__:<id>" or a bare number.
std::optional<qint64> parse_channel(const QJsonValue& value);

}  // namespace qm
