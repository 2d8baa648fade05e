#pragma once

#include <QString>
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
// that starts the running executable. Enabled means the file exists and is not marked
// Hidden=true; "requires approval" does not occur here.
class LoginItem final : public LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    explicit LoginItem(QString autostartFile = defaultAutostartFile(), QString executable = {});

    static QString defaultAutostartFile();

    Status status() const;
    // Writes the entry (atomically, 0600; a link planted at its place is replaced, never
    // followed). False with a reason when the executable path cannot be written into an Exec
    // line or the file cannot be written.
    bool registerItem(QString* error = nullptr);
    // Removes the entry; a missing entry is no error.
    bool unregisterItem(QString* error = nullptr);

    std::optional<LoginItemError> registerLoginItem() override;
    std::optional<LoginItemError> unregisterLoginItem() override;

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
