#pragma once
// The object a page reaches through its window's own web channel.
#include <QObject>
#include <QString>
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
        if (connected_) connected_();
    }

signals:
    void reply(double id, bool ok, const QString& payload_json);
    void channel(double channel_id, const QString& message_json);

private:
    Handler handler_;
    std::function<void()> start_drag_;
    std::function<void()> connected_;
};

}  // namespace qm
