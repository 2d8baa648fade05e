/*
 * Names a capture, places it in a day folder below the save directory and writes it there as one
 * complete file. saveScreenshot first lets saveTarget work out the folders and the name and check
 * that they stay inside the save directory, then encodes and writes on a background thread through
 * writeNewFile. Both writers put the bytes in a temporary file inside the destination folder and
 * then rename it: writeData replaces the old file, while writeNewFile moves on to the next
 * collision name when one is taken. plannedPath follows the same naming without writing or
 * reserving anything. Disk failures are thrown as FileSystemError, and paths leading outside as
 * FileOrganizerError.
 */
#include "capture/output/FileOrganizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QTextBoundaryFinder>
#include <QUuid>
#include <cerrno>
#include <cstring>

#include "capture/output/ImageProcessor.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/FilePrimitives.h"

namespace tavrine {

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// Only puts the current folder in front. Dots, ".." and links stay in, so that resolve can apply
// ".." after following the links before it.
QString absolutePath(const QString& path) {
    return QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
}

bool existsFollowingLinks(const QString& path) {
    return entryInfo(path, Links::follow).has_value();
}

// The root is its own parent, which is what ends the upward walk in validatePath; "/a" gives "/".
QString parentPath(const QString& path) {
    if (path == QLatin1String("/")) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Walks the path from the left and replaces each symbolic link by its resolved target, so ".."
// leaves the real folder and not the link's name. With /a/link pointing to /b/c, "/a/link/../x"
// becomes /b/c, then /b, then /b/x. It works for paths that do not exist yet. depth counts links
// nested in links; from 40 on a link is kept as a plain name, so a link pointing to itself ends
// the recursion.
QString resolve(const QString& input, int depth) {
    const QStringList parts = absolutePath(input).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;  // empty: the root
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
            // From a top folder such as "/a", and from the root itself, ".." leads to the root,
            // held here as the empty string.
            current = slash <= 0 ? QString() : current.left(slash);
            continue;
        }
        const QString next = current + QLatin1Char('/') + part;
        // The entry itself is looked at, not what it points to; otherwise a link would never show
        // up as one.
        const std::optional<EntryInfo> info = entryInfo(next, Links::refuse);
        if (!info) {
            // Nothing there: the rest is taken as written.
            QString rest = next;
            for (qsizetype j = i + 1; j < parts.size(); ++j) rest += QLatin1Char('/') + parts[j];
            return QDir::cleanPath(rest);
        }
        if (info->kind == EntryInfo::Kind::symbolicLink && depth < 40) {
            if (const std::optional<QByteArray> target = symbolicLinkTarget(next)) {
                QString link = QFile::decodeName(*target);
                // A relative target counts from the folder holding the link, which is current and
                // not next: /a/link pointing to "../b" becomes "/a/../b" and resolves to /b.
                if (!QDir::isAbsolutePath(link))
                    link = (current.isEmpty() ? QString() : current) + QLatin1Char('/') + link;
                current = resolve(link, depth + 1);
                // The recursive call writes the root as "/", but this loop keeps it empty; without
                // the change the next part would start with "//".
                if (current == QLatin1String("/")) current.clear();
                continue;
            }
        }
        current = next;
    }
    return current.isEmpty() ? QStringLiteral("/") : current;
}

// Two zero-padded digits per byte, so 8 bytes give 16 characters.
QString randomHex(int bytes) {
    QString out;
    for (int i = 0; i < bytes; ++i)
        out += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16,
                                        QLatin1Char('0'));
    return out;
}

// Creates a 0600 temporary file in the folder, writes and syncs the data. Returns its name; on
// failure removes it and throws.
QByteArray writeTemporary(const UniqueFd& dir, const QByteArray& data) {
    UniqueFd fd;
    QByteArray name;
    CreateStep step = CreateStep::create;
    // Only a name that is already in use leads to another try with a fresh random name; other
    // errors end the loop at once.
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        name = QByteArrayLiteral(".tavrine-") + randomHex(8).toLatin1() + QByteArrayLiteral(".tmp");
        fd = createExclusiveFile(dir, name, &step);
        // Tested before EEXIST, so that a failure to set the mode is never mistaken for a name
        // collision and retried.
        if (!fd.valid() && step == CreateStep::setMode)
            throw FileSystemError::fromErrno(errno, QStringLiteral("set the file's permissions"));
        if (!fd.valid() && errno != EEXIST)
            throw FileSystemError::fromErrno(errno, QStringLiteral("create the file"));
    }
    if (!fd.valid()) throw FileSystemError::fromErrno(EEXIST, QStringLiteral("create the file"));
    // The chain stops at the first failing step, so errno belongs to that step. Closing is part of
    // the test because some file systems report a write error only then.
    const bool written = writeAll(fd, data) && syncToDisk(fd) && fd.close();
    if (!written) {
        // Saved first, because closing and removing the file can overwrite errno.
        const int error = errno;
        fd.reset();
        removeEntry(dir, name);
        throw FileSystemError::fromErrno(error, QStringLiteral("write the file"));
    }
    return name;
}

// A name on the file systems we write to is at most 255 bytes. Names are built short enough to
// take the longest collision suffix, "-" and eight hex digits, and still fit.
constexpr qsizetype kMaxFileNameBytes = 255;
constexpr qsizetype kLongestCollisionSuffixBytes = 9;

// Counts the bytes without converting the text: "é" is 2, "€" is 3, and an emoji stored as a
// surrogate pair is 4 + 0 = 4. A pair therefore has to be measured whole.
qsizetype utf8Length(QStringView text) {
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(u))
            bytes += 4;  // the pair's low half adds nothing
        else if (QChar::isLowSurrogate(u))
            bytes += 0;
        else
            bytes += 3;
    }
    return bytes;
}

// The longest beginning of the text that is at most maxBytes long in UTF-8, cut between
// user-perceived characters. When not even the first of them fits (a letter carrying a hundred
// combining marks), it is cut between code points, keeping the base and the marks that fit.
QString truncatedToUtf8Bytes(const QString& text, qsizetype maxBytes) {
    if (utf8Length(text) <= maxBytes) return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // end is an index in UTF-16 units while bytes counts UTF-8. For "aé漢" and a limit of 4, "a"
    // makes 1 and "é" 3; "漢" would make 6, so the result is "aé".
    qsizetype end = 0;
    qsizetype bytes = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        const qsizetype length = utf8Length(QStringView(text).sliced(end, next - end));
        if (bytes + length > maxBytes) break;
        bytes += length;
        end = next;
    }
    if (end > 0) return text.left(end);
    while (end < text.size()) {
        // A surrogate pair is taken as one step, so the cut never leaves half a character.
        const qsizetype step = (text.at(end).isHighSurrogate() && end + 1 < text.size()) ? 2 : 1;
        const qsizetype length = utf8Length(QStringView(text).sliced(end, step));
        if (bytes + length > maxBytes) break;
        bytes += length;
        end += step;
    }
    return text.left(end);
}

// A dot at the very start or end does not begin an extension: ".profile" and "name." are all stem,
// while "a.tar.gz" splits into "a.tar" and "gz". extension may be null, and is cleared when there
// is none.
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

// The most specific text wins: the stored reason, then the system's text for the code, then the
// whole description.
QString FileSystemError::reason() const {
    if (!m_reason.isEmpty()) return m_reason;
    if (m_code != 0) return QString::fromLocal8Bit(std::strerror(m_code));
    return m_description;
}

// Builds sentences like "Could not name the file in /shots: No space left on device". The action
// is kept beside the finished text so that inFolder and descriptionWithoutFolder can build the
// sentence again.
FileSystemError FileSystemError::fromErrno(int code, const QString& action, const QString& folder) {
    const QString reason = QString::fromLocal8Bit(std::strerror(code));
    const QString where = folder.isEmpty() ? QString() : QStringLiteral(" in ") + folder;
    FileSystemError error(
        code, QStringLiteral("Could not ") + action + where + QStringLiteral(": ") + reason, folder,
        reason);
    error.m_action = action;
    return error;
}

// An error without an action cannot be rebuilt, so its description is returned unchanged.
QString FileSystemError::descriptionWithoutFolder() const {
    if (m_action.isEmpty()) return m_description;
    return QStringLiteral("Could not ") + m_action + QStringLiteral(": ") + reason();
}

// Here the folder is what the action is about, so it follows without " in ". The reason comes from
// the caller, because it may be a helper's text and not the one belonging to the code.
FileSystemError FileSystemError::aboutFolder(int code, const QString& action, const QString& folder,
                                             const QString& reason) {
    FileSystemError error(code,
                          QStringLiteral("Could not ") + action + QLatin1Char(' ') + folder +
                              QStringLiteral(": ") + reason,
                          folder, reason);
    error.m_action = action;
    return error;
}

// Adds the folder for callers that know it when the throwing function did not. A folder already
// named is kept.
FileSystemError FileSystemError::inFolder(const QString& folder) const {
    if (!m_folder.isEmpty() || m_action.isEmpty()) return *this;
    return fromErrno(m_code, m_action, folder);
}

// m_what is built from m_case and m_word through localizedDescription, so both must be declared
// before it in the class.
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

// Any unknown format gets the "png" extension here, but encodeImage throws for it, so such a save
// fails before a file is written.
QString FileOrganizer::fileExtension(const QString& format) {
    if (format == QLatin1String("jpeg") || format == QLatin1String("tiff") ||
        format == QLatin1String("heic"))
        return format;
    return QStringLiteral("png");
}

// Keeps letters, combining marks, numbers and "-", and drops the rest: "My App 2.0" becomes
// "MyApp20". The result can hold neither "/" nor ".", so it cannot add a folder or an extension.
// Going by code points judges characters outside the basic plane as a whole. "Unknown" stands for
// text of which nothing is left, and fileName tests for it.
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
    // With exactly kMaxComponentLength characters, end is already the end of the text, so the cut
    // removes nothing.
    return count < kMaxComponentLength ? kept : kept.left(end);
}

QString FileOrganizer::fileName(const CaptureContext& context, const QString& format,
                                const std::optional<QString>& hint) {
    const QString extension = fileExtension(format);
    // Fifty characters can still be more bytes than a name may hold; the cleaned part gives way.
    const qsizetype budget =
        kMaxFileNameBytes - kLongestCollisionSuffixBytes - 1 - utf8Length(extension);
    // For "png" the stem may take 255 - 9 - 1 - 3 = 242 bytes. A hint that cleans to "Unknown" is
    // ignored and the name is built from time and application instead.
    if (hint) {
        const QString cleaned = sanitizeFileNameComponent(*hint);
        if (cleaned != QLatin1String("Unknown"))
            return truncatedToUtf8Bytes(cleaned, budget) + QLatin1Char('.') + extension;
    }
    // The C locale keeps the digits the same for every user's settings. The prefix is 8 + 12 + 1 =
    // 21 bytes, which leaves 242 - 21 = 221 for the application in a PNG name. The name has no
    // date; the day folder carries it.
    const QString time =
        QLocale::c().toString(context.timestamp.toLocalTime(), QStringLiteral("HH-mm-ss-zzz"));
    const QString prefix = QStringLiteral("Tavrine_") + time + QLatin1Char('_');
    const QString app = truncatedToUtf8Bytes(
        sanitizeFileNameComponent(context.sourceAppName.value_or(QStringLiteral("Unknown"))),
        budget - utf8Length(prefix));
    return prefix + app + QLatin1Char('.') + extension;
}

// "a.png" stays as it is for 1 and becomes "a-2.png" for 2. Past kLastNumberedSuffix the suffix is
// eight random hex digits, so two calls with the same n give different names.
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

// taken lets the caller rule out names that are promised but not yet on disk; it may be empty. The
// answer holds only for the moment of the call, which is why writeNewFile settles the name itself
// when it renames.
QString FileOrganizer::uniqueFileURL(const QString& folder, const QString& fileName,
                                     const std::function<bool(const QString&)>& taken) {
    for (int n = 1; n <= kLastNumberedSuffix; ++n) {
        const QString candidate = folder + QLatin1Char('/') + collisionName(fileName, n);
        if (!existsFollowingLinks(candidate) && !(taken && taken(candidate))) return candidate;
    }
    // The random name is returned without being looked up.
    return folder + QLatin1Char('/') + collisionName(fileName, kLastNumberedSuffix + 1);
}

QString FileOrganizer::resolvedPath(const QString& path) {
    return resolve(path, 0);
}

void FileOrganizer::validatePath(const QString& path, const QString& baseDirectory) {
    const QString base = resolvedPath(baseDirectory);
    // The closing slash keeps a neighbour out: "/shots-old/a.png" does not start with "/shots/".
    const QString basePrefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    const QString target = resolvedPath(path);
    if (target != base && !target.startsWith(basePrefix)) throw FileOrganizerError::pathTraversal();

    // The second check takes the path with its ".." folded as text and climbs to the nearest entry
    // that exists, then looks at where that really lies.
    QString ancestor = QDir::cleanPath(absolutePath(path));
    while (!existsFollowingLinks(ancestor)) {
        const QString parent = parentPath(ancestor);
        if (parent == ancestor) break;
        ancestor = parent;
    }
    const QString resolvedAncestor = resolvedPath(ancestor);
    // The ancestor may also lie above the base, as when the save folder is still to be created:
    // for base /home/u/shots the ancestor is /home/u, and "/home/u/shots/" starts with "/home/u/".
    // The root needs its own test, because adding a slash to it gives "//".
    const bool inside = resolvedAncestor == QLatin1String("/") || resolvedAncestor == base ||
                        resolvedAncestor.startsWith(basePrefix) ||
                        basePrefix.startsWith(resolvedAncestor + QLatin1Char('/'));
    if (!inside) throw FileOrganizerError::pathTraversal();
}

// Goes by the extension in any letter case, and everything else, no extension included, counts as
// "png". Taking the file name first keeps a dot in a folder's name from being read as an
// extension.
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

// Expects the exact names that imageFormat returns; "jpg" or "PNG" throws.
QByteArray FileOrganizer::encodeImage(const QImage& image, const QString& format) {
    if (format == QLatin1String("jpeg")) return ImageProcessor::jpegData(image, 0.9);
    if (format == QLatin1String("tiff")) return ImageProcessor::tiffData(image);
    if (format == QLatin1String("heic")) return ImageProcessor::heicData(image, 0.85);
    if (format == QLatin1String("png")) return ImageProcessor::pngData(image);
    throw FileOrganizerError::unsupportedImageFormat(format);
}

void FileOrganizer::ensureDirectory(const QString& path) {
    QString error;
    // The qualified name reaches the free function; unqualified, it would find this member
    // instead. errno is read right after the failure, before other calls can change it.
    if (!tavrine::ensureDirectory(path, &error)) {
        const int code = errno;
        // The helper says "mkdir: <reason>", or "not a folder: <path>" for a file in the way.
        const QString mkdirPrefix = QStringLiteral("mkdir: ");
        const QString notFolderPrefix = QStringLiteral("not a folder: ");
        // The folder in the message is the one the helper found in the way, which can be a parent
        // of the requested path.
        if (error.startsWith(notFolderPrefix))
            throw FileSystemError::aboutFolder(ENOTDIR, QStringLiteral("create the folder"),
                                               error.mid(notFolderPrefix.size()),
                                               QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        const QString reason =
            error.startsWith(mkdirPrefix) ? error.mid(mkdirPrefix.size()) : error;
        throw FileSystemError::aboutFolder(code, QStringLiteral("create the folder"),
                                           QDir::cleanPath(absolutePath(path)), reason);
    }
}

// Replaces an existing file but does not create the folder. The temporary file lies in the same
// folder because a rename cannot cross file systems; others then see either the old contents or
// the complete new ones.
void FileOrganizer::writeData(const QByteArray& data, const QString& path) {
    const QFileInfo info(absolutePath(path));
    const UniqueFd dir = openFolder(info.absolutePath(), Links::follow);
    if (!dir.valid()) throw FileSystemError::fromErrno(errno, QStringLiteral("open the folder"));
    const QByteArray temporary = writeTemporary(dir, data);
    if (!renameReplacing(dir, temporary, native(info.fileName()))) {
        const int error = errno;
        removeEntry(dir, temporary);
        throw FileSystemError::fromErrno(error, QStringLiteral("replace the file"));
    }
    // Makes the rename itself last through a crash. Its result is not checked, as the new file is
    // already in place.
    syncToDisk(dir);
}

// Creates the folders as needed, never overwrites, and returns the path actually used, which can
// carry a collision suffix.
QString FileOrganizer::writeNewFile(const QString& baseDirectory,
                                    const QStringList& relativeFolders, const QString& fileName,
                                    const QByteArray& data) {
    const QString base = QDir::cleanPath(absolutePath(baseDirectory));
    ensureDirectory(base);
    UniqueFd baseFolder = openFolder(base, Links::follow);
    if (!baseFolder.valid()) {
        const int error = errno;
        throw FileSystemError::aboutFolder(error, QStringLiteral("open the save folder"), base,
                                           QString::fromLocal8Bit(std::strerror(error)));
    }

    QString folderPath = base;
    // This path is only for messages and the result; the writing goes through the opened folder.
    for (const QString& component : relativeFolders)
        if (!component.isEmpty() && component != QLatin1String("."))
            folderPath += QLatin1Char('/') + component;
    FolderWalk walk = openSubfolders(std::move(baseFolder), relativeFolders);
    // A symbolic link below the save folder is refused, even one that appeared after validatePath
    // looked. The save folder itself may be a link.
    switch (walk.outcome) {
        case FolderWalk::Outcome::opened:
            break;
        case FolderWalk::Outcome::invalidName:
        case FolderWalk::Outcome::symbolicLink:
            throw FileOrganizerError::pathTraversal();
        case FolderWalk::Outcome::createFailed:
            throw FileSystemError::aboutFolder(walk.error, QStringLiteral("create the folder"),
                                               folderPath,
                                               QString::fromLocal8Bit(std::strerror(walk.error)));
        case FolderWalk::Outcome::openFailed:
            throw FileSystemError::aboutFolder(walk.error, QStringLiteral("open the folder"),
                                               folderPath,
                                               QString::fromLocal8Bit(std::strerror(walk.error)));
    }
    // The descriptor belongs to walk, which has to live until the last rename or removal.
    const UniqueFd& dir = walk.folder;

    QByteArray temporary;
    try {
        temporary = writeTemporary(dir, data);
    } catch (const FileSystemError& error) {
        // writeTemporary knows only the descriptor, so the folder's path is added here. It has
        // already removed its own file.
        throw error.inFolder(folderPath);
    }
    // Tries the plain name, then the numbered ones, then 64 random ones. Each rename tests and
    // takes the name in one step, so two saves at the same moment cannot end up with the same
    // file.
    for (int n = 1; n <= kLastNumberedSuffix + 64; ++n) {
        const QString candidate = collisionName(fileName, n);
        switch (renameWithoutReplace(dir, temporary, native(candidate))) {
            case RenameOutcome::renamed:
                syncToDisk(dir);
                return folderPath + QLatin1Char('/') + candidate;
            case RenameOutcome::targetExists:
                continue;
            case RenameOutcome::failed: {
                const int error = errno;
                removeEntry(dir, temporary);
                throw FileSystemError::fromErrno(error, QStringLiteral("name the file"),
                                                 folderPath);
            }
        }
    }
    removeEntry(dir, temporary);
    throw FileSystemError::fromErrno(EEXIST, QStringLiteral("find a free file name"), folderPath);
}

namespace {

// Where a capture goes: the save directory, the folders below it (subfolder and day) and the file
// name, checked to stay inside the save directory.
struct SaveTarget {
    // For base "/s", subfolder "work" and 5 March 2026, folders is "work", "2026-03-05" and
    // dayFolder is "/s/work/2026-03-05". Links in base are not resolved.
    QString base;
    QStringList folders;
    QString dayFolder;
    QString name;
};

SaveTarget saveTarget(const ProcessedScreenshot& processed, const QString& saveDirectory,
                      const std::optional<QString>& subfolder, const QString& format,
                      const std::optional<QString>& chosenName) {
    std::optional<QString> hint;
    const QString existingName = processed.fileName();
    // Only the stem is carried over, since the extension follows the format: "a.png" saved as
    // "jpeg" becomes "a.jpeg".
    if (!existingName.isEmpty()) hint = stemOf(existingName, nullptr);

    SaveTarget target;
    target.base = QDir::cleanPath(absolutePath(saveDirectory));
    // Local time, like the time in the file name, so that folder and name agree around midnight.
    const QString day = QLocale::c().toString(processed.context().timestamp.toLocalTime(),
                                              QStringLiteral("yyyy-MM-dd"));
    const bool hasSubfolder = subfolder && !subfolder->isEmpty();
    const QString dayFolder =
        hasSubfolder ? QString(target.base + QLatin1Char('/') + *subfolder + QLatin1Char('/') + day)
                     : QString(target.base + QLatin1Char('/') + day);
    if (chosenName) {
        // One name, never a path of its own.
        if (chosenName->isEmpty() || chosenName->contains(QLatin1Char('/')) ||
            *chosenName == QLatin1String(".") || *chosenName == QLatin1String(".."))
            throw FileOrganizerError::pathTraversal();
        // Used exactly as given: no cleaning, no shortening, and no extension added.
        target.name = *chosenName;
    } else {
        target.name = FileOrganizer::fileName(processed.context(), format, hint);
    }
    FileOrganizer::validatePath(dayFolder + QLatin1Char('/') + target.name, saveDirectory);

    // The folders below the save directory, as the walk will create them.
    target.dayFolder = QDir::cleanPath(dayFolder);
    // Checked on the text as well, because the next step cuts the base off by length. With base
    // "/s", the subfolder "../s2" folds to "/s2/2026-03-05", which does not start with "/s/".
    if (!target.dayFolder.startsWith(target.base + QLatin1Char('/')))
        throw FileOrganizerError::pathTraversal();
    target.folders =
        target.dayFolder.mid(target.base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return target;
}

}  // namespace

// Gives the path a save without a chosen name would take now. Another file may claim it before the
// save, so the path returned by saveScreenshot is the one that counts.
QString FileOrganizer::plannedPath(const ProcessedScreenshot& processed,
                                   const QString& saveDirectory,
                                   const std::optional<QString>& subfolder, const QString& format,
                                   const std::function<bool(const QString&)>& taken) {
    const SaveTarget target = saveTarget(processed, saveDirectory, subfolder, format, std::nullopt);
    return uniqueFileURL(target.dayFolder, target.name, taken);
}

// The parameters are taken by value because the coroutine outlives the call while it waits. A
// failed check or write reaches the caller when it awaits the task.
QCoro::Task<QString> FileOrganizer::saveScreenshot(std::shared_ptr<ProcessedScreenshot> processed,
                                                   QString saveDirectory,
                                                   std::optional<QString> subfolder, QString format,
                                                   std::optional<QString> fileName) {
    const SaveTarget target = saveTarget(*processed, saveDirectory, subfolder, format, fileName);
    // Image and cached bytes are fetched before the work is handed over, so the background thread
    // does not touch the screenshot object.
    const QImage image = processed->cgImage();
    // A PNG the clipboard stage has encoded already is written as it is: one encoding per capture.
    std::optional<QByteArray> encoded;
    if (format == QLatin1String("png")) encoded = processed->cachedPNGData();
    auto work = [image, encoded, format, base = target.base, folders = target.folders,
                 name = target.name] {
        // An empty cache entry counts as none, and the image is encoded.
        const QByteArray data =
            encoded && !encoded->isEmpty() ? *encoded : encodeImage(image, format);
        return writeNewFile(base, folders, name, data);
    };
    QCoro::Task<QString> writing = runInBackground(std::move(work));
    const QString path = co_await std::move(writing);
    co_return path;
}

// The image is encoded completely before writeData starts, so an unsupported format or an encoding
// error leaves an existing file at the path as it was. The format is not checked against the
// path's extension.
QCoro::Task<void> FileOrganizer::writeImage(QImage image, QString path, QString format) {
    auto work = [image, path, format] { writeData(encodeImage(image, format), path); };
    QCoro::Task<void> writing = runInBackground(std::move(work));
    co_await std::move(writing);
}

}  // namespace tavrine
