#pragma once
// The application handle that plug-ins and services receive.
#include <QJsonValue>
#include <QSize>
#include <QString>
#include <QStringList>
#include <any>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "common/json_bytes.h"
#include "common/result.h"
#include "core/events.h"
#include "core/plugin.h"
#include "core/window_config.h"

namespace qm {

struct AppContext;
struct AppDirs;
class EventHub;
class Plugin;
class Window;

class App {
public:
    virtual ~App() = default;

    virtual const AppContext& context() const = 0;
    virtual const AppDirs& dirs() const = 0;
    virtual EventSink& events() = 0;

    virtual Window* window(const QString& label) = 0;
    virtual QStringList window_labels() const = 0;
    virtual Result<Window*> create_window(const WindowConfig& config) = 0;
    // The room the screens offer a window: the size of the rectangle around
    // every screen's available area. Empty when no display is known.
    virtual QSize screens_size() const { return {}; }

    // The pages' event listeners; and delivery to one window's listeners plus
    // every listener of any window. (Defaults serve test doubles.)
    virtual EventHub* event_hub() { return nullptr; }
    virtual void emit_to(const QString& /*label*/, const QString& /*event*/, const QJsonValue& /*payload*/) {}

    // Bytes answered to the page in window `label`: large ones wait in the shell
    // for that page to fetch, without a base64 round trip through the answer.
    // Callable from any thread. (The default, inline bytes, serves test doubles.)
    virtual Result<QJsonValue> bytes_answer(QByteArray bytes, const QString& /*label*/) { return bytes_to_json(bytes); }

    // Sends one message on a callback channel of the page in window `label`.
    virtual void send_channel(const QString& label, qint64 channel, const QJsonValue& message) = 0;
    // Runs fn on the event-loop thread (queued; never blocks the caller).
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Adds a plug-in to the running application (its setup runs at once).
    virtual Result<void> add_plugin(std::unique_ptr<Plugin> /*plugin*/) { return fail("not supported"); }

    // Delivers the exit event to every plug-in, then ends the event loop with `code`.
    virtual void request_exit(int code) = 0;
    // Starts a new process with the same arguments, then ends this one at once
    // with exit code 0 and no exit event. Answers an error when nothing was started.
    virtual Result<void> restart() = 0;

    // Managed state: at most one value per type; managing a second keeps the first.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace qm
