#pragma once
// Back-end broadcast: an event name and a JSON payload to the page of every
// window. Callable from any thread; the sender never waits for a page.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>

#include "common/result.h"
#include "core/change_journal.h"

namespace qm {

QJsonObject text_payload_json(const TextPayload& payload);

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Result<void> emit_all(const QString& event, const QJsonValue& payload) = 0;
    // The same, with the payload made where the deliveries are made: a sender
    // holding a large value (a copied text of megabytes) hands it over without
    // waiting on its conversion to JSON, which takes seconds at that size.
    virtual Result<void> emit_all_made_later(const QString& event, std::function<QJsonValue()> make_payload) {
        return emit_all(event, make_payload());
    }
    // The same for a change the holding page must not miss (see
    // EventHub::hold_until_listened): kept on disk before this answers, until
    // that page has dealt with it. Its JSON is made where it is delivered.
    virtual Result<void> emit_all_kept(const QString& event, TextPayload payload) {
        return emit_all_made_later(event, [payload = std::move(payload)] { return text_payload_json(payload); });
    }
};

}  // namespace qm
