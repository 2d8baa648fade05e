/*
 * Opens a saved image in its default application or shows a file in its folder. Opening goes
 * through the desktop's URL handler after a check of the type; revealing takes any regular file
 * and first asks the session bus whether a file manager can serve the request.
 */
#include "platform/system/FileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

namespace tavrine::filemanager {

bool isRegularImageFile(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchDefault);
    return type.name().startsWith(QLatin1String("image/"));
}

bool openImageFile(const QString& path) {
    if (!isRegularImageFile(path)) return false;
    // Made absolute because the handler runs as another process, which need not share our working
    // directory.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

namespace {

const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");

// Whether a service of that name runs on the bus or can be started by it. Asked of the bus itself,
// which answers at once.
bool serviceAvailable(QDBusConnection& bus, const QString& name) {
    // Each question blocks for at most a second, so the two together can hold the caller for two.
    constexpr int timeoutMs = 1000;
    auto ask = [&bus](const QString& method, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), method);
        call.setArguments(arguments);
        return bus.call(call, QDBus::Block, timeoutMs);
    };
    const QDBusMessage owned = ask(QStringLiteral("NameHasOwner"), {name});
    // An error or a time-out counts as "not running" and leads to the second question.
    if (owned.type() == QDBusMessage::ReplyMessage && !owned.arguments().isEmpty() &&
        owned.arguments().constFirst().toBool())
        return true;
    const QDBusMessage startable = ask(QStringLiteral("ListActivatableNames"), {});
    return startable.type() == QDBusMessage::ReplyMessage && !startable.arguments().isEmpty() &&
           startable.arguments().constFirst().toStringList().contains(name);
}

}  // namespace

bool revealFile(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    if (!info.isFile()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Falls back to the containing folder: for /a/b.png, /a is opened with nothing selected.
    if (!bus.isConnected() || !serviceAvailable(bus, kFileManagerService))
        return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
    QDBusMessage call = QDBusMessage::createMethodCall(
        kFileManagerService, QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    // True means the message was queued; no reply is awaited, so a later refusal goes unnoticed
    // here.
    return bus.send(call);
}

}  // namespace tavrine::filemanager
