#pragma once

#include <QString>
#include <QStringList>

namespace tavrine {

class UserDefaults;

// The files that hold an annotation written by Tavrine, kept across restarts in the user
// defaults, so that a later annotation of the same capture goes beside such a file instead of
// over it whenever it is made. A file is known by the SHA-256 of its absolute path (no name of a
// file or window is written in the clear); the newest kMaxFiles are kept. Main thread.
class AnnotatedFilesRecord {
public:
    static inline const QString defaultsKey = QStringLiteral("annotatedFiles");
    static constexpr int kMaxFiles = 512;

    explicit AnnotatedFilesRecord(UserDefaults& defaults);

    bool holdsAnnotation(const QString& path) const;
    // The file at path now holds an annotation; written to the defaults at once.
    void annotationWritten(const QString& path);

    // How a path is known in the record.
    static QString key(const QString& path);

private:
    QStringList keys() const;

    UserDefaults& m_defaults;
};

}  // namespace tavrine
