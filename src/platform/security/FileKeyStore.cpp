/*
 * Keeps each item as one small file named from its service and account, and turns file errors into
 * key-store statuses. Reading opens the file, checks what was opened and loads it whole into a
 * SecureBuffer; saving first makes sure of the folder, then hands the bytes to
 * writeFileAtomically. Reading, saving and removing hold one mutex from start to end, so they
 * cannot overlap on the same object.
 */
#include "platform/security/FileKeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Paths.h"

namespace tavrine {

namespace {
// A key item is small; anything larger is not one of ours.
constexpr off_t kMaxItemSize = 4096;
}  // namespace

FileKeyStore::FileKeyStore(QString directory) : m_directory(std::move(directory)) {}

QString FileKeyStore::defaultDirectory() {
    return paths::configHome() + QStringLiteral("/Tavrine/keys");
}

QString FileKeyStore::itemPath(const QString& service, const QString& account) const {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(service.toUtf8());
    // The zero byte marks where the service ends. Without it "ab" with "c" and "a" with "bc" would
    // hash the same bytes and share one file. The length is given because a view made from the
    // bare literal would stop at the zero and be empty.
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(account.toUtf8());
    return m_directory + QLatin1Char('/') + QString::fromLatin1(hash.result().toHex()) +
           QStringLiteral(".key");
}

KeychainReadResult FileKeyStore::readData(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    const QByteArray path = QFile::encodeName(itemPath(service, account));
    // With O_NOFOLLOW a symbolic link in the last path component makes open fail with ELOOP, which
    // is answered as ioError below.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return KeychainReadResult::notFound();
        if (errno == EACCES || errno == EPERM)
            return KeychainReadResult::failure(keychain_status::authFailed);
        return KeychainReadResult::failure(keychain_status::ioError);
    }
    struct stat st {};
    // Asked of the descriptor, not the path, so the file checked is the file read. A size of 4096
    // passes, 4097 is answered with decode.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        st.st_size > kMaxItemSize) {
        ::close(fd);
        return KeychainReadResult::failure(keychain_status::decode);
    }
    SecureBuffer buffer(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full. A file
    // that has shrunk since fstat ends it early and gives ioError.
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != buffer.size()) return KeychainReadResult::failure(keychain_status::ioError);
    return KeychainReadResult::found(std::move(buffer));
}

std::optional<KeychainHelperError> FileKeyStore::save(const SecureBuffer& data,
                                                      const QString& service,
                                                      const QString& account) {
    QMutexLocker lock(&m_mutex);
    if (!ensureDirectory(m_directory))
        return KeychainHelperError::operationFailed(keychain_status::ioError);
    QByteArray copy = data.toByteArray();
    const bool ok = writeFileAtomically(itemPath(service, account), copy);
    // Wiped before the result is looked at, so a failed write clears the plain copy too.
    secureWipe(copy);
    if (!ok) return KeychainHelperError::operationFailed(keychain_status::ioError);
    return std::nullopt;
}

void FileKeyStore::remove(const QString& service, const QString& account) {
    QMutexLocker lock(&m_mutex);
    ::unlink(QFile::encodeName(itemPath(service, account)).constData());
}

KeyStoreAccess FileKeyStore::requestAccess(const QString&, const QString&, const CancelToken&) {
    return KeyStoreAccess::granted();
}

}  // namespace tavrine
