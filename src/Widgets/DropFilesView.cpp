/*
 * Filters drags down to local file paths and passes them to the delegate. Entering and dropping
 * use the same extraction, so a drag without a local file is refused at both points.
 */
#include "Widgets/DropFilesView.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace korvel {

DropFilesView::DropFilesView(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

std::vector<std::string> DropFilesView::localPaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    // Other URLs are skipped one by one: two files and a web link dragged together give two paths.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    return paths;
}

void DropFilesView::dragEnterEvent(QDragEnterEvent* event) {
    if (!(event->possibleActions() & Qt::CopyAction) || localPaths(event->mimeData()).empty()) {
        event->ignore();
        return;
    }
    if (delegate_) delegate_->dragEntered();
    // Fixes the action as a copy, so the source does not take the drop for a move and remove its
    // files.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropFilesView::dragLeaveEvent(QDragLeaveEvent* event) {
    if (delegate_) delegate_->dragExited();
    event->accept();
}

void DropFilesView::dropEvent(QDropEvent* event) {
    auto paths = localPaths(event->mimeData());
    if (paths.empty()) {
        event->ignore();
        return;
    }
    if (delegate_) delegate_->performFileDrop(paths);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

}  // namespace korvel
