#pragma once
// The import screen's drop target and the protocol of whoever receives what is dropped on it.
// It draws nothing itself (the drop box behind it shows the drag); it takes drags that carry
// local file names and can be copied, and hands the paths to its delegate.
//
// Thread-safety: GUI thread only.
#include <QWidget>
#include <string>
#include <vector>

class QMimeData;

namespace korvel {

class FileDropDestination {
public:
    virtual ~FileDropDestination() = default;
    virtual void performFileDrop(const std::vector<std::string>& paths) = 0;
    virtual void dragEntered() = 0;
    virtual void dragExited() = 0;
};

class DropFilesView : public QWidget {
    Q_OBJECT
public:
    explicit DropFilesView(QWidget* parent = nullptr);
    // Not owned; none: drags are still taken but nobody hears of them.
    void setDelegate(FileDropDestination* delegate) { delegate_ = delegate; }
    FileDropDestination* delegate() const { return delegate_; }

    // The local paths a drag carries; empty when it carries none.
    static std::vector<std::string> localPaths(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    FileDropDestination* delegate_ = nullptr;
};

}  // namespace korvel
