#pragma once
// The tray icon on Qt: a QSystemTrayIcon with a QMenu of the tray's items.
#include <QObject>
#include <QPointer>
#include <optional>

#include "tray/tray.h"

class QEvent;
class QMenu;
class QSystemTrayIcon;

namespace qm {

class QtTrayIcon final : public QObject, public TrayIcon {
public:
    explicit QtTrayIcon(const TrayIconOptions& options);
    ~QtTrayIcon() override;

    Result<void> set_menu(const std::vector<TrayMenuItem>& items) override;
    QMenu* menu() const;
    QSystemTrayIcon* icon() const { return icon_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activated(int reason);

    std::function<void(const TrayIconEvent&)> on_icon_event_;
    std::function<void(const QString&)> on_menu_event_;
    bool menu_on_left_click_ = false;
    QSystemTrayIcon* icon_ = nullptr;  // child of this
    QPointer<QMenu> menu_;
};

Result<std::shared_ptr<TrayIcon>> create_qt_tray_icon(const TrayIconOptions& options);

// "tray_manager" with the Qt tray icon.
std::unique_ptr<Plugin> tray_manager_plugin();

// A pointer event on the XEmbed tray window as the tray handler reads it;
// nullopt for events that are none of its kinds.
std::optional<TrayIconEvent> tray_icon_event_from(const QEvent& event);

}  // namespace qm
