#pragma once
// A native window hosting one web view with its own page, channel and bridge.
#include <QList>
#include <QPointer>
#include <QWebEngineScript>
#include <QWidget>
#include <memory>

#include "core/window.h"
#include "core/window_config.h"
#include "shell/page_keeper.h"

class QTimer;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace qm {

class Bridge;
class ShellApp;
class WebPage;

class WebWindow : public QWidget, public Window {
    Q_OBJECT
public:
    WebWindow(ShellApp& app, const WindowConfig& config, QWebEngineProfile* profile);
    ~WebWindow() override;

    QString label() const override { return config_.label; }
    void show() override;
    void hide() override;
    void set_focus() override;
    void minimize() override;
    void maximize() override;
    void close() override;
    bool is_visible() const override;
    WindowState state() const override;
    void apply_state(const WindowState& state) override;
    void start_drag() override;

    // Shows per the declaration (used when no saved state restores it).
    void show_initial();
    void send_channel(qint64 channel, const QString& message_json);
    QWebEngineView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply_flags(bool decorated);
    // Before a hidden window maps: its taskbar state and its place.
    void prepare_to_map();
    void handle_call(qint64 id, const QString& key, const QString& args_json);
    // Makes the window's page (again), with its channel and the shell's scripts.
    void make_page();
    // Loads the window's page, `afresh` in a new one; only the keeper calls it.
    void load_page(bool afresh);
    // Hands the shell's scripts to the engine (again).
    void install_scripts();
    // Gives the page a web channel of its own with the bridge in it, in place
    // of the one it had (if any).
    void renew_channel();
    // Takes the channel from the window's page whose process ended.
    void drop_channel(QPointer<WebPage> page);
    // The page starts to load another document: the one it showed goes.
    void page_leaving();
    // The page finished a load: one that came up without its bridge is told
    // to the keeper at once.
    void page_loaded(bool ok);
    // The page's process ended (killed, crashed): logged, and the page loaded
    // again later. `status` is a QWebEnginePage::RenderProcessTerminationStatus.
    void page_process_ended(int status, int exit_code);
    // Sends "window://blur" when the window is still inactive.
    void report_lasting_blur();

    ShellApp& app_;
    WindowConfig config_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* view_ = nullptr;
    WebPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    Bridge* bridge_ = nullptr;
    bool was_active_ = false;
    QTimer* blur_check_ = nullptr;  // a loss of activation waits here before it counts
    bool placed_ = false;           // shown once: its position is known
    bool closing_ = false;
    bool process_ended_ = false;            // the page's process has ended at least once
    bool page_dead_ = false;                // the current page's process has ended: it has no frame
    QList<QWebEngineScript> page_scripts_;  // run in the page before its own: the bridge's boot among them
    std::unique_ptr<PageKeeper::Timer> keeper_timer_;
    std::unique_ptr<PageKeeper> keeper_;  // every load of the page goes through it
};

}  // namespace qm
