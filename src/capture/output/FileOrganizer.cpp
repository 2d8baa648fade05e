#include "capture/output/FileOrganizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/concurrency/Tasks.h"
#include "capture/output/ImageProcessor.h"
#include "model/ProcessedScreenshot.h"
#include "platform/foundation/AtomicFile.h"

namespace tavrine {

namespace {

// An open file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString absolutePath(const QString& path) {
    return QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
}

bool existsFollowingLinks(const QString& path) {
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0;
}

QString parentPath(const QString& path) {
    if (path == QLatin1String("/")) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString resolve(const QString& input, int depth) {
    const QStringList parts = absolutePath(input).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;  // empty: the root
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
            current = slash <= 0 ? QString() : current.left(slash);
            continue;
        }
        const QString next = current + QLatin1Char('/') + part;
        struct stat st {};
        if (::lstat(native(next).constData(), &st) != 0) {
            // Nothing there: the rest is taken as written.
            QString rest = next;
            for (qsizetype j = i + 1; j < parts.size(); ++j) rest += QLatin1Char('/') + parts[j];
            return QDir::cleanPath(rest);
        }
        if (S_ISLNK(st.st_mode) && depth < 40) {
            QByteArray target(PATH_MAX + 1, '\0');
            const ssize_t n = ::readlink(native(next).constData(), target.data(), PATH_MAX);
            if (n > 0) {
                target.truncate(n);
                QString link = QFile::decodeName(target);
                if (!QDir::isAbsolutePath(link))
                    link = (current.isEmpty() ? QString() : current) + QLatin1Char('/') + link;
                current = resolve(link, depth + 1);
                if (current == QLatin1String("/")) current.clear();
                continue;
            }
        }
        current = next;
    }
    return current.isEmpty() ? QStringLiteral("/") : current;
}

QString randomHex(int bytes) {
    QString out;
    for (int i = 0; i < bytes; ++i)
        out += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16,
                                        QLatin1Char('0'));
    return out;
}

void writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError::fromErrno(errno, QStringLiteral("write the file"));
        }
        p += n;
        left -= n;
    }
}

// Creates a 0600 temporary file in the folder, writes and syncs the data. Returns its name; on
// failure removes it and throws.
QByteArray writeTemporary(int dirFd, const QByteArray& data) {
    Fd fd;
    QByteArray name;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        name = QByteArrayLiteral(".tavrine-") + randomHex(8).toLatin1() + QByteArrayLiteral(".tmp");
        fd.reset(::openat(dirFd, name.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST)
            throw FileSystemError::fromErrno(errno, QStringLiteral("create the file"));
    }
    if (!fd.valid()) throw FileSystemError::fromErrno(EEXIST, QStringLiteral("create the file"));
    try {
        // The mode asked for at creation may be narrowed by the umask, never widened; say it
        // outright.
        if (::fchmod(fd.get(), 0600) != 0)
            throw FileSystemError::fromErrno(errno, QStringLiteral("set the file's permissions"));
        writeAll(fd.get(), data);
        if (::fsync(fd.get()) != 0)
            throw FileSystemError::fromErrno(errno, QStringLiteral("write the file"));
        if (::close(fd.release()) != 0)
            throw FileSystemError::fromErrno(errno, QStringLiteral("write the file"));
    } catch (...) {
        fd.reset();
        ::unlinkat(dirFd, name.constData(), 0);
        throw;
    }
    return name;
}

enum class Claim { claimed, taken };

// Moves the temporary file to the name only when nothing has it: renameat2 with RENAME_NOREPLACE,
// else a hard link (which fails on an existing name), else an exclusive placeholder replaced by a
// rename. Throws on other errors.
Claim claimName(int dirFd, const QByteArray& temporary, const QByteArray& name) {
    if (::renameat2(dirFd, temporary.constData(), dirFd, name.constData(), RENAME_NOREPLACE) == 0)
        return Claim::claimed;
    if (errno == EEXIST) return Claim::taken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw FileSystemError::fromErrno(errno, QStringLiteral("name the file"));

    if (::linkat(dirFd, temporary.constData(), dirFd, name.constData(), 0) == 0) {
        ::unlinkat(dirFd, temporary.constData(), 0);
        return Claim::claimed;
    }
    if (errno == EEXIST) return Claim::taken;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK)
        throw FileSystemError::fromErrno(errno, QStringLiteral("name the file"));

    const int placeholder = ::openat(dirFd, name.constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0) {
        if (errno == EEXIST) return Claim::taken;
        throw FileSystemError::fromErrno(errno, QStringLiteral("name the file"));
    }
    ::close(placeholder);
    if (::renameat(dirFd, temporary.constData(), dirFd, name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(dirFd, name.constData(), 0);
        throw FileSystemError::fromErrno(error, QStringLiteral("name the file"));
    }
    return Claim::claimed;
}

QString stemOf(const QString& fileName, QString* extension) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == fileName.size() - 1) {
        if (extension) extension->clear();
        return fileName;
    }
    if (extension) *extension = fileName.mid(dot + 1);
    return fileName.left(dot);
}

}  // namespace

FileSystemError FileSystemError::fromErrno(int code, const QString& action) {
    return FileSystemError(code, QStringLiteral("Could not ") + action + QStringLiteral(": ") +
                                     QString::fromLocal8Bit(std::strerror(code)));
}

FileOrganizer::FileOrganizerError::FileOrganizerError(Case c, QString word)
    : m_case(c), m_word(std::move(word)), m_what(localizedDescription().toUtf8()) {}

QString FileOrganizer::FileOrganizerError::localizedDescription() const {
    switch (m_case) {
        case Case::unsupportedImageFormat:
            return QStringLiteral("Unsupported image format: ") + m_word;
        case Case::pathTraversal:
            return QStringLiteral("Save path resolved outside the base directory");
    }
    return QString();
}

QString FileOrganizer::fileExtension(const QString& format) {
    if (format == QLatin1String("jpeg") || format == QLatin1String("tiff") ||
        format == QLatin1String("heic"))
        return format;
    return QStringLiteral("png");
}

QString FileOrganizer::sanitizeFileNameComponent(const QString& text) {
    QString kept;
    for (char32_t scalar : text.toUcs4()) {
        bool keep = scalar == U'-';
        if (!keep) {
            switch (QChar::category(scalar)) {
                case QChar::Letter_Uppercase:
                case QChar::Letter_Lowercase:
                case QChar::Letter_Titlecase:
                case QChar::Letter_Modifier:
                case QChar::Letter_Other:
                case QChar::Mark_NonSpacing:
                case QChar::Mark_SpacingCombining:
                case QChar::Mark_Enclosing:
                case QChar::Number_DecimalDigit:
                case QChar::Number_Letter:
                case QChar::Number_Other:
                    keep = true;
                    break;
                default:
                    break;
            }
        }
        if (keep) kept += QString::fromUcs4(&scalar, 1);
    }
    if (kept.isEmpty()) return QStringLiteral("Unknown");
    // The first 50 user-perceived characters.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, kept);
    int count = 0;
    qsizetype end = 0;
    while (count < kMaxComponentLength) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0) break;
        end = next;
        ++count;
    }
    return count < kMaxComponentLength ? kept : kept.left(end);
}

QString FileOrganizer::fileName(const CaptureContext& context, const QString& format,
                                const std::optional<QString>& hint) {
    const QString extension = fileExtension(format);
    if (hint) {
        const QString cleaned = sanitizeFileNameComponent(*hint);
        if (cleaned != QLatin1String("Unknown")) return cleaned + QLatin1Char('.') + extension;
    }
    const QString time =
        QLocale::c().toString(context.timestamp.toLocalTime(), QStringLiteral("HH-mm-ss-zzz"));
    const QString app =
        sanitizeFileNameComponent(context.sourceAppName.value_or(QStringLiteral("Unknown")));
    return QStringLiteral("Tavrine_") + time + QLatin1Char('_') + app + QLatin1Char('.') +
           extension;
}

QString FileOrganizer::collisionName(const QString& fileName, int n) {
    if (n <= 1) return fileName;
    QString extension;
    const QString stem = stemOf(fileName, &extension);
    const QString suffix =
        n <= kLastNumberedSuffix
            ? QString::number(n)
            : QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    return stem + QLatin1Char('-') + suffix +
           (extension.isEmpty() ? QString() : QString(QLatin1Char('.') + extension));
}

QString FileOrganizer::uniqueFileURL(const QString& folder, const QString& fileName) {
    for (int n = 1; n <= kLastNumberedSuffix; ++n) {
        const QString candidate = folder + QLatin1Char('/') + collisionName(fileName, n);
        struct stat st {};
        if (::stat(native(candidate).constData(), &st) != 0) return candidate;
    }
    return folder + QLatin1Char('/') + collisionName(fileName, kLastNumberedSuffix + 1);
}

QString FileOrganizer::resolvedPath(const QString& path) {
    return resolve(path, 0);
}

void FileOrganizer::validatePath(const QString& path, const QString& baseDirectory) {
    const QString base = resolvedPath(baseDirectory);
    const QString basePrefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    const QString target = resolvedPath(path);
    if (target != base && !target.startsWith(basePrefix)) throw FileOrganizerError::pathTraversal();

    QString ancestor = QDir::cleanPath(absolutePath(path));
    while (!existsFollowingLinks(ancestor)) {
        const QString parent = parentPath(ancestor);
        if (parent == ancestor) break;
        ancestor = parent;
    }
    const QString resolvedAncestor = resolvedPath(ancestor);
    const bool inside = resolvedAncestor == QLatin1String("/") || resolvedAncestor == base ||
                        resolvedAncestor.startsWith(basePrefix) ||
                        basePrefix.startsWith(resolvedAncestor + QLatin1Char('/'));
    if (!inside) throw FileOrganizerError::pathTraversal();
}

QString FileOrganizer::imageFormat(const QString& path) {
    QString extension;
    stemOf(QFileInfo(path).fileName(), &extension);
    extension = extension.toLower();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QStringLiteral("jpeg");
    if (extension == QLatin1String("tif") || extension == QLatin1String("tiff"))
        return QStringLiteral("tiff");
    if (extension == QLatin1String("heic") || extension == QLatin1String("heif"))
        return QStringLiteral("heic");
    return QStringLiteral("png");
}

QByteArray FileOrganizer::encodeImage(const QImage& image, const QString& format) {
    if (format == QLatin1String("jpeg")) return ImageProcessor::jpegData(image, 0.9);
    if (format == QLatin1String("tiff")) return ImageProcessor::tiffData(image);
    if (format == QLatin1String("heic")) return ImageProcessor::heicData(image, 0.85);
    if (format == QLatin1String("png")) return ImageProcessor::pngData(image);
    throw FileOrganizerError::unsupportedImageFormat(format);
}

void FileOrganizer::ensureDirectory(const QString& path) {
    QString error;
    if (!tavrine::ensureDirectory(path, &error)) {
        const int code = errno;
        throw FileSystemError(code, QStringLiteral("Could not create the folder: ") + error);
    }
}

void FileOrganizer::writeData(const QByteArray& data, const QString& path) {
    const QFileInfo info(absolutePath(path));
    Fd dir(::open(native(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) throw FileSystemError::fromErrno(errno, QStringLiteral("open the folder"));
    const QByteArray temporary = writeTemporary(dir.get(), data);
    if (::renameat(dir.get(), temporary.constData(), dir.get(),
                   native(info.fileName()).constData()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), temporary.constData(), 0);
        throw FileSystemError::fromErrno(error, QStringLiteral("replace the file"));
    }
    ::fsync(dir.get());
}

QString FileOrganizer::writeNewFile(const QString& baseDirectory,
                                    const QStringList& relativeFolders, const QString& fileName,
                                    const QByteArray& data) {
    const QString base = QDir::cleanPath(absolutePath(baseDirectory));
    ensureDirectory(base);
    Fd dir(::open(native(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        throw FileSystemError::fromErrno(errno, QStringLiteral("open the save folder"));

    QString folderPath = base;
    for (const QString& component : relativeFolders) {
        if (component.isEmpty() || component == QLatin1String(".")) continue;
        if (component == QLatin1String("..") || component.contains(QLatin1Char('/')))
            throw FileOrganizerError::pathTraversal();
        const QByteArray name = native(component);
        const bool created = ::mkdirat(dir.get(), name.constData(), 0700) == 0;
        if (!created && errno != EEXIST)
            throw FileSystemError::fromErrno(errno, QStringLiteral("create the folder"));
        Fd next(
            ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            // A symbolic link where a folder should be: somebody is redirecting the write.
            struct stat st {};
            if (error == ELOOP ||
                (::fstatat(dir.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode)))
                throw FileOrganizerError::pathTraversal();
            throw FileSystemError::fromErrno(error, QStringLiteral("open the folder"));
        }
        if (created) ::fchmod(next.get(), 0700);
        dir = std::move(next);
        folderPath += QLatin1Char('/') + component;
    }

    const QByteArray temporary = writeTemporary(dir.get(), data);
    try {
        for (int n = 1; n <= kLastNumberedSuffix + 64; ++n) {
            const QString candidate = collisionName(fileName, n);
            if (claimName(dir.get(), temporary, native(candidate)) == Claim::claimed) {
                ::fsync(dir.get());
                return folderPath + QLatin1Char('/') + candidate;
            }
        }
        throw FileSystemError::fromErrno(EEXIST, QStringLiteral("find a free file name"));
    } catch (...) {
        ::unlinkat(dir.get(), temporary.constData(), 0);
        throw;
    }
}

QCoro::Task<QString> FileOrganizer::saveScreenshot(std::shared_ptr<ProcessedScreenshot> processed,
                                                   QString saveDirectory,
                                                   std::optional<QString> subfolder,
                                                   QString format) {
    std::optional<QString> hint;
    const QString existingName = processed->fileName();
    if (!existingName.isEmpty()) hint = stemOf(existingName, nullptr);

    const QString base = QDir::cleanPath(absolutePath(saveDirectory));
    const QString day = QLocale::c().toString(processed->context().timestamp.toLocalTime(),
                                              QStringLiteral("yyyy-MM-dd"));
    const bool hasSubfolder = subfolder && !subfolder->isEmpty();
    const QString dayFolder =
        hasSubfolder ? QString(base + QLatin1Char('/') + *subfolder + QLatin1Char('/') + day)
                     : QString(base + QLatin1Char('/') + day);
    const QString name = fileName(processed->context(), format, hint);
    validatePath(dayFolder + QLatin1Char('/') + name, saveDirectory);

    // The folders below the save directory, as the walk will create them.
    const QString cleanDayFolder = QDir::cleanPath(dayFolder);
    if (!cleanDayFolder.startsWith(base + QLatin1Char('/')))
        throw FileOrganizerError::pathTraversal();
    const QStringList folders =
        cleanDayFolder.mid(base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);

    const QImage image = processed->cgImage();
    auto work = [image, format, base, folders, name] {
        const QByteArray data = encodeImage(image, format);
        return writeNewFile(base, folders, name, data);
    };
    QCoro::Task<QString> writing = runInBackground(std::move(work));
    const QString path = co_await std::move(writing);
    co_return path;
}

QCoro::Task<void> FileOrganizer::writeImage(QImage image, QString path, QString format) {
    auto work = [image, path, format] { writeData(encodeImage(image, format), path); };
    QCoro::Task<void> writing = runInBackground(std::move(work));
    co_await std::move(writing);
}

}  // namespace tavrine
