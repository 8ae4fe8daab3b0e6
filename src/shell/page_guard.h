#pragma once
// The web engine's side of what a page may reach (see page_policy.h): the
// request filter of the windows' profile, and who takes what is dropped on a
// window.
#include <QObject>
#include <QStringList>
#include <QWebEngineUrlRequestInterceptor>
#include <functional>

class QWidget;

namespace qm {

// Blocks every navigation, subresource, worker, WebSocket and beacon that is
// not for the program's own pages.
class RequestFilter : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Drags over a window's view. With the shell's own handling on, the shell
// takes them: the page sees none, and a drop hands the dropped files' paths
// to `dropped`. With it off they reach the page, whose drag and drop they
// are; what the page leaves unhandled never navigates (navigation_allowed).
class DropGuard : public QObject {
public:
    using Dropped = std::function<void(const QStringList& paths)>;
    DropGuard(bool shell_takes_drops, Dropped dropped, QObject* parent = nullptr);

    // Guards `view` and each child widget it gets (the engine draws a page
    // into a child made per page).
    void watch(QWidget* view);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool shell_takes_drops_;
    Dropped dropped_;
    QWidget* view_ = nullptr;
};

}  // namespace qm
