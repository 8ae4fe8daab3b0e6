/*
 * Provides a FakeApp that answers the App interface from directories under a given root and a
 * FakeGrant of fixed scopes, recording exit codes, restart calls and channel messages. It also
 * provides an Answer and call pair that turns a plug-in's callback reply into a value the test
 * thread waits for. call builds an Invocation whose Respond callback fulfils a shared promise, and
 * Answer::get polls that promise's future while pumping any Qt event loop, so replies queued
 * through run_on_main can still arrive. Channel messages sit behind a mutex so services may send
 * from other threads while tests read copies.
 */
#pragma once
// A stand-in application for the service tests: temporary directories, a file
// scope, and a record of what the services sent to pages.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonValue>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "platform/paths.h"
#include "shell/app.h"
#include "shell/grant.h"
#include "shell/plugin.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace qm::testing {

class FakeGrant : public Grant {
public:
    // Every check passes by returning no error, so only the scope lookup differs per plug-in.
    std::optional<QString> check(const QString&, const QString&, bool) const override { return std::nullopt; }
    // A plug-in with no entry gets a function-local empty Scope, so the returned reference stays
    // valid after the call.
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

class FakeApp : public App, public EventSink {
public:
    // All directories lie under the given root and data shares the config path; the fs scope
    // allows the config folder one level deep but the two data folders recursively.
    explicit FakeApp(const QString& root) {
        dirs_.config = root + "/config/com.zov.Quillmark";
        dirs_.data = dirs_.config;
        dirs_.local_data = root + "/local/com.zov.Quillmark";
        dirs_.log = dirs_.local_data + "/logs";
        context_.product_name = "Quillmark";
        context_.identifier = "com.zov.Quillmark";
        context_.grant = &grant;
        grant.scopes["fs"] = Scope{{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPDATA/**",
                                     "$APPLOCALDATA", "$APPLOCALDATA/*", "$APPLOCALDATA/**"},
                                    {}};
        // The second, empty list is the deny list, so these four schemes are allowed with nothing
        // carved out.
        grant.scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    }

    const AppContext& context() const override { return context_; }
    const AppDirs& dirs() const override { return dirs_; }
    EventSink& events() override { return *this; }
    // Broadcasts are accepted and dropped; only per-channel sends are recorded.
    Result<void> emit_all(const QString&, const QJsonValue&) override { return {}; }
    Window* window(const QString&) override { return nullptr; }
    QStringList window_labels() const override { return {}; }
    Result<Window*> create_window(const WindowConfig&) override { return fail("no windows here"); }

    void send_channel(const QString& label, qint64 channel, const QJsonValue& message) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({label, channel, message});
    }
    // Queued to the event loop when the test has one, else run at once.
    void run_on_main(std::function<void()> fn) override {
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
        else
            fn();
    }
    // Records the code and ends nothing, so tests can count exits, including refused ones that
    // must not appear.
    void request_exit(int code) override { exit_codes.push_back(code); }
    Result<void> restart() override {
        ++restarts;
        return restart_result;
    }

    // Returns a copy taken under the lock, so the caller can read it while senders keep appending.
    std::vector<ChannelMessage> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Waits until at least `count` channel messages have arrived.
    std::vector<ChannelMessage> wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
        // Polls every 10 ms; at the deadline it returns what arrived, possibly fewer than count,
        // so callers must check the size.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto now = sent();
            if (now.size() >= count) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return sent();
    }

    FakeGrant grant;
    std::vector<int> exit_codes;
    int restarts = 0;
    Result<void> restart_result;

private:
    AppContext context_;
    AppDirs dirs_;
    mutable std::mutex mutex_;
    std::vector<ChannelMessage> sent_;
};

// One command answer, waited for from the test's thread.
class Answer {
public:
    // Every returned callback shares one promise, which can be set only once, so exactly one reply
    // may be delivered per Answer.
    Respond respond() {
        auto promise = promise_;
        return [promise](Result<QJsonValue> r) { promise->set_value(std::move(r)); };
    }
    // Runs the test's event loop, when there is one, while it waits.
    Result<QJsonValue> get(std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // With a QCoreApplication it waits in 5 ms slices and processes events between them,
        // otherwise in 100 ms slices; past the limit it returns a failure instead of blocking.
        while (future_.wait_for(std::chrono::milliseconds(QCoreApplication::instance() ? 5 : 100)) !=
               std::future_status::ready) {
            if (std::chrono::steady_clock::now() > until) return fail("no answer in time");
            if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return future_.get();
    }

private:
    // Held through a shared_ptr that each callback copies, so the promise stays alive for as long
    // as any callback does.
    std::shared_ptr<std::promise<Result<QJsonValue>>> promise_ = std::make_shared<std::promise<Result<QJsonValue>>>();
    std::future<Result<QJsonValue>> future_ = promise_->get_future();
};

// Calls one command of a plug-in and waits for its answer.
inline Result<QJsonValue> call(Plugin& plugin, App& app, const QString& command, const QJsonObject& args,
                               const QString& label = "main") {
    Answer answer;
    Invocation inv{command, args, Caller{label, true}, answer.respond()};
    // false means the plug-in does not know the command, so no reply will come and waiting would
    // only time out.
    if (!plugin.handle(app, inv)) return fail("unknown command " + command);
    return answer.get();
}

}  // namespace qm::testing
