#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "model/CaptureContext.h"

namespace tavrine {

class ProcessedScreenshot;

// A file-system operation failed. The description names the step, the folder it worked in when
// that is known, and the system's reason.
class FileSystemError : public std::exception {
public:
    FileSystemError(int code, QString description, QString folder = {}, QString reason = {})
        : m_code(code),
          m_description(std::move(description)),
          m_folder(std::move(folder)),
          m_reason(std::move(reason)),
          m_what(m_description.toUtf8()) {}
    // The errno value, or 0 when none applies.
    int code() const { return m_code; }
    const QString& localizedDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }
    // The folder the failed step worked in, absolute; empty when none applies.
    const QString& folder() const { return m_folder; }
    // The system's reason alone ("No space left on device"); the description when there is none.
    QString reason() const;

    // The description without the folder ("Could not <action>: <reason>"), for logs, which name
    // no place of the user's.
    QString descriptionWithoutFolder() const;

    // "Could not <action>: <strerror(code)>", or "Could not <action> in <folder>: ..." with a
    // folder.
    static FileSystemError fromErrno(int code, const QString& action, const QString& folder = {});
    // "Could not <action> <folder>: <reason>" ("Could not create the folder /a/b: ...").
    static FileSystemError aboutFolder(int code, const QString& action, const QString& folder,
                                       const QString& reason);
    // The failure of a step done in `folder`: "Could not <action> in <folder>: ...". An error that
    // names its folder already is returned as it is.
    FileSystemError inFolder(const QString& folder) const;

private:
    int m_code;
    QString m_description;
    QString m_folder;
    QString m_reason;
    QString m_action;
    QByteArray m_what;
};

// Decides where a capture is written and under which name, encodes it in the chosen format and
// writes it with restrictive permissions. Stateless.
//
// Layout: <save directory>[/<subfolder>]/<yyyy-MM-dd>/Tavrine_<HH-mm-ss-SSS>_<App>.<extension>,
// with the capture's time in the local time zone. Folders made here are 0700, files 0600 from the
// moment they exist.
class FileOrganizer {
public:
    FileOrganizer() = delete;

    class FileOrganizerError : public std::exception {
    public:
        enum class Case { unsupportedImageFormat, pathTraversal };

        static FileOrganizerError unsupportedImageFormat(QString word) {
            return FileOrganizerError(Case::unsupportedImageFormat, std::move(word));
        }
        static FileOrganizerError pathTraversal() {
            return FileOrganizerError(Case::pathTraversal, QString());
        }

        Case errorCase() const { return m_case; }
        const QString& formatWord() const { return m_word; }
        // "Unsupported image format: <word>" or "Save path resolved outside the base directory".
        QString localizedDescription() const;
        const char* what() const noexcept override { return m_what.constData(); }
        bool operator==(const FileOrganizerError& o) const {
            return m_case == o.m_case && m_word == o.m_word;
        }

    private:
        FileOrganizerError(Case c, QString word);
        Case m_case;
        QString m_word;
        QByteArray m_what;
    };

    static constexpr int kMaxComponentLength = 50;
    static constexpr int kLastNumberedSuffix = 10000;

    // Writes a new file for the capture and returns its path. Never replaces an existing file: the
    // final name is taken with an exclusive create, moving on to the next collision number while
    // the name is taken. Folders and the file are made by walking down from the save directory
    // without following symbolic links, so a link planted after the path check cannot redirect
    // the write. In PNG, the screenshot's cached PNG bytes (those the clipboard got) are written
    // when there are any, else the image is encoded. Throws FileOrganizerError,
    // ImageProcessingError or FileSystemError; nothing is left behind on failure (an encoding
    // failure creates no folder). fileName: the name to take first (one plannedPath gave), in
    // place of the generated one.
    static QCoro::Task<QString> saveScreenshot(std::shared_ptr<ProcessedScreenshot> processed,
                                               QString saveDirectory,
                                               std::optional<QString> subfolder, QString format,
                                               std::optional<QString> fileName = std::nullopt);
    // Where saveScreenshot with these arguments would write now: the first name of the collision
    // sequence that no file takes and `taken` (when given) does not claim. Throws what
    // saveScreenshot throws before it writes (pathTraversal); touches nothing.
    static QString plannedPath(const ProcessedScreenshot& processed, const QString& saveDirectory,
                               const std::optional<QString>& subfolder, const QString& format,
                               const std::function<bool(const QString&)>& taken = {});

    // Encodes the image and writes it to exactly that path, replacing what is there. No
    // confinement, no folders, no numbering: the caller chose the location (our own recorded file,
    // or the user's choice in a save dialog).
    static QCoro::Task<void> writeImage(QImage image, QString path, QString format);

    // The file name with its extension: the cleaned hint when it does not clean to "Unknown",
    // else "Tavrine_" + capture time + "_" + cleaned application name (or "Unknown"). The cleaned
    // part is cut, between user-perceived characters, so that the name with any collision suffix
    // stays within the 255 bytes of a file name.
    static QString fileName(const CaptureContext& context, const QString& format,
                            const std::optional<QString>& hint);
    // Keeps "-" and the letters, marks and digits of every script; "Unknown" when nothing is
    // left; at most 50 user-perceived characters.
    static QString sanitizeFileNameComponent(const QString& text);
    // A path in the folder that nothing occupies now (nor `taken` claims, when given): the name
    // itself, else "<stem>-2" ... up to "<stem>-10000", else "<stem>-<8 hex digits>" untested.
    // Only a hint: saving takes its name with an exclusive create.
    static QString uniqueFileURL(const QString& folder, const QString& fileName,
                                 const std::function<bool(const QString&)>& taken = {});
    // The n-th name of the collision sequence: 1 is the name itself, 2...10000 "<stem>-n.<ext>",
    // beyond that "<stem>-<first 8 hex digits of a new UUID>.<ext>".
    static QString collisionName(const QString& fileName, int n);
    // Throws pathTraversal when the path, with symbolic links resolved, is not the base directory
    // or inside it.
    static void validatePath(const QString& path, const QString& baseDirectory);
    // The format word of a file's extension: "jpeg", "tiff", "heic", else "png".
    static QString imageFormat(const QString& path);
    // "jpeg", "tiff", "heic" for those words, "png" for any other.
    static QString fileExtension(const QString& format);
    // PNG, JPEG (0.9), TIFF or HEIC (0.85) bytes; unsupportedImageFormat for any other word.
    static QByteArray encodeImage(const QImage& image, const QString& format);
    // A folder and its missing parents, made 0700; an existing folder is accepted as it is.
    static void ensureDirectory(const QString& path);
    static void createDirectory(const QString& path) { ensureDirectory(path); }
    // Atomic write: a 0600 temporary file in the same folder, synced, renamed over the path.
    static void writeData(const QByteArray& data, const QString& path);

    // The file-system half of saveScreenshot: creates baseDirectory (0700, with parents) when it
    // is missing, walks and creates relativeFolders below it without following links, and
    // writes data under the first free name of the collision sequence of fileName. Returns the
    // path. Blocking.
    static QString writeNewFile(const QString& baseDirectory, const QStringList& relativeFolders,
                                const QString& fileName, const QByteArray& data);

    // The path with every symbolic link resolved and "." and ".." removed; parts that do not
    // exist are kept as written.
    static QString resolvedPath(const QString& path);
};

using FileOrganizerError = FileOrganizer::FileOrganizerError;

}  // namespace tavrine
