#include "shell/page_guard.h"

#include <QChildEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QWebEngineUrlRequestInfo>
#include <QWidget>

#include "shell/page_policy.h"

namespace qm {

namespace {

bool is_navigation(QWebEngineUrlRequestInfo::ResourceType type) {
    switch (type) {
        case QWebEngineUrlRequestInfo::ResourceTypeMainFrame:
        case QWebEngineUrlRequestInfo::ResourceTypeSubFrame:
        case QWebEngineUrlRequestInfo::ResourceTypeNavigationPreloadMainFrame:
        case QWebEngineUrlRequestInfo::ResourceTypeNavigationPreloadSubFrame: return true;
        default: return false;
    }
}

}  // namespace

void RequestFilter::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QUrl url = info.requestUrl();
    const bool allowed = is_navigation(info.resourceType()) ? navigation_allowed(url) : subresource_allowed(url);
    if (!allowed) info.block(true);
}

DropGuard::DropGuard(bool shell_takes_drops, Dropped dropped, QObject* parent)
    : QObject(parent), shell_takes_drops_(shell_takes_drops), dropped_(std::move(dropped)) {}

void DropGuard::watch(QWidget* view) {
    view_ = view;
    view->installEventFilter(this);
    for (QObject* child : view->children())
        if (child->isWidgetType()) child->installEventFilter(this);
}

bool DropGuard::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ChildAdded:
            if (watched == view_) {
                QObject* child = static_cast<QChildEvent*>(event)->child();
                if (child->isWidgetType()) child->installEventFilter(this);
            }
            return false;
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            if (!shell_takes_drops_) return false;
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (drag->mimeData() && drag->mimeData()->hasUrls())
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::DragLeave: return shell_takes_drops_;
        case QEvent::Drop: {
            if (!shell_takes_drops_) return false;
            auto* drop = static_cast<QDropEvent*>(event);
            QStringList paths;
            if (const QMimeData* data = drop->mimeData())
                for (const QUrl& url : data->urls())
                    if (url.isLocalFile()) paths << url.toLocalFile();
            drop->acceptProposedAction();
            if (!paths.isEmpty() && dropped_) dropped_(paths);
            return true;
        }
        default: return false;
    }
}

}  // namespace qm
