/*
 * Tests the Qt tray icon: building it from options with pixels, menu items and callbacks, the
 * menu's labels and the ids it reports, swapping in a new menu, refusing too few pixels, and
 * turning pointer events into tray icon events. The fixture makes one QApplication for the whole
 * suite. options() wires both callbacks into the chosen and events vectors, which the tests then
 * compare.
 */
#include "tray/tray_qt.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <array>

namespace qm {
namespace {

class TrayQtTest : public ::testing::Test {
protected:
    // QApplication keeps argc and argv by reference, so both live in static storage. The instance
    // check avoids a second application if the suite is set up again.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tray_qt_test";
        static char* argv[] = {name, nullptr};
        // Never destroyed: a static QApplication would outlive Qt's own statics.
        if (!QApplication::instance()) new QApplication(argc, argv);
    }

    // The labels are given in order through Tray, with "A&B" checking how an ampersand is shown.
    // The callbacks capture this, so the fixture must outlive the icon.
    TrayIconOptions options() {
        TrayIconOptions o;
        o.rgba = pixels;
        o.menu = tray_menu_items(Tray{"设置", "A&B", "关于", "重启", "退出"});
        o.on_menu_event = [this](const QString& id) { chosen.push_back(id); };
        o.on_icon_event = [this](const TrayIconEvent& e) { events.push_back(e); };
        return o;
    }

    // 16 x 16 pixels of 4 bytes each, all zero.
    std::array<std::uint8_t, 1024> pixels{};
    std::vector<QString> chosen;
    std::vector<TrayIconEvent> events;
};

std::vector<QString> labels(const QMenu& menu) {
    std::vector<QString> texts;
    for (const QAction* action : menu.actions()) texts.push_back(action->text());
    return texts;
}

TEST_F(TrayQtTest, MenuCarriesTheItemsAndReportsTheirIds) {
    auto created = create_qt_tray_icon(options());
    ASSERT_TRUE(created) << created.error().text.toStdString();
    auto* icon = dynamic_cast<QtTrayIcon*>(created.value().get());
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->icon()->icon().isNull());
    EXPECT_TRUE(icon->icon()->toolTip().isEmpty());
    EXPECT_EQ(icon->icon()->contextMenu(), icon->menu());

    QMenu* menu = icon->menu();
    // The label "A&B" reads back as "A&&B", an escaped ampersand, so Qt does not take it as a
    // mnemonic marker.
    EXPECT_EQ(labels(*menu), (std::vector<QString>{"设置", "A&&B", "关于", "重启", "退出"}));
    for (QAction* action : menu->actions()) {
        EXPECT_TRUE(action->isEnabled());
        EXPECT_TRUE(action->shortcut().isEmpty());
        action->trigger();
    }
    // Ids follow each item's position, not its label: the second item, labelled "A&B", reports
    // check_update.
    EXPECT_EQ(chosen, (std::vector<QString>{"settings", "check_update", "about", "restart", "exit"}));

    // A new menu replaces the old one on the same icon and still reports ids.
    ASSERT_TRUE(icon->set_menu(tray_menu_items(Tray{"Settings", "Check Update", "About", "Restart", "Exit"})));
    // set_menu builds a new QMenu rather than refilling the old one.
    EXPECT_NE(icon->menu(), menu);
    EXPECT_EQ(icon->icon()->contextMenu(), icon->menu());
    EXPECT_EQ(labels(*icon->menu()), (std::vector<QString>{"Settings", "Check Update", "About", "Restart", "Exit"}));
    chosen.clear();
    // The fifth item still reports exit after the labels change.
    icon->menu()->actions().at(4)->trigger();
    EXPECT_EQ(chosen, (std::vector<QString>{"exit"}));
}

TEST_F(TrayQtTest, RefusesAnIconWithoutItsPixels) {
    auto o = options();
    // 1000 bytes, fewer than the 1024 a 16 x 16 RGBA image needs.
    o.rgba = std::span(pixels).first(1000);
    auto created = create_qt_tray_icon(o);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, "default window icon must hold 16 x 16 RGBA pixels");
}

TEST_F(TrayQtTest, PointerEventsOfTheTrayWindow) {
    using Kind = TrayIconEvent::Kind;
    const QPointF at(4, 4);
    auto mouse = [&](QEvent::Type type, Qt::MouseButton button) {
        return QMouseEvent(type, at, at, button, button, Qt::NoModifier);
    };
    struct Row {
        QEvent* event;
        std::optional<TrayIconEvent> expected;
    };
    // Each event is a named local so that the rows can hold pointers to events of different types.
    QMouseEvent left_press = mouse(QEvent::MouseButtonPress, Qt::LeftButton);
    QMouseEvent left_release = mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
    QMouseEvent right_press = mouse(QEvent::MouseButtonPress, Qt::RightButton);
    QMouseEvent middle_release = mouse(QEvent::MouseButtonRelease, Qt::MiddleButton);
    QMouseEvent back_release = mouse(QEvent::MouseButtonRelease, Qt::BackButton);
    QMouseEvent double_click = mouse(QEvent::MouseButtonDblClick, Qt::LeftButton);
    QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QEnterEvent enter(at, at, at);
    QEvent leave(QEvent::Leave);
    QEvent paint(QEvent::Paint);
    // A back-button release and a paint event give no tray event; a double click carries a button
    // but no state.
    const std::vector<Row> rows = {
        {&left_press, TrayIconEvent{Kind::Click, MouseButton::Left, ButtonState::Pressed}},
        {&left_release, TrayIconEvent{Kind::Click, MouseButton::Left, ButtonState::Released}},
        {&right_press, TrayIconEvent{Kind::Click, MouseButton::Right, ButtonState::Pressed}},
        {&middle_release, TrayIconEvent{Kind::Click, MouseButton::Middle, ButtonState::Released}},
        {&back_release, std::nullopt},
        {&double_click, TrayIconEvent{Kind::DoubleClick, MouseButton::Left}},
        {&move, TrayIconEvent{Kind::Move}},
        {&enter, TrayIconEvent{Kind::Enter}},
        {&leave, TrayIconEvent{Kind::Leave}},
        {&paint, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event->type());
        auto got = tray_icon_event_from(*row.event);
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, row.expected->kind);
        // The button is compared only for click and double click, and the state only for click,
        // since the other rows give neither.
        if (got->kind == Kind::Click || got->kind == Kind::DoubleClick) {
            EXPECT_EQ(got->button, row.expected->button);
        }
        if (got->kind == Kind::Click) {
            EXPECT_EQ(got->state, row.expected->state);
        }
    }
}

}  // namespace
}  // namespace qm
