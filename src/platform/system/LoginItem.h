#pragma once

#include <QString>
#include <optional>

namespace tavrine {

// The app's own login item: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tavrine.desktop,
// that starts the running executable. Enabled means the file exists and is not marked
// Hidden=true; "requires approval" does not occur here.
class LoginItem {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    explicit LoginItem(QString autostartFile = defaultAutostartFile(), QString executable = {});

    static QString defaultAutostartFile();

    Status status() const;
    // Writes the entry (atomically, 0600). False with a reason when the executable path cannot be
    // written into an Exec line or the file cannot be written.
    bool registerItem(QString* error = nullptr);
    // Removes the entry; a missing entry is no error.
    bool unregisterItem(QString* error = nullptr);

    // The entry's text for an executable; nullopt when the path holds control characters.
    static std::optional<QString> desktopEntry(const QString& executable);
    // One Exec argument quoted by the Desktop Entry rules (quoting, then the escapes of string
    // values), ready to be written into the file; nullopt for control characters.
    static std::optional<QString> quoteExecArgument(const QString& argument);

    const QString& file() const { return m_file; }

private:
    QString m_file;
    QString m_executable;
};

}  // namespace tavrine
