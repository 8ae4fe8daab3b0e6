#pragma once
// The running application: owns the windows, the plug-ins, the event hub and
// the web engine profile that serves the embedded pages.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "config/app_context.h"
#include "core/app.h"
#include "core/blob_store.h"
#include "core/blob_sweep.h"
#include "core/builder.h"
#include "core/change_journal.h"
#include "core/command_router.h"
#include "core/event_hub.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "shell/page_keeper.h"

class QWebEngineProfile;

namespace qm {

class WebWindow;

class ShellApp : public QObject, public App, public EventSink {
    Q_OBJECT
public:
    ShellApp(AppContext context, AppDirs dirs, Builder builder, QStringList arguments);
    ~ShellApp() override;

    // Runs every plug-in setup in registration order.
    Result<void> build();
    // Creates the declared windows, runs the setup hook, then the event loop.
    int exec();
    // Held for the life of the process; a restart lets it go first, so the new
    // process is not taken for a second start.
    void keep_instance_lock(platform::InstanceLock lock) { instance_lock_ = std::move(lock); }

    const AppContext& context() const override { return context_; }
    const AppDirs& dirs() const override { return dirs_; }
    EventSink& events() override { return *this; }
    Window* window(const QString& label) override;
    QStringList window_labels() const override;
    Result<Window*> create_window(const WindowConfig& config) override;
    QSize screens_size() const override;
    Result<QJsonValue> bytes_answer(QByteArray bytes, const QString& label) override {
        return blobs_.answer(std::move(bytes), label);
    }
    void send_channel(const QString& label, qint64 channel, const QJsonValue& message) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    Result<void> restart() override;
    Result<void> add_plugin(std::unique_ptr<Plugin> plugin) override;

    Result<void> emit_all(const QString& event, const QJsonValue& payload) override;
    Result<void> emit_all_made_later(const QString& event, std::function<QJsonValue()> make_payload) override;
    Result<void> emit_all_kept(const QString& event, TextPayload payload) override;
    void emit_to(const QString& label, const QString& event, const QJsonValue& payload) override;
    EventHub* event_hub() override { return &hub_; }
    // `events` wait for the page of window `label` until it has dealt with
    // them; those sent with emit_all_kept are kept in the journal `file` of the
    // local data folder, and what an earlier run left there waits first.
    void hold_for_page(const QString& label, const QStringList& events, const QString& file);

    // From a window's bridge.
    void invoke(const QString& label, bool local, const QString& key, const QJsonValue& args, Respond respond);
    void page_closed(const QString& label);
    void window_destroyed(const QString& label);
    // The key that the window `label` puts on its blob requests.
    QByteArray blob_window_key(const QString& label) { return blobs_.window_key(label); }
    // After each load of window `label`, its page must start listening for
    // `event`, or it is loaded again (see PageKeeper). Before the window exists.
    void watch_page_listens(const QString& label, const QString& event) { listen_watches_[label] = event; }
    std::optional<QString> page_listen_watch(const QString& label) const;
    // When the windows' pages are loaded again after their process ended.
    ReloadTurns& reload_turns() { return reload_turns_; }

private:
    void deliver(const std::vector<Delivery>& deliveries);
    void announce_kept(const QString& event, TextPayload payload, std::optional<qint64> kept);
    QWebEngineProfile* profile();

    AppContext context_;
    AppDirs dirs_;
    Builder builder_;
    QStringList arguments_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<CommandRouter> router_;
    EventHub hub_;
    ChangeJournal journal_;
    std::unique_ptr<JournalWriter> journal_writer_;
    std::atomic<bool> loop_ended_ = false;
    std::vector<std::pair<log::Level, QString>> start_notes_;  // logged once the log is set up
    BlobStore blobs_;
    BlobSweep* sweep_ = nullptr;  // a child of ours
    QWebEngineProfile* profile_ = nullptr;
    std::map<QString, QPointer<WebWindow>> windows_;
    std::map<QString, QString> listen_watches_;  // window label -> the event its page must listen for
    ReloadTurns reload_turns_;
    bool exiting_ = false;
    platform::InstanceLock instance_lock_;
};

}  // namespace qm
