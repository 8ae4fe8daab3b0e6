#include "shell/web_window.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>
#include <chrono>

#include "common/json_text.h"
#include "core/blob_store.h"
#include "platform/window_hints.h"
#include "shell/bridge.h"
#include "shell/page_guard.h"
#include "shell/page_policy.h"
#include "shell/scheme_handler.h"
#include "shell/shell_app.h"

namespace qm {

// Keeps the window on the shell's own origin: any other navigation is refused
// and new windows are never opened by the page. Tells the window when its
// document goes: the page starts to load another one (the engine asks here
// first, before it says the load started; a refused one leaves the document
// as it was, and a move within the document never asks).
class WebPage : public QWebEnginePage {
public:
    WebPage(QWebEngineProfile* profile, QObject* parent, std::function<void(WebPage*)> leaving)
        : QWebEnginePage(profile, parent), leaving_(std::move(leaving)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
        const bool allowed = navigation_allowed(url);
        if (allowed && main_frame) leaving_(this);
        return allowed;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    std::function<void(WebPage*)> leaving_;
};

// Puts the window's key on its blob requests, over whatever the page sent:
// a window fetches only the bytes that answered its own calls.
class BlobRequestMarker : public QWebEngineUrlRequestInterceptor {
public:
    BlobRequestMarker(QByteArray key, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), key_(std::move(key)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        if (url.scheme() == QLatin1String(kPageScheme) &&
            url.path(QUrl::FullyEncoded).startsWith(QLatin1String(kBlobPathPrefix)))
            info.setHttpHeader(kBlobWindowHeader, key_);
    }

private:
    QByteArray key_;
};

namespace {

// Far above any image the pages send (base64 of a 4K PNG is ~10 MB), well
// below what would strain the JSON reader.
constexpr qsizetype kMaxArgumentsLength = 256 * 1024 * 1024;

QString read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QWebEngineScript page_script(const QString& name, const QString& source, bool sub_frames = false) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(sub_frames);
    return script;
}

constexpr int kBlurSettleMs = 150;

QString page_end_text(int status, int exit_code) {
    switch (static_cast<QWebEnginePage::RenderProcessTerminationStatus>(status)) {
        case QWebEnginePage::NormalTerminationStatus: return QStringLiteral("exited, code %1").arg(exit_code);
        case QWebEnginePage::AbnormalTerminationStatus:
            return QStringLiteral("exited abnormally, code %1").arg(exit_code);
        case QWebEnginePage::CrashedTerminationStatus: return QStringLiteral("crashed, code %1").arg(exit_code);
        case QWebEnginePage::KilledTerminationStatus: return QStringLiteral("killed, code %1").arg(exit_code);
    }
    return QStringLiteral("status %1, code %2").arg(status).arg(exit_code);
}

// The page keeper's timer, on the event loop of the window.
class KeeperTimer : public PageKeeper::Timer {
public:
    KeeperTimer(std::function<void()> fired, QObject* parent) : timer_(new QTimer(parent)) {
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, parent, std::move(fired));
    }
    void start(std::int64_t after_ms) override { timer_->start(static_cast<int>(after_ms)); }
    void stop() override { timer_->stop(); }

private:
    QTimer* timer_;  // a child of the window
};

// Page ends count in a row by the time between them: a clock that never jumps.
class SteadyClock : public Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

const Clock& steady_clock() {
    static const SteadyClock clock;
    return clock;
}

QUrl page_url(const QString& route) {
    QString path = route;
    if (path.isEmpty() || path == "index.html") path = "/";
    if (!path.startsWith('/')) path.prepend('/');
    return QUrl(QString::fromLatin1(kPageOrigin) + path);
}

}  // namespace

WebWindow::WebWindow(ShellApp& app, const WindowConfig& config, QWebEngineProfile* profile)
    : app_(app), config_(config) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(config.title);
    apply_flags(config.decorations);

    view_ = new QWebEngineView(this);
    view_->installEventFilter(this);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* drops = new DropGuard(
        config.drag_drop_enabled,
        [this](const QStringList& paths) {
            app_.emit_to(config_.label, QStringLiteral("window://drag-drop"),
                         QJsonObject{{"paths", QJsonArray::fromStringList(paths)}});
        },
        this);
    drops->watch(view_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    bridge_ = new Bridge([this](qint64 id, const QString& key, const QString& args) { handle_call(id, key, args); },
                         [this] { start_drag(); }, [this] { keeper_->bridge_connected(); }, this);

    const QString label_json =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"l", config.label}}).toJson(QJsonDocument::Compact));
    QString boot = read_resource(":/qtwebchannel/qwebchannel.js");
    // Set by the run that connects the document, as the boot script does once.
    boot += QStringLiteral("\nif (!window.__QM_READY__) window.__QM_LABEL__ = (%1).l;\n").arg(label_json);
    boot += read_resource(":/quillmark/page/boot.js");
    // The page's own, not the profile's: the engine never hands the profile's
    // scripts to the page process that follows one that ended.
    page_scripts_ = {page_script("quillmark-no-webrtc", read_resource(":/quillmark/page/no_webrtc.js"), true),
                     page_script("quillmark-boot", boot),
                     page_script("quillmark-links", read_resource(":/quillmark/page/links.js"))};
    profile_ = profile;
    make_page();

    // Shown and focused while another window of ours has the focus, a window
    // can be active, lose that to the other one and get it back within a
    // millisecond, as the window manager and the key grab hand the focus on:
    // only a loss that lasts is the page's focus loss.
    blur_check_ = new QTimer(this);
    blur_check_->setSingleShot(true);
    blur_check_->setInterval(kBlurSettleMs);
    connect(blur_check_, &QTimer::timeout, this, &WebWindow::report_lasting_blur);

    resize(static_cast<int>(config.width), static_cast<int>(config.height));
    if (config.min_width || config.min_height)
        setMinimumSize(static_cast<int>(config.min_width.value_or(0)), static_cast<int>(config.min_height.value_or(0)));
    if (config.max_width || config.max_height)
        setMaximumSize(static_cast<int>(config.max_width.value_or(QWIDGETSIZE_MAX)),
                       static_cast<int>(config.max_height.value_or(QWIDGETSIZE_MAX)));
    if (!config.resizable) setFixedSize(size());
    if (config.x && config.y) {
        move(static_cast<int>(*config.x), static_cast<int>(*config.y));
    } else if (config.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    keeper_timer_ = std::make_unique<KeeperTimer>([this] { keeper_->timer_fired(); }, this);
    const std::optional<QString> watched = app_.page_listen_watch(config.label);
    keeper_ =
        std::make_unique<PageKeeper>(config.label, watched, steady_clock(), *keeper_timer_, app_.reload_turns(),
                                     PageKeeper::Page{[this](bool afresh) { load_page(afresh); },
                                                      [this, event = watched.value_or(QString())] {
                                                          return app_.event_hub()->has_listener(config_.label, event);
                                                      }});
    keeper_->load();
}

WebWindow::~WebWindow() = default;

void WebWindow::install_scripts() {
    page_->scripts().clear();
    for (const QWebEngineScript& script : page_scripts_) page_->scripts().insert(script);
}

void WebWindow::make_page() {
    // A page the window has replaced is no longer its own: it ends no document.
    auto* page = new WebPage(profile_, view_, [this](WebPage* from) {
        if (from == page_) page_leaving();
    });
    WebPage* old = std::exchange(page_, page);
    page_dead_ = false;
    page_->setUrlRequestInterceptor(new BlobRequestMarker(app_.blob_window_key(config_.label), page_));
    renew_channel();
    install_scripts();
    connect(page_, &QWebEnginePage::loadFinished, this, &WebWindow::page_loaded);
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, &WebWindow::page_process_ended);
    // Once the page process that serves every window has ended, the engine
    // can give its successor the shell's scripts of only the first page
    // loaded into it. Handed over again, they mostly reach the new process.
    connect(page_, &QWebEnginePage::renderProcessPidChanged, this, [this](qint64 pid) {
        if (pid != 0 && process_ended_ && !page_dead_) install_scripts();
    });
    view_->setPage(page_);
    if (old) {
        old->disconnect(this);
        old->deleteLater();
    }
}

void WebWindow::renew_channel() {
    QWebChannel* old = std::exchange(channel_, new QWebChannel(page_));
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    // The page's own earlier channel reaches it no more. One that served a
    // page the window replaced goes with that page, untouched: told to let
    // the bridge go, it would tell that page, which may have no frame left.
    if (old && old->parent() == page_) {
        old->deregisterObject(bridge_);
        old->deleteLater();
    }
}

void WebWindow::drop_channel(QPointer<WebPage> page) {
    // A page made since is alive and has a channel of its own.
    if (!page || page != page_ || !channel_) return;
    page_->setWebChannel(nullptr);
    delete std::exchange(channel_, nullptr);
}

void WebWindow::page_leaving() {
    // The page ends with its document: its listeners and resources go, and
    // the answers to its calls still under way are dropped. A channel holds
    // what it has sent until the page says it is idle, whichever document
    // says so: the next document gets a channel of its own.
    bridge_->end_document();
    renew_channel();
    app_.page_closed(config_.label);
}

void WebWindow::page_loaded(bool ok) {
    if (!ok || closing_ || !keeper_->awaiting_bridge()) return;
    // The boot script runs before any of the page's own, so by the end of the
    // load it has run or never will; a page that is only busy still has it.
    QPointer<WebPage> page(page_);
    page_->runJavaScript(QStringLiteral("typeof window.__QM_READY__"), QWebEngineScript::MainWorld,
                         [this, page](const QVariant& type) {
                             // The answer comes from the page's event loop: the window may be
                             // closing or have made a new page meanwhile.
                             if (!page || page != page_ || closing_) return;
                             keeper_->load_finished(type.toString() == QLatin1String("object"));
                         });
}

void WebWindow::load_page(bool afresh) {
    // A page whose process ended, or that did not come up, may have lost the
    // shell's scripts for good (the engine sends them again to none of its
    // loads): a new page gets them.
    if (afresh) make_page();
    view_->load(page_url(config_.url));
}

void WebWindow::apply_flags(bool decorated) {
    Qt::WindowFlags flags = Qt::Window;
    if (!decorated) flags |= Qt::FramelessWindowHint;
    if (config_.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (config_.skip_taskbar) flags |= Qt::Tool;
    setWindowFlags(flags);
}

void WebWindow::prepare_to_map() {
    if (isVisible()) return;
    // A window the user moved keeps its place: with a position of its own the
    // window manager does not place it afresh when it maps again. (QWidget::move
    // to where the window already is would not count as a position of its own.)
    if (placed_) {
        if (QWindow* handle = windowHandle()) handle->setPosition(handle->position());
    }
    if (config_.skip_taskbar) {
        (void)winId();  // the native window exists from here on
        if (QWindow* handle = windowHandle()) platform::keep_out_of_taskbar(*handle);
    }
}

void WebWindow::show_initial() {
    if (!config_.visible) return;
    prepare_to_map();
    if (config_.maximized)
        showMaximized();
    else
        QWidget::show();
    if (config_.fullscreen) showFullScreen();
    if (config_.focus) set_focus();
}

void WebWindow::show() {
    prepare_to_map();
    if (isMinimized())
        showNormal();
    else
        QWidget::show();
    raise();
}

void WebWindow::hide() { QWidget::hide(); }

void WebWindow::set_focus() {
    raise();
    activateWindow();
    view_->setFocus();
}

void WebWindow::minimize() { showMinimized(); }
void WebWindow::maximize() { showMaximized(); }

void WebWindow::close() {
    closing_ = true;
    keeper_->stop();
    // The page process keeps the scripts of a page that goes under its frame,
    // and runs them in whichever later page's frame takes the same place in
    // its memory: another window's boot, label and all, beside that page's
    // own. Taken back while the frame lives, nothing is left behind. (A page
    // the window replaces keeps them: cleared then, the engine withholds them
    // from the pages loaded after a page process ended; the boot script's
    // once-per-document rule covers what they would do.) A page whose process
    // ended has no frame left to take them from: what the engine sends for it
    // goes to the process that serves the pages now, where it takes the
    // scripts from another window's page.
    if (!page_dead_) page_->scripts().clear();
    app_.page_closed(config_.label);
    app_.window_destroyed(config_.label);
    QWidget::hide();
    deleteLater();
}

bool WebWindow::is_visible() const { return isVisible() && !isMinimized(); }

WindowState WebWindow::state() const {
    WindowState s;
    s.geometry = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
    s.maximized = isMaximized();
    s.fullscreen = isFullScreen();
    s.visible = isVisible();
    s.decorated = !(windowFlags() & Qt::FramelessWindowHint);
    return s;
}

void WebWindow::apply_state(const WindowState& s) {
    const bool decorated_now = !(windowFlags() & Qt::FramelessWindowHint);
    if (s.decorated != decorated_now) apply_flags(s.decorated);
    if (s.geometry.isValid()) {
        std::vector<ScreenArea> screens;
        for (const QScreen* screen : QGuiApplication::screens())
            screens.push_back({screen->geometry(), screen->availableGeometry()});
        // The saved position where a screen still holds it; else the size at
        // the place the window was given. Either way all of it on that screen.
        std::optional<QRect> placed = place_on_screen(s.geometry, screens);
        if (!placed) placed = place_on_screen(QRect(pos(), s.geometry.size()), screens);
        if (placed) {
            resize(placed->size().expandedTo(minimumSize()));
            move(placed->topLeft());
        } else {
            resize(s.geometry.size().expandedTo(minimumSize()));
        }
    }
    if (!s.visible) {
        // Kept for when the window is shown: a window saved hidden while
        // maximized comes back maximized.
        Qt::WindowStates states = windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen);
        if (s.maximized) states |= Qt::WindowMaximized;
        if (s.fullscreen) states |= Qt::WindowFullScreen;
        setWindowState(states);
        return;
    }
    prepare_to_map();
    if (s.fullscreen)
        showFullScreen();
    else if (s.maximized)
        showMaximized();
    else
        QWidget::show();
    set_focus();
}

void WebWindow::page_process_ended(int status, int exit_code) {
    page_dead_ = true;
    bridge_->end_document();
    // The engine sends a page's channel messages to its frame without asking
    // whether it still has one: for a page whose process ended they go to the
    // process that serves the pages now, as its taken-back scripts did. The
    // page keeps no channel (taken once the engine is done with the end).
    QMetaObject::invokeMethod(
        this, [this, page = QPointer<WebPage>(page_)] { drop_channel(page); }, Qt::QueuedConnection);
    if (closing_) return;
    process_ended_ = true;
    // At once, not at the next load: until then broadcasts would go to a page
    // that no longer runs, and the history page's events must wait for its successor.
    app_.page_closed(config_.label);
    keeper_->page_ended(page_end_text(status, exit_code));
}

void WebWindow::start_drag() {
    // The page asks on the press, but a tap's release can come first: a move
    // asked for then waits on a button that is already up, and the window
    // manager holds the pointer and keyboard (the page's focus loss) until the next click.
    if (!platform::primary_button_held()) return;
    if (QWindow* handle = windowHandle()) handle->startSystemMove();
}

void WebWindow::send_channel(qint64 channel, const QString& message_json) {
    emit bridge_->channel(static_cast<double>(channel), message_json);
}

void WebWindow::handle_call(qint64 id, const QString& key, const QString& args_json) {
    keeper_->bridge_connected();
    keeper_->page_active();
    const std::uint64_t document = bridge_->document();
    const QUrl url = page_->url();
    const bool local = url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String("localhost");
    if (args_json.size() > kMaxArgumentsLength) {
        bridge_->answer(document, id, false,
                        json_text(QStringLiteral("arguments too large: %1 characters (at most %2)")
                                      .arg(args_json.size())
                                      .arg(kMaxArgumentsLength)));
        return;
    }
    QJsonParseError error{};
    QJsonValue args;
    if (!args_json.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(args_json.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            bridge_->answer(document, id, false,
                            json_text(QStringLiteral("invalid JSON arguments: ") + error.errorString()));
            return;
        }
        args = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    QPointer<WebWindow> self(this);
    app_.invoke(config_.label, local, key, args, [self, document, id](Result<QJsonValue> result) {
        // Answers may come from any thread; the page is reached from the event loop.
        QMetaObject::invokeMethod(
            qApp,
            [self, document, id, result = std::move(result)] {
                if (!self) return;
                self->keeper_->page_active();
                const QJsonValue value = result ? result.value() : QJsonValue(result.error().text);
                self->bridge_->answer(document, id, result.ok(), json_text(value));
            },
            Qt::QueuedConnection);
    });
}

// Only the desktop sends this (our own close() never does).
void WebWindow::closeEvent(QCloseEvent* event) {
    if (config_.hide_on_close) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    close();
}

void WebWindow::showEvent(QShowEvent* event) {
    placed_ = true;
    QWidget::showEvent(event);
}

// The page's view draws into a child widget made per page: each one gets the
// filter that keeps Ctrl + wheel from zooming (the pages are laid out for 100 %).
bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_ && event->type() == QEvent::ChildAdded) {
        if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()))
            child->installEventFilter(this);
    } else if (event->type() == QEvent::Wheel && watched != view_) {
        if (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier) return true;
    }
    return QWidget::eventFilter(watched, event);
}

void WebWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            was_active_ = true;
            blur_check_->stop();
        } else if (was_active_ && !isVisible()) {
            // Hidden: nothing can hand the focus back, and a late report would
            // hide the window again after a quick show.
            report_lasting_blur();
        } else if (was_active_ && !blur_check_->isActive()) {
            blur_check_->start();
        }
    }
    QWidget::changeEvent(event);
}

void WebWindow::hideEvent(QHideEvent* event) {
    // A loss waiting to count is reported now, before a show can follow it.
    if (blur_check_->isActive()) report_lasting_blur();
    QWidget::hideEvent(event);
}

void WebWindow::report_lasting_blur() {
    blur_check_->stop();
    if (isActiveWindow()) return;
    was_active_ = false;
    app_.emit_to(config_.label, QStringLiteral("window://blur"), QJsonValue());
}

}  // namespace qm
