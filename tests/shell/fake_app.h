/*
 * FakeWindow appends the name of each action it is asked to take to calls and keeps its state in
 * st, while queries such as state and is_visible only read st. FakeApp owns its windows in a map
 * keyed by label and refuses a second window with the same label. It turns emit_to and emit_all
 * into the hub's deliveries, recorded in sent. Work meant for the main thread runs at once, and
 * exit and restart are only recorded.
 */
#pragma once
// A test double of the application handle: windows are fakes, broadcasts and
// channel messages are recorded.
#include <QJsonValue>
#include <map>
#include <memory>
#include <vector>

#include "config/app_context.h"
#include "platform/paths.h"
#include "shell/app.h"
#include "shell/event_hub.h"
#include "shell/window.h"

namespace qm::testing {

class FakeWindow : public Window {
public:
    explicit FakeWindow(QString label) : label_(std::move(label)) {}
    QString label() const override { return label_; }
    void show() override { st.visible = true; calls.push_back("show"); }
    void hide() override { st.visible = false; calls.push_back("hide"); }
    void set_focus() override { calls.push_back("set_focus"); }
    void minimize() override { calls.push_back("minimize"); }
    void maximize() override { st.maximized = true; calls.push_back("maximize"); }
    // close only records the call and sets the flag; the window stays in the map and can still be
    // looked up.
    void close() override { calls.push_back("close"); closed = true; }
    bool is_visible() const override { return st.visible; }
    WindowState state() const override { return st; }
    void apply_state(const WindowState& s) override { st = s; calls.push_back("apply_state"); }
    void start_drag() override { calls.push_back("start_drag"); }

    WindowState st;
    std::vector<std::string> calls;
    bool closed = false;

private:
    QString label_;
};

class FakeApp : public App, public EventSink {
public:
    // Every directory points to a path that does not exist, so a test that touches files sets
    // dirs_ itself.
    FakeApp() { dirs_.config = dirs_.data = dirs_.local_data = dirs_.log = "/nonexistent"; }

    const AppContext& context() const override { return context_; }
    const AppDirs& dirs() const override { return dirs_; }
    EventSink& events() override { return *this; }
    Window* window(const QString& label) override {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    // The map is ordered, so labels come out sorted, for example main before tags.
    QStringList window_labels() const override {
        QStringList labels;
        for (const auto& [label, w] : windows) labels << label;
        return labels;
    }
    Result<Window*> create_window(const WindowConfig& config) override {
        // A label already present fails with "exists" and leaves the existing window untouched.
        if (windows.count(config.label)) return fail("exists");
        auto& w = windows[config.label];
        w = std::make_unique<FakeWindow>(config.label);
        return static_cast<Window*>(w.get());
    }
    EventHub* event_hub() override { return &hub; }
    void emit_to(const QString& label, const QString& event, const QJsonValue& payload) override {
        // Like emit_all, except that the label is passed to deliveries; each delivery becomes a
        // Sent entry.
        for (auto& d : hub.deliveries(event, payload, label)) send_channel(d.label, d.channel, d.envelope);
    }
    void send_channel(const QString& label, qint64 channel, const QJsonValue& message) override {
        sent.push_back({label, channel, message});
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    void request_exit(int code) override { exit_code = code; }
    Result<void> restart() override { ++restarts; return {}; }
    Result<void> emit_all(const QString& event, const QJsonValue& payload) override {
        // The broadcast is recorded even when no channel receives it.
        broadcasts.push_back({event, payload});
        for (auto& d : hub.deliveries(event, payload)) send_channel(d.label, d.channel, d.envelope);
        return {};
    }

    struct Sent {
        QString label;
        qint64 channel;
        QJsonValue message;
    };
    AppContext context_;
    AppDirs dirs_;
    EventHub hub;
    std::map<QString, std::unique_ptr<FakeWindow>> windows;
    std::vector<Sent> sent;
    std::vector<std::pair<QString, QJsonValue>> broadcasts;
    std::optional<int> exit_code;
    int restarts = 0;
};

}  // namespace qm::testing
