#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "model/AppCommand.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Scheduler.h"
#include "platform/system/SingleInstancePosix.h"

namespace tavrine {

// Turns one "tavrine:" URL into at most one AppCommand sent through the command router, plus the
// commands of its post-capture actions once the capture it started has completed. At most one
// request per 0.5 s; post-capture actions and the "copy" host need this launch's token, which
// nothing outside this object ever sees. Each URL gets an answer for whoever sent it (the
// `tavrine` command prints it): taken, taken in part, or refused, with the reason in the words of
// app/URLSchemeRequest, which judges URLs the same way without Qt. Main thread only.
class URLSchemeHandler {
public:
    // What the handler reads and writes around it; the composition root wires the state and the
    // router, tests wire fakes. The clock, the scheduler and the notification centre are required.
    struct Dependencies {
        std::function<void(const AppCommand&)> dispatch;
        std::function<bool()> isCapturing;
        std::function<std::optional<QUuid>()> currentCaptureRequestID;
        std::function<void(const QString&)> setActivePreset;
        // What the capture itself refuses at once, judged before the answer: window capture while
        // low-profile capture is on, a repeat with no earlier area. Empty: never refused.
        std::function<bool()> isLowProfileCapture;
        std::function<bool()> hasAreaToRepeat;
        // Makes the launch token; the default draws a random UUID from the system's CSPRNG.
        std::function<QString()> makeToken;
        Clock* clock = nullptr;
        Scheduler* scheduler = nullptr;
        NotificationCenter* notifications = nullptr;
    };

    static inline const QStringList validCaptureModes = {
        QStringLiteral("area"), QStringLiteral("fullscreen"), QStringLiteral("window"),
        QStringLiteral("repeat"), QStringLiteral("delayed")};
    static inline const QStringList validDelayModes = {
        QStringLiteral("area"), QStringLiteral("fullscreen"), QStringLiteral("window")};
    static inline const QStringList validPostCaptureActions = {
        QStringLiteral("copy"), QStringLiteral("copy-markdown"), QStringLiteral("copy-citation"),
        QStringLiteral("copy-ocr"), QStringLiteral("save")};
    static inline const QStringList builtInPresetNames = {
        QStringLiteral("Quick Capture"), QStringLiteral("Lecture Notes"),
        QStringLiteral("Code Snippet"), QStringLiteral("Assignment")};
    static constexpr double throttleSeconds = 0.5;
    static constexpr double postCaptureTimeoutSeconds = 30.0;
    // Caller text cut to this many characters before it reaches a log line.
    static constexpr int maxLoggedTextLength = 64;

    // Throws std::invalid_argument without a clock, a scheduler or a notification centre.
    explicit URLSchemeHandler(Dependencies dependencies);
    ~URLSchemeHandler();
    URLSchemeHandler(const URLSchemeHandler&) = delete;
    URLSchemeHandler& operator=(const URLSchemeHandler&) = delete;

    // Whom the outcome of a URL is told.
    using Answerer = std::function<void(const instance::Answer&)>;
    // The only entry: the URL as text (the scheme is compared exactly as written). Returns the
    // answer for its sender, and tells answer (when given) the same, once: before the URL's
    // command is sent, so that the sender need not wait for the command's work. The log lines
    // stay as they are.
    instance::Answer handle(const QString& urlText, Answerer answer = {});
    // The answer to a text that is no URL of ours at all (another scheme, or not a valid URL).
    static instance::Answer answerForUnreadable(const QString& urlText);

    // Equal-length texts are compared byte by byte without stopping at the first difference.
    static bool isValidToken(const QString& given, const QString& expected);
    // The standard string form of a random UUID, upper case, from the system's CSPRNG.
    static QString makeRandomToken();

    // Pure helpers of the grammar, exposed for tests.
    static int parseSeconds(const std::optional<QString>& value);
    static QString presetNameFromQuery(const QString& value);

    int pendingObserverCount() const { return static_cast<int>(m_observers.size()); }

    // One URL's post-capture actions, waiting for its capture to complete.
    class PostCaptureActionObserver {
    public:
        PostCaptureActionObserver(URLSchemeHandler& owner, QStringList actions,
                                  QUuid captureRequestID);
        ~PostCaptureActionObserver();
        void start();
        void invalidate();
        void run();

        const QUuid id;
        NotificationCenter& notificationCenter;
        const QStringList actions;
        const QUuid captureRequestID;

    private:
        URLSchemeHandler& m_owner;
        std::optional<ObserverToken> m_token;
        TimerHandle m_timeoutTask;
    };

private:
    instance::Answer handleRequest(const QString& urlText);
    // Each adds what it leaves out of the request to notes.
    instance::Answer handleCapture(const QStringList& path, const QHash<QString, QString>& query);
    instance::Answer handleCopy(const QStringList& path, const QHash<QString, QString>& query);
    // The refusal a capture of this mode meets at once, if any.
    std::optional<instance::Answer> refusalOfCapture(const QString& mode);
    QStringList parsePostCaptureActions(const QHash<QString, QString>& query, std::string& notes);
    bool dispatchCapture(const QString& mode, const QHash<QString, QString>& query,
                         std::string& notes);
    void registerPostCaptureObserver(const QStringList& actions, const QUuid& requestID);
    void observerCompleted(const QUuid& id);
    void observerTimedOut(const QUuid& id);
    bool tokenMatches(const QHash<QString, QString>& query);
    const QString& launchToken();
    // Tells the pending answerer (taken in full, or in part with notes), then sends.
    void send(const AppCommand& command, const std::string& notes = {});

    Dependencies m_env;
    Logger m_logger;
    // The sender of the URL being handled, until told.
    Answerer m_answer;
    std::optional<SteadyTime> m_lastRequestAt;
    std::optional<QString> m_launchToken;
    std::map<QUuid, std::unique_ptr<PostCaptureActionObserver>> m_observers;
};

}  // namespace tavrine
