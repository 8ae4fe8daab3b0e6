#pragma once
// Back-end broadcast: an event name and a JSON payload to the page of every
// window. Callable from any thread; the sender never waits for a page.
#include <QJsonValue>
#include <QString>

#include "common/result.h"

namespace qm {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Result<void> emit_all(const QString& event, const QJsonValue& payload) = 0;
};

}  // namespace qm
