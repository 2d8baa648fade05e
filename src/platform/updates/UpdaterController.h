#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Scheduler.h"
#include "platform/updates/ReleaseFeed.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace tavrine {

class UserDefaults;

// An error of the updater: its domain, code, one sentence, and details keyed by name.
struct UpdaterError {
    QString domain;
    qint64 code = 0;
    QString localizedDescription;
    QVariantMap userInfo;
};

// The updater's own errors.
inline const QString updaterErrorDomain = QStringLiteral("com.tavrine.updater");
// Under userInfo: why no update was found (a number, one of UpdateNotFoundReason).
inline const QString updateNotFoundReasonKey = QStringLiteral("updateNotFoundReason");

namespace updaterErrorCode {
constexpr qint64 feedUnavailable = 2001;  // no valid feed address in this build
constexpr qint64 feedDownloadFailed = 2002;
constexpr qint64 feedInvalid = 2003;
constexpr qint64 feedTooLarge = 2004;
constexpr qint64 feedTimedOut = 2005;
constexpr qint64 checkCancelled = 2006;
constexpr qint64 noUpdateFound = 1001;
}  // namespace updaterErrorCode

// What the menu and the preferences say when this build has no usable release feed, so that no
// check can ever run.
QString updateChecksUnavailableExplanation();

enum class UpdateNotFoundReason {
    unknown = 0,
    onLatestVersion = 1,
    onNewerThanLatestVersion = 2,
    systemIsTooOld = 3,  // the release needs a newer Qt runtime
    systemIsTooNew = 4,  // the release does not list this platform
};

enum class UpdateCheckKind { userInitiated, scheduled };

// Told about every check. Calls arrive on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void didFindValidUpdate(const ReleaseItem& item) = 0;
    virtual void didNotFindUpdate(const UpdaterError& error) = 0;
    virtual void didAbort(const UpdaterError& error) = 0;
    virtual void didFinishUpdateCycle(UpdateCheckKind kind,
                                      const std::optional<UpdaterError>& error) = 0;
    // Whether a scheduled check that finds an update may show it gently (without taking focus).
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    // Whether the updater's own windows show an update found by a scheduled check.
    virtual bool shouldHandleShowingScheduledUpdate(const ReleaseItem& item,
                                                    bool immediateFocus) const = 0;
};

// The updater's windows.
class UpdaterUserInterface {
public:
    virtual ~UpdaterUserInterface() = default;
    // A user-initiated check is running; cancel ends it.
    virtual void showCheckingForUpdates(std::function<void()> cancel) = 0;
    virtual void dismissCheckingForUpdates() = 0;
    // A newer release: openPage opens its release page. gentle: shown without taking focus.
    virtual void showUpdateFound(const ReleaseItem& item, const QString& currentVersion,
                                 bool gentle, std::function<void()> openPage) = 0;
    // The check found nothing newer; message says why.
    virtual void showUpdateNotFound(const QString& title, const QString& message) = 0;
    virtual void showUpdateError(const QString& message) = 0;
};

// The software updater: reads the release feed, compares its version with ours and offers the
// release page of a newer one. It never downloads or runs anything. Checks are user-initiated
// (with windows for every outcome) or scheduled, at most once a day while automatic checks are
// on (with a window only for a found update). A feed that is malformed, larger than 1 MB or
// unanswered after the time-out ends the check with an error. Main thread.
class UpdaterController : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        QUrl feedUrl;            // invalid or not allowed: checks are unavailable
        QString currentVersion;  // this build's version
        Milliseconds timeout{15'000};
        Milliseconds automaticCheckInterval{24LL * 3600 * 1000};
        // How long after start, or after automatic checks are turned on, the first one waits.
        Milliseconds firstAutomaticCheckDelay{60'000};
    };
    struct Dependencies {
        UserDefaults* defaults = nullptr;  // keeps the time of the last check
        Clock* clock = nullptr;            // required, as is the scheduler: a missing one is
        Scheduler* scheduler = nullptr;    // refused with std::invalid_argument
        UpdaterUserInterface* userInterface = nullptr;
        std::function<void(const QUrl&)> openUrl;
    };

    // The defaults key of the last check's time (a date).
    static inline const QString lastCheckTimeKey = QStringLiteral("updaterLastCheckTime");

    UpdaterController(Configuration configuration, Dependencies dependencies,
                      UpdaterDelegate* delegate, QObject* parent = nullptr);
    ~UpdaterController() override;

    // A check can start now: the feed address is usable and no check is running.
    bool canCheckForUpdates() const;
    bool automaticallyChecksForUpdates() const { return m_automatic; }
    void setAutomaticallyChecksForUpdates(bool on);

    // The user's check, with windows for its progress and outcome.
    void checkForUpdates();
    // A check without windows unless it finds an update.
    void checkForUpdatesInBackground();

    bool isChecking() const { return m_reply != nullptr; }
    const Configuration& configuration() const { return m_configuration; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void startCheck(UpdateCheckKind kind);
    void onReadyRead();
    void onFinished();
    void cancelCheck();
    // Ends the running check with the body, or with an error.
    void completeWith(const QByteArray& body);
    void failWith(qint64 code, const QString& description);
    void endCheck();
    void armAutomaticCheck();
    void announceCanCheck();

    Configuration m_configuration;
    Dependencies m_deps;
    UpdaterDelegate* m_delegate;
    bool m_feedUsable = false;
    bool m_automatic = false;
    UpdateCheckKind m_kind = UpdateCheckKind::userInitiated;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QNetworkReply* m_reply = nullptr;  // the running check's request
    QByteArray m_body;
    TimerHandle m_timeout;
    TimerHandle m_automaticTimer;
    bool m_lastCanCheck = false;
};

}  // namespace tavrine
