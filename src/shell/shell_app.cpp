#include "shell/shell_app.h"

#include <malloc.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <cstdio>
#include <cstdlib>
#include "platform/process.h"
#include "platform/window_hints.h"

#include "common/json_text.h"
#include "common/log.h"
#include "services/app_service.h"
#include "services/event_service.h"
#include "services/fs_service.h"
#include "services/window_service.h"
#include "shell/page_guard.h"
#include "shell/scheme_handler.h"
#include "shell/web_engine_switches.h"
#include "shell/web_window.h"

namespace qm {

namespace {

constexpr std::string_view kShellLogTarget = "quillmark::shell";
constexpr char kChromiumFlagsEnv[] = "QTWEBENGINE_CHROMIUM_FLAGS";

// The first profile starts the web engine, which reads its switches from the
// environment then: ours are there only meanwhile.
QWebEngineProfile* start_web_engine(QObject* parent) {
    const ScopedEnv switches(
        kChromiumFlagsEnv,
        web_engine_switches(qgetenv(kChromiumFlagsEnv), qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")));
    // A few small pages draw fast enough on the CPU; the GL stack (Mesa, LLVM)
    // and Chromium's GPU service would hold far more memory than the pages.
    if (draws_in_software()) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* profile = new QWebEngineProfile(parent);
    // The pages come from memory through our scheme: nothing to cache.
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    // No window shows a page's icon, and decoding the 1024x1024 logo that the
    // entry document links as one held up each page's start by ~0.1 s.
    profile->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    // Every window's page reaches its own origin and nothing else.
    profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    profile->setUrlRequestInterceptor(new RequestFilter(profile));
    return profile;
}

}  // namespace

ShellApp::ShellApp(AppContext context, AppDirs dirs, Builder builder, QStringList arguments)
    : context_(std::move(context)),
      dirs_(std::move(dirs)),
      builder_(std::move(builder)),
      arguments_(std::move(arguments)) {
    // The shell's own core plug-ins come before everything the program registers.
    plugins_.push_back(app_plugin());
    plugins_.push_back(event_plugin());
    plugins_.push_back(window_plugin());
    plugins_.push_back(webview_plugin());
    plugins_.push_back(resources_plugin());
    for (auto& plugin : builder_.plugins()) plugins_.push_back(std::move(plugin));
    builder_.plugins().clear();
    router_ = std::make_unique<CommandRouter>(plugins_, *context_.grant, builder_.dispatcher());
    // Bytes that no page fetched go after their lifetime, not when the next blob
    // comes. The allocator keeps the freed buffers of large answers (and of
    // their base64 on the way) in its arenas: trimming gives them back.
    sweep_ = new BlobSweep(
        blobs_, std::chrono::seconds(10), [] { malloc_trim(0); }, this);
    journal_writer_ = std::make_unique<JournalWriter>(
        journal_,
        [this](const QString& event, TextPayload payload, std::optional<qint64> kept) {
            announce_kept(event, std::move(payload), kept);
        },
        [](const QString& note) { log::error(kShellLogTarget, note.toStdString()); });
    journal_.set_notify(
        [](log::Level level, const QString& note) { log::record(level, kShellLogTarget, note.toStdString()); });
}

QWebEngineProfile* ShellApp::profile() {
    // Made with the first window, not before: starting the web engine takes
    // about as long as the rest of the start-up, and the tray need not wait.
    // Off the record: the pages keep nothing of their own on disk; the
    // program's data lives in its files.
    if (!profile_) {
        profile_ = start_web_engine(this);
        profile_->installUrlSchemeHandler(kPageScheme, new AssetSchemeHandler(*context_.assets, blobs_, profile_));
    }
    return profile_;
}

ShellApp::~ShellApp() {
    loop_ended_ = true;
    // Plug-ins first: a thread of theirs may still broadcast through the hub.
    plugins_.clear();
    // Every change announced is in the journal before the process ends.
    journal_writer_->finish();
    // Those a full disk kept in memory only, once there may be room again.
    (void)journal_.write_held();
    for (auto& [label, window] : windows_)
        if (window) delete window.data();
    windows_.clear();
    // The profile serves from members of ours: it goes before they do.
    delete profile_;
    profile_ = nullptr;
}

Result<void> ShellApp::build() { return run_plugin_setups(*this, plugins_); }

int ShellApp::exec() {
    // Told to end (a log-out, `kill`): the program's own exit, so that what it
    // holds (the changes on their way to the journal, the window states) is kept.
    if (const int signal_fd = platform::watch_termination_signals(); signal_fd >= 0) {
        auto* notifier = new QSocketNotifier(signal_fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, signal_fd] {
            unsigned char number = 0;
            while (::read(signal_fd, &number, 1) == 1)
                log::info(kShellLogTarget, "ending on signal " + std::to_string(number));
            request_exit(0);
        });
    }
    for (const auto& [level, note] : std::exchange(start_notes_, {}))
        log::record(level, kShellLogTarget, note.toStdString());
    // The tray's icon is docked by the tray host as soon as it hears of it;
    // the first window then starts the web engine, which takes a while.
    platform::send_pending_requests();
    QTimer::singleShot(0, this, [this] {
        if (context_.main_window.label.size()) {
            auto created = create_window(context_.main_window);
            if (!created) std::fprintf(stderr, "failed to create window: %s\n", qPrintable(created.error().text));
        }
        if (builder_.setup_hook()) (void)builder_.setup_hook()(*this);
    });
    return QCoreApplication::exec();
}

Window* ShellApp::window(const QString& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second) return nullptr;
    return it->second.data();
}

QStringList ShellApp::window_labels() const {
    QStringList labels;
    for (const auto& [label, window] : windows_)
        if (window) labels << label;
    return labels;
}

QSize ShellApp::screens_size() const {
    QRect area;
    for (const QScreen* screen : QGuiApplication::screens()) area |= screen->availableGeometry();
    return area.size();
}

Result<Window*> ShellApp::create_window(const WindowConfig& config) {
    if (config.label.isEmpty()) return fail(QStringLiteral("a window needs a label"));
    if (window(config.label)) return fail(QStringLiteral("a window with label `%1` already exists").arg(config.label));
    // The label is taken before anything else can run, so a second create fails.
    auto* window = new WebWindow(*this, config, profile());
    windows_[config.label] = window;
    bool restorer = false;
    for (const auto& plugin : plugins_) {
        plugin->on_window_created(*this, *window);
        restorer = restorer || plugin->restores_window_state();
    }
    if (!restorer) window->show_initial();
    return static_cast<Window*>(window);
}

Result<void> ShellApp::add_plugin(std::unique_ptr<Plugin> plugin) {
    if (auto result = plugin->setup(*this); !result) return result;
    plugins_.push_back(std::move(plugin));
    return {};
}

void ShellApp::window_destroyed(const QString& label) { windows_.erase(label); }

std::optional<QString> ShellApp::page_listen_watch(const QString& label) const {
    auto it = listen_watches_.find(label);
    if (it == listen_watches_.end()) return std::nullopt;
    return it->second;
}

void ShellApp::page_closed(const QString& label) {
    hub_.forget_page(label);
    blobs_.drop_owner(label);
    for (const auto& plugin : plugins_) plugin->on_page_closed(*this, label);
}

void ShellApp::send_channel(const QString& label, qint64 channel, const QJsonValue& message) {
    run_on_main([this, label, channel, message] {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second) return;
        // A long text (a large copy) reaches the page as a blob of its own,
        // never escaped into the message and parsed again on both sides.
        const std::optional<QJsonValue> stashed = blobs_.stash_long_texts(message, label);
        if (stashed) sweep_->stashed();
        it->second->send_channel(channel, json_text(stashed.value_or(message)));
    });
}

void ShellApp::run_on_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void ShellApp::deliver(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries) send_channel(d.label, d.channel, d.envelope);
}

Result<void> ShellApp::emit_all(const QString& event, const QJsonValue& payload) {
    return emit_all_made_later(event, [payload] { return payload; });
}

// The sender waits for no page: the deliveries are made, in order, on the
// event-loop thread.
Result<void> ShellApp::emit_all_made_later(const QString& event, std::function<QJsonValue()> make_payload) {
    run_on_main([this, event, make = std::move(make_payload)] {
        hub_.broadcast(event, make(), [this](const Delivery& d) { send_channel(d.label, d.channel, d.envelope); });
    });
    return {};
}

Result<void> ShellApp::emit_all_kept(const QString& event, TextPayload payload) {
    journal_writer_->write(event, std::move(payload));
    return {};
}

void ShellApp::announce_kept(const QString& event, TextPayload payload, std::optional<qint64> kept) {
    // After the event loop, a change is only kept: the next start hands it on.
    if (loop_ended_) return;
    run_on_main([this, event, payload = std::move(payload), kept] {
        hub_.broadcast(
            event, text_payload_json(payload),
            [this](const Delivery& d) { send_channel(d.label, d.channel, d.envelope); }, kept);
    });
}

void ShellApp::hold_for_page(const QString& label, const QStringList& events, const QString& file) {
    hub_.hold_until_listened(label, events, [this](qint64 kept) { journal_.acknowledge(kept); });
    const QString path = dirs_.local_data + QLatin1Char('/') + file;
    if (!QDir().mkpath(dirs_.local_data))
        start_notes_.emplace_back(log::Level::Error,
                                  QStringLiteral("cannot make the folder %1 for %2").arg(dirs_.local_data, file));
    QStringList damage;
    // Each one goes to the hub as it is read, before anything of this run:
    // they were announced first.
    Result<std::size_t> left =
        journal_.open(path, &damage, [this](qint64 seq, const QString& event, QJsonObject payload) {
            hub_.broadcast(
                event, payload, [](const Delivery&) {}, seq);
        });
    for (const QString& note : damage) start_notes_.emplace_back(log::Level::Warn, note);
    if (!left) {
        start_notes_.emplace_back(log::Level::Error,
                                  left.error().text + QStringLiteral("; changes wait in memory only"));
        return;
    }
    if (left.value() > 0)
        start_notes_.emplace_back(
            log::Level::Info,
            QStringLiteral("%1 changes announced before the last end wait to be stored").arg(left.value()));
}

void ShellApp::emit_to(const QString& label, const QString& event, const QJsonValue& payload) {
    deliver(hub_.deliveries(event, payload, label));
}

void ShellApp::invoke(const QString& label, bool local, const QString& key, const QJsonValue& args, Respond respond) {
    // Large byte answers leave the channel here, on whichever thread answered.
    auto through_blobs = [this, label, respond = std::move(respond)](Result<QJsonValue> result) {
        if (result) {
            result = blobs_.externalize(result.value(), label);
            sweep_->stashed();
        }
        respond(std::move(result));
    };
    router_->route(*this, key, args, Caller{label, local}, std::move(through_blobs));
}

void ShellApp::request_exit(int code) {
    run_on_main([this, code] {
        if (exiting_) return;
        exiting_ = true;
        for (const auto& plugin : plugins_) plugin->on_exit(*this);
        QCoreApplication::exit(code);
    });
}

Result<void> ShellApp::restart() {
    const QString program = QCoreApplication::applicationFilePath();
    const bool locked = instance_lock_.outcome() == platform::InstanceLock::Outcome::Taken;
    instance_lock_.release();
    if (auto started = platform::spawn_detached(program, arguments_.mid(1)); !started) {
        if (locked) instance_lock_ = platform::InstanceLock::take(dirs_.config);
        return fail(QStringLiteral("failed to start %1: %2").arg(program, started.error().text));
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace qm
