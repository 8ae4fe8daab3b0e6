#pragma once
// The object a page reaches through its window's own web channel.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace qm {

class Bridge : public QObject {
    Q_OBJECT
public:
    // `call` hands each command to the shell together with whether the page
    // is currently the shell's own content.
    using Handler = std::function<void(qint64 id, const QString& key, const QString& args_json)>;
    Bridge(Handler handler, std::function<void()> start_drag, std::function<void()> connected,
           QObject* parent = nullptr)
        : QObject(parent),
          handler_(std::move(handler)),
          start_drag_(std::move(start_drag)),
          connected_(std::move(connected)) {}

    // The document of the window's page that calls now: a new one with each
    // connection of the bridge. Every document says so before its first call
    // (the boot script does, once), and in the same channel as its calls.
    std::uint64_t document() const { return document_; }

    // The page's document goes: its page starts to load another one, or its
    // process ended. A call still coming from it belongs to no document that
    // will be there to take the answer, until the next one connects.
    void end_document() {
        ++document_;
        open_ = false;
    }

    // Answers call `id` made by `document`. A later document chooses its ids
    // afresh and may have one of the same number waiting: the answer of a
    // call whose document has gone is dropped, as nobody is left to take it.
    void answer(std::uint64_t document, qint64 id, bool ok, const QString& payload_json) {
        if (!open_ || document != document_) return;
        emit reply(static_cast<double>(id), ok, payload_json);
    }

public slots:
    void call(double id, const QString& key, const QString& args_json) {
        handler_(static_cast<qint64>(id), key, args_json);
    }
    // The page's title bar asks the window to follow the pointer.
    void startDrag() {
        if (start_drag_) start_drag_();
    }
    // The boot script has connected the page to this object: the page is up.
    void connected() {
        ++document_;
        open_ = true;
        if (connected_) connected_();
    }

signals:
    void reply(double id, bool ok, const QString& payload_json);
    void channel(double channel_id, const QString& message_json);

private:
    Handler handler_;
    std::function<void()> start_drag_;
    std::function<void()> connected_;
    std::uint64_t document_ = 0;
    bool open_ = false;  // a document has connected since the last one went
};

}  // namespace qm
