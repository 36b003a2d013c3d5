#pragma once
// One running application per user session. The first instance takes a lock file and
// listens on a local socket in the user's runtime folder (mode 0700); a later launch finds
// the lock taken, hands its opened paths to the running instance over the socket and ends.
// A socket left by a crashed instance is removed only by the instance that holds the lock.
//
// The message is the paths as UTF-8 lines; paths are made absolute before they are sent,
// and the receiver accepts only paths of existing regular files and folders.
//
// Thread-safety: GUI thread only; received paths arrive through the filesReceived signal.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

namespace korvel {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock and the socket live (empty: $XDG_RUNTIME_DIR/korvel-velmoor, or
    // Qt's runtime location when the variable is not set).
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Role { Primary, Secondary, Failed };
    // Decides under the lock. As Primary, it listens from now on. As Secondary, the caller
    // forwards its paths and ends.
    Role claim();
    // Sends the paths to the running instance; false when it could not be reached.
    bool forward(const QStringList& paths);

    // Absolute paths of existing regular files and folders among the given ones.
    static QStringList acceptablePaths(const QStringList& paths);
    // The command line's paths, made absolute against the current folder.
    static QStringList absolutePaths(const QStringList& arguments);

    QString socketPath() const;
    QString lockPath() const;

signals:
    void filesReceived(const QStringList& paths);
    // A later launch without paths: the running window comes to the front.
    void activationRequested();

private:
    void readConnection(class QLocalSocket* socket);

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace korvel
