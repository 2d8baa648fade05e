/*
 * Downloads the release feed, compares the announced release with the current version, and reports
 * the outcome to a delegate and a user interface. A check begins in startCheck, asked for by the
 * user or by the automatic timer, and leaves through completeWith, failWith or cancelCheck, which
 * go through endCheck before they report its outcome. m_reply holds the running request; endCheck
 * clears it, and callbacks that arrive late see this and return. The start time of each check is
 * stored in the defaults, if there are any, and sets the wait before the next automatic one.
 */
#include "platform/updates/UpdaterController.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <stdexcept>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

QString updateChecksUnavailableExplanation() {
    return QStringLiteral(
        "This build of Tavrine has no release feed, so it cannot check for updates.");
}

namespace {

QString appName() {
    return QStringLiteral("Tavrine");
}

}  // namespace

// Only the clock and the scheduler are required; the delegate, the defaults, the user interface
// and openUrl may be absent and are tested at each use. Whether the feed address is usable is
// settled here once. No timer is armed yet: that takes a call to setAutomaticallyChecksForUpdates.
UpdaterController::UpdaterController(Configuration configuration, Dependencies dependencies,
                                     UpdaterDelegate* delegate, QObject* parent)
    : QObject(parent),
      m_configuration(std::move(configuration)),
      m_deps(std::move(dependencies)),
      m_delegate(delegate) {
    if (!m_deps.clock || !m_deps.scheduler)
        throw std::invalid_argument("UpdaterController needs its clock and scheduler");
    m_feedUsable = ReleaseFeed::isAllowedFeedUrl(m_configuration.feedUrl);
    m_lastCanCheck = canCheckForUpdates();
}

UpdaterController::~UpdaterController() {
    // Nobody is told any more: the delegate may be gone already.
    m_delegate = nullptr;
    m_timeout.cancel();
    m_automaticTimer.cancel();
    // abort() emits finished at once, so the reply is disconnected first, or onFinished would run
    // in an object being destroyed. The reply is deleted directly, while the network manager it
    // came from still exists.
    if (m_reply) {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
}

bool UpdaterController::canCheckForUpdates() const {
    return m_feedUsable && !isChecking();
}

// Call this after m_reply has been set or cleared. The new value is stored before the signal goes
// out, so a slot that starts a check compares against the current state.
void UpdaterController::announceCanCheck() {
    const bool now = canCheckForUpdates();
    if (now == m_lastCanCheck) return;
    m_lastCanCheck = now;
    Q_EMIT canCheckForUpdatesChanged(now);
}

// Switching off only cancels the timer; a check already running goes on to its end.
void UpdaterController::setAutomaticallyChecksForUpdates(bool on) {
    m_automatic = on;
    armAutomaticCheck();
}

// Replaces any earlier timer, so at most one is pending. With an interval of 24 hours and a last
// check 20 hours ago, 4 hours remain; an overdue check leaves 0, and firstAutomaticCheckDelay
// applies as the lower bound. That delay is also the whole wait when no last check is recorded.
void UpdaterController::armAutomaticCheck() {
    m_automaticTimer.cancel();
    if (!m_automatic || !m_feedUsable) return;
    const Milliseconds interval = m_configuration.automaticCheckInterval;
    Milliseconds wait = m_configuration.firstAutomaticCheckDelay;
    if (m_deps.defaults) {
        if (const auto last = m_deps.defaults->date(lastCheckTimeKey)) {
            const qint64 since = last->msecsTo(m_deps.clock->now());
            // A clock set back makes the last check look recent: wait one interval at most.
            const qint64 remaining =
                std::clamp<qint64>(interval.count() - since, 0, interval.count());
            wait = std::max(wait, Milliseconds(remaining));
        }
    }
    QPointer<UpdaterController> self(this);
    m_automaticTimer = m_deps.scheduler->schedule(wait, [self] {
        if (!self || !self->m_automatic) return;
        // A check can be running here although startCheck cancels the timer: a slot on
        // canCheckForUpdatesChanged may start one inside endCheck, which then arms the timer after
        // it.
        if (self->isChecking())
            self->armAutomaticCheck();
        else
            self->checkForUpdatesInBackground();
    });
}

void UpdaterController::checkForUpdates() {
    assertMainThread("UpdaterController::checkForUpdates");
    // The request is refused, but the delegate still gets the full sequence of abort and end of
    // cycle, so code that waits for the end isn't left hanging.
    if (!m_feedUsable) {
        UpdaterError error{updaterErrorDomain,
                           updaterErrorCode::feedUnavailable,
                           QStringLiteral("Update checks are not available in this build."),
                           {}};
        if (m_delegate) m_delegate->didAbort(error);
        if (m_deps.userInterface) m_deps.userInterface->showUpdateError(error.localizedDescription);
        if (m_delegate) m_delegate->didFinishUpdateCycle(UpdateCheckKind::userInitiated, error);
        return;
    }
    if (isChecking()) {
        // The running check becomes the user's: its outcome is shown.
        if (m_kind == UpdateCheckKind::scheduled) {
            // Changing the kind is enough to redirect the outcome, since endCheck, failWith and
            // completeWith read m_kind only when the check ends. A second request during a check
            // of the user's own does nothing.
            m_kind = UpdateCheckKind::userInitiated;
            if (m_deps.userInterface)
                m_deps.userInterface->showCheckingForUpdates(
                    [self = QPointer<UpdaterController>(this)] {
                        if (self) self->cancelCheck();
                    });
        }
        return;
    }
    startCheck(UpdateCheckKind::userInitiated);
}

// Unlike checkForUpdates this stays silent when no check can start: nobody asked, so nobody is
// told.
void UpdaterController::checkForUpdatesInBackground() {
    if (!m_feedUsable || isChecking()) return;
    startCheck(UpdateCheckKind::scheduled);
}

// Callers must make sure that no check is running, as m_reply and m_body are overwritten here.
void UpdaterController::startCheck(UpdateCheckKind kind) {
    m_kind = kind;
    m_body.clear();
    m_automaticTimer.cancel();
    // The time is recorded at the start, so a check that fails or is cancelled counts too, and an
    // unreachable server isn't asked again before the interval has passed.
    if (m_deps.defaults) m_deps.defaults->set(lastCheckTimeKey, m_deps.clock->now());
    if (!m_network) m_network = std::make_unique<QNetworkAccessManager>();

    QNetworkRequest request(m_configuration.feedUrl);
    // Under this policy the request waits at each redirect until redirectAllowed is emitted, which
    // gives the handler below the chance to test every target before it is contacted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    // A cached feed could hide a newer release, so the answer must come from the network.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString(appName() + QLatin1Char('/') + m_configuration.currentVersion));
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = m_network->get(request);
    m_reply = reply;
    // Capturing the reply and comparing it with m_reply keeps a signal of an ended check from
    // acting on a later one.
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& target) {
        if (reply != m_reply) return;
        if (ReleaseFeed::isAllowedFeedUrl(target))
            Q_EMIT reply->redirectAllowed();
        else
            failWith(updaterErrorCode::feedDownloadFailed,
                     QStringLiteral("The update server sent the check to an address that is not "
                                    "allowed."));
    });
    // Gives up on a declared length that is too large before the body is downloaded. A server may
    // leave the length out, so onReadyRead counts the bytes as well.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply != m_reply) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > ReleaseFeed::maxFeedBytes)
            failWith(updaterErrorCode::feedTooLarge,
                     QStringLiteral("The release feed is larger than 1 MB."));
    });
    connect(reply, &QNetworkReply::readyRead, this, &UpdaterController::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdaterController::onFinished);

    QPointer<UpdaterController> self(this);
    // The time limit spans the whole check, redirects and body included, since only endCheck or
    // the destructor cancels it. The seconds in the message are rounded up: 1500 ms gives (1500 +
    // 999) / 1000 = 2.
    m_timeout = m_deps.scheduler->schedule(m_configuration.timeout, [self] {
        if (!self || !self->m_reply) return;
        const qint64 seconds =
            std::max<qint64>(1, (self->m_configuration.timeout.count() + 999) / 1000);
        self->failWith(updaterErrorCode::feedTimedOut,
                       seconds == 1
                           ? QStringLiteral("The update server did not answer within 1 second.")
                           : QStringLiteral("The update server did not answer within %1 seconds.")
                                 .arg(seconds));
    });
    announceCanCheck();
    // The user interface is told last, when m_reply is set: cancelCheck does nothing without it,
    // so a cancel made at once would otherwise be lost.
    if (kind == UpdateCheckKind::userInitiated && m_deps.userInterface)
        m_deps.userInterface->showCheckingForUpdates([self] {
            if (self) self->cancelCheck();
        });
}

void UpdaterController::onReadyRead() {
    // With 1048000 bytes held, room is 1048577 - 1048000 = 577, so m_body never grows past the
    // limit by more than one byte.
    if (!m_reply) return;
    // One byte more than allowed is enough to know the feed is too large.
    const qint64 room = ReleaseFeed::maxFeedBytes + 1 - m_body.size();
    m_body += m_reply->read(std::max<qint64>(room, 0));
    if (m_body.size() > ReleaseFeed::maxFeedBytes)
        failWith(updaterErrorCode::feedTooLarge,
                 QStringLiteral("The release feed is larger than 1 MB."));
}

void UpdaterController::onFinished() {
    if (!m_reply) return;
    QNetworkReply* reply = m_reply;
    // Network failures end here, among them a redirect chain longer than the limit set in
    // startCheck.
    if (reply->error() != QNetworkReply::NoError) {
        failWith(updaterErrorCode::feedDownloadFailed,
                 QStringLiteral("The release feed could not be downloaded: %1.")
                     .arg(reply->errorString()));
        return;
    }
    // A reply without a status reads as 0 and is refused like any other outside 200 to 299.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
        failWith(updaterErrorCode::feedDownloadFailed,
                 QStringLiteral("The update server answered with HTTP status %1.").arg(status));
        return;
    }
    // Collects bytes that are still unread. This may find the feed too large and end the check
    // through failWith, which clears m_reply; without the test after it, the outcome would be
    // reported twice.
    onReadyRead();
    if (!m_reply) return;
    completeWith(m_body);
}

// A cancel isn't an error: the delegate hears only the end of the cycle, without didAbort. The
// kind is copied first, because a slot called from endCheck may start a new check and overwrite
// m_kind.
void UpdaterController::cancelCheck() {
    if (!m_reply) return;
    const UpdateCheckKind kind = m_kind;
    endCheck();
    if (m_delegate) m_delegate->didFinishUpdateCycle(kind, std::nullopt);
}

// The common end of every check; it reports no outcome itself. It empties m_body, so whatever is
// needed from there must be read before.
void UpdaterController::endCheck() {
    m_timeout.cancel();
    if (m_reply) {
        // Clearing m_reply and disconnecting come before abort(), whose finished signal would
        // otherwise lead back into onFinished. deleteLater is needed because this often runs
        // inside one of the reply's own signals.
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_body.clear();
    if (m_kind == UpdateCheckKind::userInitiated && m_deps.userInterface)
        m_deps.userInterface->dismissCheckingForUpdates();
    announceCanCheck();
    armAutomaticCheck();
}

// The check is ended first, so the progress display is gone before the error appears and the
// delegate may start a new check from its callback.
void UpdaterController::failWith(qint64 code, const QString& description) {
    const UpdateCheckKind kind = m_kind;
    endCheck();
    const UpdaterError error{updaterErrorDomain, code, description, {}};
    if (m_delegate) m_delegate->didAbort(error);
    if (kind == UpdateCheckKind::userInitiated && m_deps.userInterface)
        m_deps.userInterface->showUpdateError(description);
    if (m_delegate) m_delegate->didFinishUpdateCycle(kind, error);
}

void UpdaterController::completeWith(const QByteArray& body) {
    const UpdateCheckKind kind = m_kind;
    QString reason;
    // body refers to m_body, which endCheck empties, so parsing has to come before it.
    const std::optional<ReleaseItem> item = ReleaseFeed::parse(body, &reason);
    if (!item) {
        failWith(updaterErrorCode::feedInvalid,
                 QStringLiteral("The release feed could not be read: %1.").arg(reason));
        return;
    }
    endCheck();

    const QString current = m_configuration.currentVersion;
    // A current version that can't be parsed counts as 0, so any release above 0 is newer than it.
    const auto ours =
        ReleaseVersion::parse(current).value_or(*ReleaseVersion::parse(QStringLiteral("0")));
    const auto theirs = *ReleaseVersion::parse(item->displayVersion);
    const int order = theirs.compare(ours);
    // Stays empty when the release can be offered. The cases are ordered: platform and Qt matter
    // only for a newer release, and one that fails on both is reported as a platform mismatch.
    std::optional<UpdateNotFoundReason> noUpdate;
    QString title = QStringLiteral("You're up to date!");
    QString message;
    if (order == 0) {
        noUpdate = UpdateNotFoundReason::onLatestVersion;
        message = QStringLiteral("%1 %2 is currently the newest version available.")
                      .arg(appName(), current);
    } else if (order < 0) {
        noUpdate = UpdateNotFoundReason::onNewerThanLatestVersion;
        message = QStringLiteral("%1 %2 is newer than the newest version available (%3).")
                      .arg(appName(), current, item->displayVersion);
    } else if (!item->platforms.isEmpty() &&
               !item->platforms.contains(ReleaseFeed::currentPlatform())) {
        noUpdate = UpdateNotFoundReason::systemIsTooNew;
        title = QStringLiteral("No update for this platform");
        message = QStringLiteral("%1 %2 is available, but not for this platform (%3).")
                      .arg(appName(), item->displayVersion, ReleaseFeed::currentPlatform());
    } else if (item->minimumQtVersion &&
               ReleaseVersion::parse(QString::fromLatin1(qVersion()))
                       .value_or(theirs)
                       .compare(*ReleaseVersion::parse(*item->minimumQtVersion)) < 0) {
        noUpdate = UpdateNotFoundReason::systemIsTooOld;
        title = QStringLiteral("Update needs a newer Qt");
        message = QStringLiteral("%1 %2 needs Qt %3 or newer; this computer has Qt %4.")
                      .arg(appName(), item->displayVersion, *item->minimumQtVersion,
                           QString::fromLatin1(qVersion()));
    }

    if (noUpdate) {
        // Finding nothing travels as an error with its reason in the map, but it goes to
        // didNotFindUpdate, not didAbort, so the delegate can tell it from a failed check.
        const UpdaterError error{
            updaterErrorDomain, updaterErrorCode::noUpdateFound, message,
            QVariantMap{{updateNotFoundReasonKey, static_cast<int>(*noUpdate)}}};
        if (m_delegate) m_delegate->didNotFindUpdate(error);
        if (kind == UpdateCheckKind::userInitiated && m_deps.userInterface)
            m_deps.userInterface->showUpdateNotFound(title, message);
        if (m_delegate) m_delegate->didFinishUpdateCycle(kind, error);
        return;
    }

    if (m_delegate) m_delegate->didFindValidUpdate(*item);
    // The user always gets an answer to a check of their own. After a scheduled one the delegate
    // decides, and without a delegate nothing is shown.
    bool show = kind == UpdateCheckKind::userInitiated;
    bool gentle = false;
    if (kind == UpdateCheckKind::scheduled && m_delegate) {
        show = m_delegate->shouldHandleShowingScheduledUpdate(*item, false);
        gentle = m_delegate->supportsGentleScheduledUpdateReminders();
    }
    if (show && m_deps.userInterface) {
        const QUrl page = item->releasePage;
        // The callback holds copies of the function and the page and not the controller, so it
        // still works if the user answers after the controller is gone.
        auto open = m_deps.openUrl;
        m_deps.userInterface->showUpdateFound(*item, current, gentle, [open, page] {
            if (open && ReleaseFeed::isAllowedReleasePage(page)) open(page);
        });
    }
    if (m_delegate) m_delegate->didFinishUpdateCycle(kind, std::nullopt);
}

}  // namespace tavrine
