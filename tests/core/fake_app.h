#pragma once
// The test double of the application handle, for every test that needs one:
// directories of the test's choosing, a file scope, fake windows, and a record
// of what was broadcast, sent to pages, exited and restarted, and the large
// byte answers waiting to be fetched. Broadcasts and
// channel messages may come from any thread.
#include <QCoreApplication>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_context.h"
#include "core/app.h"
#include "core/blob_store.h"
#include "core/event_hub.h"
#include "core/grant.h"
#include "core/plugin.h"
#include "core/window.h"
#include "platform/paths.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace qm::testing {

// Records what was asked of it.
class FakeWindow : public Window {
public:
    explicit FakeWindow(QString label, bool visible = false) : label_(std::move(label)) { st.visible = visible; }
    QString label() const override { return label_; }
    void show() override {
        st.visible = true;
        calls.push_back("show");
    }
    void hide() override {
        st.visible = false;
        calls.push_back("hide");
    }
    void set_focus() override { calls.push_back("set_focus"); }
    void minimize() override { calls.push_back("minimize"); }
    void maximize() override {
        st.maximized = true;
        calls.push_back("maximize");
    }
    void close() override {
        calls.push_back("close");
        closed = true;
    }
    bool is_visible() const override { return st.visible; }
    WindowState state() const override { return st; }
    void apply_state(const WindowState& s) override {
        st = s;
        calls.push_back("apply_state");
    }
    void start_drag() override { calls.push_back("start_drag"); }

    WindowState st;
    std::vector<std::string> calls;
    bool closed = false;

private:
    QString label_;
};

// Allows every command; the scopes are the test's to fill.
class FakeGrant : public Grant {
public:
    std::optional<QString> check(const QString&, const QString&, bool) const override { return std::nullopt; }
    const Scope& scope(const QString& plugin) const override {
        static const Scope none;
        auto it = scopes.find(plugin);
        return it == scopes.end() ? none : it->second;
    }
    std::map<QString, Scope> scopes;
};

struct ChannelMessage {
    QString label;
    qint64 channel;
    QJsonValue message;
};

struct Broadcast {
    QString event;
    QJsonValue payload;
};

class FakeApp : public App, public EventSink {
public:
    // Directories in a temporary folder of its own.
    FakeApp() : own_root_(std::make_unique<QTemporaryDir>()) { init(dirs_under(own_root_->path())); }
    // The program's layout below `root`: root/config/com.zov.Quillmark (configuration
    // and data), root/local/com.zov.Quillmark (local data) and its "logs".
    explicit FakeApp(const QString& root) { init(dirs_under(root)); }
    // Exactly these directories; an empty one stands for a directory not found.
    explicit FakeApp(const AppDirs& dirs) { init(dirs); }

    static AppDirs dirs_under(const QString& root) {
        AppDirs dirs;
        dirs.config = root + "/config/com.zov.Quillmark";
        dirs.data = dirs.config;
        dirs.local_data = root + "/local/com.zov.Quillmark";
        dirs.log = dirs.local_data + "/logs";
        return dirs;
    }

    const AppContext& context() const override { return context_; }
    const AppDirs& dirs() const override { return dirs_; }
    EventSink& events() override { return *this; }

    Window* window(const QString& label) override {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    QStringList window_labels() const override {
        QStringList labels;
        for (const auto& [label, w] : windows) labels << label;
        return labels;
    }
    QSize screens_size() const override { return screens; }
    Result<Window*> create_window(const WindowConfig& config) override {
        created.push_back(config.label);
        if (create_error) return fail(*create_error);
        if (windows.count(config.label)) return fail("exists");
        auto& w = windows[config.label];
        w = std::make_unique<FakeWindow>(config.label, new_windows_visible);
        return static_cast<Window*>(w.get());
    }
    // A window that was there before the test began; replaces one of that label.
    FakeWindow& add_window(const QString& label, bool visible) {
        auto& w = windows[label];
        w = std::make_unique<FakeWindow>(label, visible);
        return *w;
    }

    EventHub* event_hub() override { return &hub; }
    void emit_to(const QString& label, const QString& event, const QJsonValue& payload) override {
        for (auto& d : hub.deliveries(event, payload, label)) send_channel(d.label, d.channel, d.envelope);
    }
    Result<void> emit_all(const QString& event, const QJsonValue& payload) override {
        {
            std::lock_guard lock(mutex_);
            attempts_.push_back({event, payload});
            if (broadcast_error_) return fail(*broadcast_error_);
            broadcasts_.push_back({event, payload});
        }
        for (auto& d : hub.deliveries(event, payload)) send_channel(d.label, d.channel, d.envelope);
        return {};
    }
    // As the shell does: the payload is made in a call on the event-loop thread.
    Result<void> emit_all_made_later(const QString& event, std::function<QJsonValue()> make_payload) override {
        run_on_main([this, event, make = std::move(make_payload)] { (void)emit_all(event, make()); });
        return {};
    }
    // Large byte answers wait in `blobs` as the shell's do.
    Result<QJsonValue> bytes_answer(QByteArray bytes, const QString& label) override {
        return blobs.answer(std::move(bytes), label);
    }
    void send_channel(const QString& label, qint64 channel, const QJsonValue& message) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({label, channel, message});
    }

    // Held calls wait for run_queued(); otherwise they are queued to the event
    // loop when the test has one, else run at once.
    void run_on_main(std::function<void()> fn) override {
        if (hold_main_calls) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(fn));
        } else if (QCoreApplication::instance()) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
        } else {
            fn();
        }
    }
    // Runs the calls held so far; answers how many ran.
    std::size_t run_queued() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(held_);
        }
        for (auto& fn : batch) fn();
        return batch.size();
    }

    void request_exit(int code) override { exit_codes.push_back(code); }
    Result<void> restart() override {
        ++restarts;
        if (restart_error) return fail(*restart_error);
        return {};
    }

    // From now on every broadcast fails with `text` (and is not delivered); nullopt ends that.
    void set_broadcast_error(std::optional<QString> text) {
        std::lock_guard lock(mutex_);
        broadcast_error_ = std::move(text);
    }
    // The broadcasts that were delivered.
    std::vector<Broadcast> broadcasts() const {
        std::lock_guard lock(mutex_);
        return broadcasts_;
    }
    std::vector<Broadcast> take_broadcasts() {
        std::lock_guard lock(mutex_);
        return std::exchange(broadcasts_, {});
    }
    // Every broadcast asked for, the failed ones too.
    std::vector<Broadcast> broadcast_attempts() const {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

    std::vector<ChannelMessage> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<ChannelMessage> take_sent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    // Waits until at least `count` channel messages have arrived.
    std::vector<ChannelMessage> wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto now = sent();
            if (now.size() >= count) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sent();
    }

    AppContext context_;
    AppDirs dirs_;
    FakeGrant grant;
    std::array<std::uint8_t, 16 * 16 * 4> icon_pixels{};
    EventHub hub;
    BlobStore blobs;

    std::map<QString, std::unique_ptr<FakeWindow>> windows;
    QSize screens;                 // none known unless a test sets it
    std::vector<QString> created;  // every create_window label, refused ones too
    std::optional<QString> create_error;
    bool new_windows_visible = false;

    bool hold_main_calls = false;
    std::vector<int> exit_codes;
    int restarts = 0;
    std::optional<QString> restart_error;

private:
    void init(const AppDirs& dirs) {
        dirs_ = dirs;
        context_.product_name = "Quillmark";
        context_.identifier = "com.zov.Quillmark";
        context_.main_window.label = "main";
        context_.window_labels = {"about", "main", "settings", "tags"};
        context_.default_window_icon = icon_pixels;
        context_.grant = &grant;
        grant.scopes["fs"] = Scope{{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPDATA/**",
                                    "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPLOCALDATA/**"},
                                   {}};
        grant.scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    }

    std::unique_ptr<QTemporaryDir> own_root_;
    mutable std::mutex mutex_;
    std::vector<Broadcast> broadcasts_;
    std::vector<Broadcast> attempts_;
    std::optional<QString> broadcast_error_;
    std::vector<ChannelMessage> sent_;
    std::deque<std::function<void()>> held_;
};

// One command answer, waited for from the test's thread.
class Answer {
public:
    Respond respond() {
        auto promise = promise_;
        return [promise](Result<QJsonValue> r) { promise->set_value(std::move(r)); };
    }
    // Runs the test's event loop, when there is one, while it waits.
    Result<QJsonValue> get(std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (future_.wait_for(std::chrono::milliseconds(QCoreApplication::instance() ? 5 : 100)) !=
               std::future_status::ready) {
            if (std::chrono::steady_clock::now() > until) return fail("no answer in time");
            if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<Result<QJsonValue>>> promise_ = std::make_shared<std::promise<Result<QJsonValue>>>();
    std::future<Result<QJsonValue>> future_ = promise_->get_future();
};

// Calls one command of a plug-in and waits for its answer.
inline Result<QJsonValue> call(Plugin& plugin, App& app, const QString& command, const QJsonObject& args,
                               const QString& label = "main") {
    Answer answer;
    Invocation inv{command, args, Caller{label, true}, answer.respond()};
    if (!plugin.handle(app, inv)) return fail("unknown command " + command);
    return answer.get();
}

}  // namespace qm::testing
