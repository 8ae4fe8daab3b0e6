#include "shell/page_guard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>
#include <memory>
#include <vector>

namespace qm {
namespace {

// Creates one QApplication on the first call and reuses it for all tests; argc and argv are static
// because QApplication keeps referring to them.
QApplication& application() {
    static int argc = 1;
    static char name[] = "page_guard_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Stands for the web view and the child it draws a page into: records the
// drag events that reach it, as the page would receive them.
class PageStandIn : public QWidget {
public:
    // As the web view does: the application delivers drags only to a widget that takes drops.
    explicit PageStandIn(QWidget* parent = nullptr) : QWidget(parent) { setAcceptDrops(true); }
    // The drag event types, in the order they arrived.
    std::vector<QEvent::Type> seen;

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                // A page that takes drags says so, or the drag ends there.
                static_cast<QDropEvent*>(event)->acceptProposedAction();
                seen.push_back(event->type());
                return true;
            // A leave carries no action to accept, so it is only recorded.
            case QEvent::DragLeave: seen.push_back(event->type()); return true;
            default: return QWidget::event(event);
        }
    }
};

// Two local files and one web address; only the files' paths are reported, with the space in "b
// c.txt" kept as is.
std::unique_ptr<QMimeData> dropped_urls() {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(
        {QUrl::fromLocalFile("/home/u/a.png"), QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/b c.txt")});
    return data;
}

// One whole drag over `target`: enter, move, then a drop or a leave.
void drag_over(QWidget& target, const QMimeData& data, bool drop) {
    const QPoint at(10, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &move);
    // A drag ends in either a drop or a leave, never both.
    if (drop) {
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &dropped);
    } else {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&target, &leave);
    }
}

TEST(DropGuard, TheShellTakesDropsOnlyWhenItsOwnHandlingIsOn) {
    application();
    struct Case {
        const char* name;
        bool shell_takes_drops;
        bool drop;
        std::vector<QEvent::Type> page_sees;
        QStringList reported;
    };
    const std::vector<Case> cases{
        {"off: the page gets the whole drag and its drop",
         false,
         true,
         {QEvent::DragEnter, QEvent::DragMove, QEvent::Drop},
         {}},
        {"off: a drag that leaves", false, false, {QEvent::DragEnter, QEvent::DragMove, QEvent::DragLeave}, {}},
        {"on: the shell takes the drop and reports the files", true, true, {}, {"/home/u/a.png", "/tmp/b c.txt"}},
        {"on: a drag that leaves reports nothing", true, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageStandIn view;
        // The engine adds the page's own widget after the view exists.
        std::vector<QStringList> reports;
        DropGuard guard(c.shell_takes_drops, [&](const QStringList& paths) { reports.push_back(paths); });
        guard.watch(&view);
        // Created after watch, so the case covers a child the guard did not see when it began
        // watching.
        auto* page = new PageStandIn(&view);
        const auto data = dropped_urls();
        // The same drag goes to the view and then to its child, so each reported drop appears
        // twice in reports.
        for (QWidget* target : {static_cast<QWidget*>(&view), static_cast<QWidget*>(page)}) {
            drag_over(*target, *data, c.drop);
            EXPECT_EQ(static_cast<PageStandIn*>(target)->seen, c.page_sees);
        }
        const std::vector<QStringList> expected =
            c.reported.isEmpty() ? std::vector<QStringList>{} : std::vector<QStringList>{c.reported, c.reported};
        EXPECT_EQ(reports, expected);
    }
}

TEST(DropGuard, WhenTheShellTakesDragsItAcceptsOnlyFilesAndAddresses) {
    application();
    PageStandIn view;
    DropGuard guard(true, [](const QStringList&) {});
    guard.watch(&view);
    QMimeData text;
    text.setText("plain words");
    QDragEnterEvent enter_text(QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter_text);
    // Text alone is not accepted on entry, while URLs are, and in neither case does the page get
    // the event.
    EXPECT_FALSE(enter_text.isAccepted());
    const auto urls = dropped_urls();
    QDragEnterEvent enter_urls(QPoint(1, 1), Qt::CopyAction, urls.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter_urls);
    EXPECT_TRUE(enter_urls.isAccepted());
    EXPECT_TRUE(view.seen.empty());
}

}  // namespace
}  // namespace qm
