/*
 * Lets a lock file decide which process is the running instance and carries paths to it over a
 * local socket. claim comes first: a Primary listens, and a Secondary calls forward. The message
 * is one path per line closed by an empty line; readConnection gathers it, answers "ok" and emits
 * filesReceived or activationRequested.
 */
#include "Widgets/SingleInstance.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

#include "Platform/InstanceMessage.h"

namespace korvel {

namespace {
// With up to 250 ms of waiting for each attempt, forward tries to connect for about 5 seconds at
// most.
constexpr int kConnectAttempts = 20;
}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {
    if (folder_.isEmpty()) {
        QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        folder_ = runtime + QStringLiteral("/korvel-velmoor");
    }
}

SingleInstance::~SingleInstance() {
    // The members are destroyed after this body, so the socket closes while the lock is still
    // held.
    if (server_) server_->close();
}

QString SingleInstance::socketPath() const { return folder_ + QStringLiteral("/instance.socket"); }

QString SingleInstance::lockPath() const { return folder_ + QStringLiteral("/instance.lock"); }

SingleInstance::Role SingleInstance::claim() {
    QDir().mkpath(folder_);
    ::chmod(QFile::encodeName(folder_).constData(), 0700);
    lock_ = std::make_unique<QLockFile>(lockPath());
    // With 0, age alone never makes the lock stale, so an instance that runs for days keeps it. Qt
    // still recognises the lock of a process that has ended.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return Role::Secondary;
    }
    // We hold the lock: a socket file still there belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath());
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        server_.reset();
        return Role::Failed;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        // Takes every waiting connection, as several may have queued up.
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readConnection(socket); });
            connect(socket, &QLocalSocket::readChannelFinished, this, [this, socket] { readConnection(socket); });
        }
    });
    return Role::Primary;
}

// A message may arrive in pieces, so the text so far and the done mark are kept as properties of
// the socket, separately for each connection. Both signals lead here, and done stops a second
// delivery.
void SingleInstance::readConnection(QLocalSocket* socket) {
    if (socket->property("done").toBool()) return;
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const auto reading = InstanceMessage::read(std::string_view(buffer.constData(), size_t(buffer.size())));
    if (reading.state == InstanceMessage::State::TooLarge) {
        socket->setProperty("done", true);
        socket->abort();
        return;
    }
    socket->setProperty("buffer", buffer);
    if (reading.state == InstanceMessage::State::Incomplete) return;
    socket->setProperty("done", true);
    QStringList paths;
    for (const std::string& path : reading.paths) paths << QString::fromUtf8(path.data(), qsizetype(path.size()));
    // The reply confirms that the message arrived whole; the paths are checked afterwards.
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    QStringList accepted = acceptablePaths(paths);
    // This covers a launch without paths as well as one whose paths were all turned down.
    if (accepted.isEmpty()) {
        emit activationRequested();
    } else {
        emit filesReceived(accepted);
    }
}

// For /a and /b the message is "/a\n/b\n\n"; without paths it is a single newline. A path that
// contains a newline is left out, since it would read as two.
bool SingleInstance::forward(const QStringList& paths) {
    QByteArray message;
    for (const QString& path : paths) {
        if (path.contains('\n')) continue;
        message += path.toUtf8() + '\n';
    }
    message += '\n';
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        // The running instance may be between taking the lock and listening.
        if (!socket.waitForConnected(250)) continue;
        socket.write(message);
        // Retries cover the connection only; once connected, a failed write or a missing reply
        // returns false.
        if (!socket.waitForBytesWritten(2000)) return false;
        // The reply tells that the message was read whole.
        while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(2000)) {}
        return socket.readAll().startsWith("ok");
    }
    return false;
}

QStringList SingleInstance::acceptablePaths(const QStringList& paths) {
    QStringList out;
    for (const QString& path : paths) {
        if (!QDir::isAbsolutePath(path)) continue;
        QFileInfo info(path);
        if (!info.exists()) continue;
        QString canonical = info.canonicalFilePath();
        QFileInfo target(canonical);
        if (!(target.isFile() || target.isDir())) continue;
        // The check follows links to their target, but the path is returned under the name it was
        // given.
        out << QDir::cleanPath(path);
    }
    return out;
}

// Must run in the launching process, because the running instance may have another current folder.
// In /work, "clips/../a.mov" becomes "/work/a.mov". Existence is not checked here.
QStringList SingleInstance::absolutePaths(const QStringList& arguments) {
    QStringList out;
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        out << QDir::cleanPath(QDir::current().absoluteFilePath(argument));
    }
    return out;
}

}  // namespace korvel
