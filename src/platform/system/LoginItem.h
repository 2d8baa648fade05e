#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tavrine {

// Why the login item could not be changed: a domain, a code and a sentence for the user. The codes
// follow the login-item error codes the preferences know: 4 the system refused the change (the
// autostart folder or entry may not be written), 10 the entry cannot be formed (the application's
// path cannot be written into an Exec line), 2 anything else.
struct LoginItemError {
    static inline const QString domain = QStringLiteral("tavrine.LoginItem");
    static constexpr int codeFailed = 2;
    static constexpr int codeNotPermitted = 4;
    static constexpr int codeInvalidEntry = 10;

    QString errorDomain = domain;
    int code = codeFailed;
    QString description;
};

// The app's own login item, as the preferences switch it. Main thread.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Starts the app at login from now on; nothing on success.
    virtual std::optional<LoginItemError> registerLoginItem() = 0;
    // Stops starting the app at login; a missing item is no error.
    virtual std::optional<LoginItemError> unregisterLoginItem() = 0;
};

// The app's own login item: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tavrine.desktop,
// that starts an installed copy through its launcher ("tavrine" in the bundle), as every other
// start does, so a copy already running takes the start over. Enabled means the entry would start
// this copy at login: the file exists, is not marked Hidden=true nor
// X-GNOME-Autostart-enabled=false, and its Exec names this copy's launcher. "Requires approval"
// does not occur here.
class LoginItem final : public LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };
    enum class Repair { notNeeded, rewritten, failed };

    // The entry at autostartFile, starting the copy whose bundle folder is bundle.
    LoginItem(QString autostartFile, QString bundle);

    static QString defaultAutostartFile();
    // The program the entry starts: the bundle's launcher.
    QString launcher() const;

    Status status() const;
    // At launch: an entry of ours that is on but starts a copy no longer there, or starts the
    // application of this copy without its launcher (as older entries did), is written anew for
    // this copy. Any other entry is left as it is. A failed rewrite is logged with its reason.
    Repair repairEntry(QString* error = nullptr);
    // Writes the entry (atomically, 0600; a link planted at its place is replaced, never
    // followed). False with a reason when the launcher's path cannot be written into an Exec
    // line or the file cannot be written.
    bool registerItem(QString* error = nullptr);
    // Removes the entry; a missing entry is no error.
    bool unregisterItem(QString* error = nullptr);

    std::optional<LoginItemError> registerLoginItem() override;
    std::optional<LoginItemError> unregisterLoginItem() override;

    // The entry's text for a program; nullopt when the path holds control characters.
    static std::optional<QString> desktopEntry(const QString& program);
    // One Exec argument quoted by the Desktop Entry rules (quoting, then the escapes of string
    // values), ready to be written into the file; nullopt for control characters.
    static std::optional<QString> quoteExecArgument(const QString& argument);
    // An Exec value as written in the file, read back into its arguments: the escapes of string
    // values, then the quoting rules, then "%%". nullopt when the quoting is broken.
    static std::optional<QStringList> execArguments(const QString& value);

    const QString& file() const { return m_file; }

private:
    // What the main group of the entry says; nullopt when there is no entry.
    struct Entry {
        bool hidden = false;
        bool autostartDisabled = false;
        QString program;  // the first argument of Exec, empty when there is none
    };
    std::optional<Entry> readEntry() const;
    bool startsThisCopy(const QString& program) const;

    QString m_file;
    QString m_bundle;
};

}  // namespace tavrine
