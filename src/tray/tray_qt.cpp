#include "tray/tray_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace qm {

namespace {

// The window that Qt's XEmbed tray icon docks into the tray host.
constexpr char kEmbeddedTrayClass[] = "QSystemTrayIconSys";

bool is_embedded_tray_window(const QObject* object) { return object && object->inherits(kEmbeddedTrayClass); }

bool has_embedded_tray_window() {
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (is_embedded_tray_window(widget)) return true;
    }
    return false;
}

std::optional<MouseButton> button_of(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return MouseButton::Left;
        case Qt::RightButton: return MouseButton::Right;
        case Qt::MiddleButton: return MouseButton::Middle;
        default: return std::nullopt;
    }
}

// A menu label is plain text: "&" would otherwise turn into a mnemonic.
QString plain_label(QString text) { return text.replace(QLatin1Char('&'), QLatin1String("&&")); }

}  // namespace

std::optional<TrayIconEvent> tray_icon_event_from(const QEvent& event) {
    using Kind = TrayIconEvent::Kind;
    switch (event.type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            const auto button = button_of(static_cast<const QMouseEvent&>(event).button());
            if (!button) return std::nullopt;
            if (event.type() == QEvent::MouseButtonDblClick) return TrayIconEvent{Kind::DoubleClick, *button};
            const auto state = event.type() == QEvent::MouseButtonPress ? ButtonState::Pressed : ButtonState::Released;
            return TrayIconEvent{Kind::Click, *button, state};
        }
        case QEvent::Enter: return TrayIconEvent{Kind::Enter};
        case QEvent::MouseMove: return TrayIconEvent{Kind::Move};
        case QEvent::Leave: return TrayIconEvent{Kind::Leave};
        default: return std::nullopt;
    }
}

QtTrayIcon::QtTrayIcon(const TrayIconOptions& options)
    : on_icon_event_(options.on_icon_event),
      on_menu_event_(options.on_menu_event),
      menu_on_left_click_(options.menu_on_left_click),
      icon_(new QSystemTrayIcon(this)) {
    const QImage image(options.rgba.data(), options.size, options.size, options.size * 4, QImage::Format_RGBA8888);
    icon_->setIcon(QIcon(QPixmap::fromImage(image.copy())));
    (void)set_menu(options.menu);  // building a Qt menu cannot fail
    // Qt's XEmbed icon reports a left click when the button goes down; the
    // click belongs to the release, which only the icon's own window sees.
    qApp->installEventFilter(this);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
    icon_->show();
}

QtTrayIcon::~QtTrayIcon() { delete menu_.data(); }

QMenu* QtTrayIcon::menu() const { return menu_; }

Result<void> QtTrayIcon::set_menu(const std::vector<TrayMenuItem>& items) {
    auto* menu = new QMenu();
    for (const TrayMenuItem& item : items) {
        QAction* action = menu->addAction(plain_label(item.text));
        action->setData(item.id);
        action->setEnabled(item.enabled);
    }
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        if (on_menu_event_) on_menu_event_(action->data().toString());
    });
    icon_->setContextMenu(menu);
    // The old menu may be the one on screen right now.
    if (menu_) menu_->deleteLater();
    menu_ = menu;
    return {};
}

bool QtTrayIcon::eventFilter(QObject* watched, QEvent* event) {
    if (on_icon_event_ && is_embedded_tray_window(watched)) {
        if (auto tray_event = tray_icon_event_from(*event)) on_icon_event_(*tray_event);
    }
    return false;
}

void QtTrayIcon::activated(int reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    if (menu_on_left_click_ && menu_) menu_->popup(QCursor::pos());
    // With an XEmbed host the event filter has the click; a StatusNotifier
    // host activates the icon once the button is released.
    if (!has_embedded_tray_window() && on_icon_event_) {
        on_icon_event_(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Released});
    }
}

Result<std::shared_ptr<TrayIcon>> create_qt_tray_icon(const TrayIconOptions& options) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return fail(QStringLiteral("tray icon needs a QApplication"));
    }
    const auto pixels = static_cast<std::size_t>(options.size) * static_cast<std::size_t>(options.size) * 4;
    if (options.size <= 0 || options.rgba.size() < pixels) {
        return fail(QStringLiteral("default window icon must hold %1 x %1 RGBA pixels").arg(options.size));
    }
    return std::shared_ptr<TrayIcon>(std::make_shared<QtTrayIcon>(options));
}

std::unique_ptr<Plugin> tray_manager_plugin() { return tray_manager_plugin(create_qt_tray_icon); }

}  // namespace qm
