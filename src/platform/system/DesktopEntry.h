#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace tavrine {

// How the desktop knows the installed copy: its entry in the application menu,
// $XDG_DATA_HOME/applications/tavrine.desktop (name, the bundle's icon, Exec of the bundle's
// launcher with %u, MimeType=x-scheme-handler/tavrine;), and that entry as the default handler of
// tavrine: links in the user's $XDG_CONFIG_HOME/mimeapps.list, where xdg-mime, xdg-open and the
// desktops look. Only our own key of the list is ever changed; every other line stays as it was.
class DesktopEntry {
public:
    // The entry's desktop file id, the links' MIME type and the icon inside a bundle.
    static inline const QString desktopId = QStringLiteral("tavrine.desktop");
    static inline const QString schemeType = QStringLiteral("x-scheme-handler/tavrine");
    static inline const QString iconFileName = QStringLiteral("tavrine.svg");

    // The entry at entryFile and the list at mimeAppsFile, for the copy whose bundle folder is
    // bundle.
    DesktopEntry(QString entryFile, QString mimeAppsFile, QString bundle);
    // The same at the user's own places: $XDG_DATA_HOME/applications/tavrine.desktop and
    // $XDG_CONFIG_HOME/mimeapps.list.
    explicit DesktopEntry(QString bundle);

    static QString defaultEntryFile();
    static QString defaultMimeAppsFile();

    // The program the entry starts: the bundle's launcher.
    QString launcher() const;
    // The entry's text for this copy; nullopt when its path holds control characters.
    std::optional<QByteArray> text() const;

    // The install: writes the entry for this copy (atomically; a link planted at its place is
    // replaced, never followed) and makes it the first handler of tavrine: links. False with a
    // reason when either cannot be written.
    bool install(QString* error = nullptr);

    // At launch of an installed copy: the entry is written when there is none, or when the
    // program it starts is gone (the copy was moved or renamed); an entry that starts another
    // copy that is there, or this one, is left as it is. The copy becomes the handler of
    // tavrine: links when the user's list names none. A failure is logged with its reason.
    enum class Refresh { notNeeded, written, failed };
    Refresh refresh(QString* error = nullptr);

    // The list's text with id first among the default handlers of type (the ones named before
    // follow it), everything else as it was: the [Default Applications] group and the line are
    // added when missing.
    static QByteArray withDefaultHandler(const QByteArray& list, const QString& type,
                                         const QString& id);
    // The default handlers the list names for type, in order; empty when none.
    static QStringList defaultHandlers(const QByteArray& list, const QString& type);

    const QString& entryFile() const { return m_entryFile; }
    const QString& mimeAppsFile() const { return m_mimeAppsFile; }

private:
    bool writeEntry(QString* error) const;
    // Makes this entry the first default handler (always, or only when none is named).
    bool claimScheme(bool onlyWhenUnclaimed, QString* error) const;

    QString m_entryFile;
    QString m_mimeAppsFile;
    QString m_bundle;
};

}  // namespace tavrine
