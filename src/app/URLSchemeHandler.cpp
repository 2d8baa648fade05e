/*
 * Takes one URL through a fixed order of gates: scheme, throttle, strict parsing, then a branch by
 * host that ends in send() or in a refusal. handle() parks the sender's callback in m_answer, and
 * the step that settles the outcome first takes it out, so the callback runs at most once per URL.
 * Follow-up actions of a capture live in an observer inside m_observers, which is removed either
 * by the completion notification carrying its request id or by a timer. Such an observer is made
 * only when the environment reports a running capture and its id right after the capture command
 * was dispatched.
 */
#include "app/URLSchemeHandler.h"

#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/URLSchemeRequest.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// The logger's subsystem is the bundle identifier.
constexpr const char* kBundleIdentifier = "com.tavrine.app";

// Caller text as it may appear in a log line: control characters escaped, cut short.
QString forLog(const QString& text) {
    return Logger::escaped(text, URLSchemeHandler::maxLoggedTextLength);
}

// Only ASCII letters change case: no letter beyond ASCII is taken for one of the grammar's words.
QString lowerAscii(const QString& s) {
    return QString::fromStdString(urlscheme::lowerAscii(s.toStdString()));
}

// Text for the answers, which are UTF-8.
std::string utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

URLSchemeHandler::URLSchemeHandler(Dependencies dependencies)
    : m_env(std::move(dependencies)),
      m_logger(QString::fromLatin1(kBundleIdentifier), QStringLiteral("URLSchemeHandler")) {
    // These three pointers are dereferenced later without a test, so a missing one has to stop
    // construction. The std::function members may stay empty; each is tested before its call,
    // except makeToken, which gets a default below.
    if (!m_env.clock || !m_env.scheduler || !m_env.notifications)
        throw std::invalid_argument(
            "URLSchemeHandler needs a clock, a scheduler and a notification centre");
    if (!m_env.makeToken) m_env.makeToken = &URLSchemeHandler::makeRandomToken;
}

URLSchemeHandler::~URLSchemeHandler() {
    // An observer's destructor unsubscribes it and cancels its timer, whose callbacks hold a plain
    // pointer to this handler. Clearing the map here does that while the other members are still
    // alive.
    m_observers.clear();
}

QString URLSchemeHandler::makeRandomToken() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char*>(words.data()), 16);
    // The two masks keep the random low bits and force the fixed high ones: a byte 6 of 0xa7
    // becomes 0x47, and a byte 8 of 0xf3 becomes 0xb3.
    bytes[6] = char((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = char((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}

// Differences are gathered by XOR and OR, so one unequal byte (0x41 ^ 0x43 = 0x02) leaves diff
// non-zero to the end. The lengths compared are those of the UTF-8 bytes, not of the QStrings. Two
// empty texts count as equal, so tokenMatches turns an empty token away before it calls this.
bool URLSchemeHandler::isValidToken(const QString& given, const QString& expected) {
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token is made on first need and then kept, so every check in this object's lifetime compares
// with the same text. m_launchToken is never reset, which keeps the returned reference valid.
const QString& URLSchemeHandler::launchToken() {
    if (!m_launchToken) m_launchToken = m_env.makeToken();
    return *m_launchToken;
}

// A URL without token= reads as an empty text here and fails before a launch token is even made.
bool URLSchemeHandler::tokenMatches(const QHash<QString, QString>& query) {
    const QString token = query.value(QStringLiteral("token"));
    return !token.isEmpty() && isValidToken(token, launchToken());
}

// The callback is moved out of m_answer before it is called. A further send(), or the end of
// handle(), then finds nothing left to tell, so the answer given here is final and notes must be
// complete by now.
void URLSchemeHandler::send(const AppCommand& command, const std::string& notes) {
    // The sender of the URL hears first: the command may keep the main thread for a while (a
    // capture grabs the screen before it lets go), and the answer is settled by now.
    if (auto answer = std::exchange(m_answer, {}))
        answer(notes.empty() ? instance::Answer::accepted()
                             : instance::Answer::partlyAccepted(notes));
    if (m_env.dispatch) m_env.dispatch(command);
}

// Keeps only the number and drops how it was read: an absent value gives 3 and "99" gives 10.
int URLSchemeHandler::parseSeconds(const std::optional<QString>& value) {
    const std::optional<std::string> text =
        value ? std::optional<std::string>(value->toStdString()) : std::nullopt;
    return urlscheme::readSeconds(text).seconds;
}

QString URLSchemeHandler::presetNameFromQuery(const QString& value) {
    return QString::fromStdString(urlscheme::presetName(value.toStdString()));
}

instance::Answer URLSchemeHandler::answerForUnreadable(const QString& urlText) {
    const std::string text = urlText.toStdString();
    const qsizetype colon = urlText.indexOf(QLatin1Char(':'));
    if (colon <= 0 || urlText.left(colon).compare(QLatin1String("tavrine"), Qt::CaseInsensitive))
        return instance::Answer::refused(urlscheme::reasons::notTavrineURL(text));
    return instance::Answer::refused(urlscheme::reasons::notValidURL(text));
}

instance::Answer URLSchemeHandler::handle(const QString& urlText, Answerer answer) {
    assertMainThread("URLSchemeHandler::handle");
    // Told once: before the command goes out, or else with the outcome.
    m_answer = std::move(answer);
    const instance::Answer outcome = handleRequest(urlText);
    // Paths that went through send() have emptied m_answer already; refusals that sent nothing
    // still have it, and are told here.
    if (auto pending = std::exchange(m_answer, {})) pending(outcome);
    return outcome;
}

instance::Answer URLSchemeHandler::handleRequest(const QString& urlText) {
    // The scheme in any case, as schemes are.
    const qsizetype colon = urlText.indexOf(QLatin1Char(':'));
    // This test stands before the throttle, so a URL of another scheme neither meets the interval
    // nor restarts it.
    if (colon <= 0 || urlText.left(colon).compare(QLatin1String("tavrine"), Qt::CaseInsensitive))
        return answerForUnreadable(urlText);

    // Requests closer together than the throttle are dropped; every request with our scheme that
    // passes it restarts the interval.
    const SteadyTime now = m_env.clock->steadyNow();
    // A dropped request leaves m_lastRequestAt alone: after one taken at 10.0 s, one at 10.3 s is
    // refused and one at 10.6 s passes, since it is measured from 10.0. The first request finds no
    // earlier time and passes.
    if (m_lastRequestAt && secondsBetween(*m_lastRequestAt, now) < throttleSeconds) {
        m_logger.error("URL scheme request throttled (too frequent)");
        return instance::Answer::refused(urlscheme::reasons::throttled());
    }
    m_lastRequestAt = now;

    // Host, path components, query (the last value of a repeated name wins). The characters and
    // escapes are judged by the command's rule first: URL parsing takes some "%" that are no
    // escape.
    const QUrl url(urlText, QUrl::StrictMode);
    // An invalid URL leaves host empty, so it matches none of the hosts below and reaches the
    // refusal after them. It has still restarted the throttle interval by then.
    const bool valid = urlscheme::hasOnlyURLCharacters(utf8(urlText)) && url.isValid();
    const QString host = valid ? lowerAscii(url.host()) : QString();
    QStringList path;
    QHash<QString, QString> query;
    if (valid) {
        // The path is decoded before it is split, so "%2F" separates components just as "/" does.
        // Empty parts vanish: "/window/" gives the single component "window".
        path = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QUrlQuery q(url);
        for (const auto& [name, value] : q.queryItems(QUrl::FullyDecoded))
            query.insert(name, value);
    }

    // Dispatch by host.
    if (host == QLatin1String("capture")) return handleCapture(path, query);
    if (host == QLatin1String("copy")) return handleCopy(path, query);
    // The history and settings hosts ignore path and query and need no token.
    if (host == QLatin1String("history")) {
        send(AppCommand::showHistory);
        return instance::Answer::accepted();
    }
    if (host == QLatin1String("settings")) {
        send(AppCommand::showSettings);
        return instance::Answer::accepted();
    }
    if (!valid) return answerForUnreadable(urlText);
    // A valid URL can have an empty host too, as "tavrine:capture" does without its slashes;
    // unknownRequest has a wording of its own for that.
    return instance::Answer::refused(urlscheme::reasons::unknownRequest(utf8(host)));
}

instance::Answer URLSchemeHandler::handleCapture(const QStringList& path,
                                                 const QHash<QString, QString>& query) {
    const QString mode = path.isEmpty() ? QStringLiteral("area") : lowerAscii(path.first());
    if (!validCaptureModes.contains(mode)) {
        m_logger.error("Unknown capture mode ignored: {}", {pub(forLog(mode))});
        return instance::Answer::refused(urlscheme::reasons::unknownCaptureMode(utf8(mode)));
    }
    std::string notes;
    // Notes collected here reach the sender only if the capture goes ahead; the refusals below
    // return without them.
    const QStringList actions = parsePostCaptureActions(query, notes);
    // This and the next test come before the preset is applied, so a refused capture leaves the
    // active preset as it was.
    if (m_env.isCapturing && m_env.isCapturing()) {
        m_logger.error("capture_url_rejected reason=capture_already_active");
        return instance::Answer::refused(urlscheme::reasons::captureRunning());
    }
    if (const std::optional<instance::Answer> refusal = refusalOfCapture(mode)) {
        // The refusal has to be told before send(), which would otherwise find the callback and
        // report the request as accepted. Only window and repeat can get here, hence the two-way
        // choice of command.
        if (auto answer = std::exchange(m_answer, {})) answer(*refusal);
        // The capture tells why where the user looks, too (a launcher has no terminal): the
        // command still goes out, and is refused there at once as from the menu.
        send(mode == QLatin1String("window") ? AppCommand::captureWindow
                                             : AppCommand::captureRepeat);
        return *refusal;
    }
    if (query.contains(QStringLiteral("preset"))) {
        const QString value = query.value(QStringLiteral("preset"));
        const QString preset = presetNameFromQuery(value);
        // The lookup uses the normalised name, while the note quotes the value as the sender wrote
        // it.
        if (builtInPresetNames.contains(preset)) {
            if (m_env.setActivePreset) m_env.setActivePreset(preset);
        } else {
            urlscheme::addNote(notes, urlscheme::reasons::unknownPreset(utf8(value)));
        }
    }
    const bool sent = dispatchCapture(mode, query, notes);
    // Built after the dispatch because a delayed capture can add notes about seconds and mode; it
    // therefore equals what send() has already told.
    const instance::Answer answer =
        notes.empty() ? instance::Answer::accepted() : instance::Answer::partlyAccepted(notes);
    if (!sent || actions.isEmpty()) return answer;
    // The actions are tied to the request id reported once dispatch has returned. If no capture is
    // running by then, or it has no id, no observer is made and the answer stays the same.
    const bool capturing = m_env.isCapturing && m_env.isCapturing();
    const auto requestID =
        m_env.currentCaptureRequestID ? m_env.currentCaptureRequestID() : std::nullopt;
    if (capturing && requestID) registerPostCaptureObserver(actions, *requestID);
    return answer;
}

std::optional<instance::Answer> URLSchemeHandler::refusalOfCapture(const QString& mode) {
    if (mode == QLatin1String("window") && m_env.isLowProfileCapture &&
        m_env.isLowProfileCapture()) {
        m_logger.error("capture_url_rejected reason=window_capture_in_low_profile_mode");
        return instance::Answer::refused(urlscheme::reasons::windowCaptureInLowProfileMode());
    }
    if (mode == QLatin1String("repeat") && m_env.hasAreaToRepeat && !m_env.hasAreaToRepeat()) {
        m_logger.error("capture_url_rejected reason=no_previous_area");
        return instance::Answer::refused(urlscheme::reasons::noAreaToRepeat());
    }
    return std::nullopt;
}

QStringList URLSchemeHandler::parsePostCaptureActions(const QHash<QString, QString>& query,
                                                      std::string& notes) {
    if (!query.contains(QStringLiteral("then"))) return {};
    // A bad token drops the whole list but not the capture, which goes on with a note.
    if (!tokenMatches(query)) {
        m_logger.error("post_capture_actions_rejected reason=missing_or_invalid_token");
        urlscheme::addNote(notes, urlscheme::reasons::actionsNeedToken());
        return {};
    }
    QStringList actions;
    const QStringList pieces =
        query.value(QStringLiteral("then")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Spaces and tabs around a word are trimmed, and order and repeats are kept. "copy, save,,foo"
    // gives copy and save, plus a note about foo. Words are matched with their case, unlike
    // capture modes, so "Copy" is unknown.
    for (const QString& piece : pieces) {
        qsizetype begin = 0;
        qsizetype end = piece.size();
        while (begin < end &&
               (piece[begin] == QLatin1Char(' ') || piece[begin] == QLatin1Char('\t')))
            ++begin;
        while (end > begin &&
               (piece[end - 1] == QLatin1Char(' ') || piece[end - 1] == QLatin1Char('\t')))
            --end;
        const QString word = piece.mid(begin, end - begin);
        if (validPostCaptureActions.contains(word)) {
            actions << word;
        } else {
            m_logger.error("Unknown post-capture action ignored: {}", {pub(forLog(word))});
            urlscheme::addNote(notes, urlscheme::reasons::unknownAction(utf8(word)));
        }
    }
    return actions;
}

// Sends one command for a known mode and returns false, with nothing sent, for another. A word
// added to validCaptureModes needs a branch here as well.
bool URLSchemeHandler::dispatchCapture(const QString& mode, const QHash<QString, QString>& query,
                                       std::string& notes) {
    if (mode == QLatin1String("area"))
        send(AppCommand::captureArea, notes);
    else if (mode == QLatin1String("fullscreen"))
        send(AppCommand::captureFullscreen, notes);
    else if (mode == QLatin1String("window"))
        send(AppCommand::captureWindow, notes);
    else if (mode == QLatin1String("repeat"))
        send(AppCommand::captureRepeat, notes);
    else if (mode == QLatin1String("delayed")) {
        // Absent and empty are kept apart: without seconds= the countdown is 3 with no remark,
        // while "seconds=" is no number and gives 3 with a note.
        const auto secondsItem =
            query.contains(QStringLiteral("seconds"))
                ? std::optional<QString>(query.value(QStringLiteral("seconds")))
                : std::nullopt;
        const urlscheme::Seconds seconds = urlscheme::readSeconds(
            secondsItem ? std::optional<std::string>(secondsItem->toStdString()) : std::nullopt);
        // secondsItem may be dereferenced in both branches, because readSeconds reports an absent
        // value as missing, which is neither of these readings.
        if (seconds.reading == urlscheme::Seconds::Reading::notANumber)
            urlscheme::addNote(notes, urlscheme::reasons::secondsNotANumber(utf8(*secondsItem)));
        else if (seconds.reading == urlscheme::Seconds::Reading::outOfRange)
            urlscheme::addNote(
                notes, urlscheme::reasons::secondsOutOfRange(utf8(*secondsItem), seconds.seconds));
        const QString delayMode =
            lowerAscii(query.value(QStringLiteral("mode"), QStringLiteral("area")));
        CaptureMode captureMode = CaptureMode::area;
        if (delayMode == QLatin1String("window")) {
            captureMode = CaptureMode::window;
        } else if (delayMode == QLatin1String("fullscreen")) {
            captureMode = CaptureMode::fullscreen;
        } else if (delayMode != QLatin1String("area")) {
            m_logger.error("Unknown delay mode '{}', defaulting to area", {pub(forLog(delayMode))});
            urlscheme::addNote(notes, urlscheme::reasons::unknownDelayMode(utf8(delayMode)));
        }
        // Sent last, since send() tells the sender the notes gathered above. The seconds lie
        // within 1 to 10 whatever the URL said.
        send(AppCommand::captureDelayed(captureMode, seconds.seconds), notes);
    } else {
        return false;
    }
    return true;
}

instance::Answer URLSchemeHandler::handleCopy(const QStringList& path,
                                              const QHash<QString, QString>& query) {
    // The token is judged before the format, so a request lacking both a token and a known format
    // hears about the token.
    if (!tokenMatches(query)) {
        m_logger.error("copy_url_rejected reason=missing_or_invalid_token");
        return instance::Answer::refused(urlscheme::reasons::copyNeedsToken());
    }
    const QString format = path.isEmpty() ? QStringLiteral("markdown") : lowerAscii(path.first());
    if (format == QLatin1String("image"))
        send(AppCommand::copyLastImage);
    else if (format == QLatin1String("markdown"))
        send(AppCommand::copyLastAsMarkdown);
    else if (format == QLatin1String("citation"))
        send(AppCommand::copyLastWithCitation);
    else if (format == QLatin1String("ocr"))
        send(AppCommand::copyLastOCRText);
    else
        return instance::Answer::refused(urlscheme::reasons::unknownCopyFormat(utf8(format)));
    return instance::Answer::accepted();
}

void URLSchemeHandler::registerPostCaptureObserver(const QStringList& actions,
                                                   const QUuid& requestID) {
    auto observer = std::make_unique<PostCaptureActionObserver>(*this, actions, requestID);
    PostCaptureActionObserver* raw = observer.get();
    // The map must own the observer before start(), because its callbacks find it there by id. The
    // raw pointer stays good since the map holds a unique_ptr to it.
    m_observers.emplace(raw->id, std::move(observer));
    raw->start();
}

void URLSchemeHandler::observerCompleted(const QUuid& id) {
    auto it = m_observers.find(id);
    if (it == m_observers.end()) return;  // timed out meanwhile
    // The observer is taken out of the map before run(), whose commands may lead back into this
    // handler and change m_observers. The local pointer keeps it alive until its actions are sent,
    // and a later timeout for the same id finds nothing.
    std::unique_ptr<PostCaptureActionObserver> observer = std::move(it->second);
    m_observers.erase(it);
    observer->run();
}

void URLSchemeHandler::observerTimedOut(const QUuid& id) {
    auto it = m_observers.find(id);
    if (it == m_observers.end()) return;
    std::unique_ptr<PostCaptureActionObserver> observer = std::move(it->second);
    m_observers.erase(it);
    // Unlike completion, a timeout discards the actions without sending them.
    observer->invalidate();
}

URLSchemeHandler::PostCaptureActionObserver::PostCaptureActionObserver(URLSchemeHandler& owner,
                                                                       QStringList actions,
                                                                       QUuid captureRequestID)
    : id(QUuid::createUuid()),
      notificationCenter(*owner.m_env.notifications),
      actions(std::move(actions)),
      captureRequestID(captureRequestID),
      m_owner(owner) {}

URLSchemeHandler::PostCaptureActionObserver::~PostCaptureActionObserver() {
    invalidate();
}

// Both callbacks capture plain values instead of this, since observerCompleted and
// observerTimedOut destroy the observer that the callback belongs to.
void URLSchemeHandler::PostCaptureActionObserver::start() {
    URLSchemeHandler* owner = &m_owner;
    const QUuid myID = id;
    const QUuid request = captureRequestID;
    m_token = notificationCenter.addObserver(NotificationName::captureCompleted,
                                             [owner, myID, request](const QVariantMap& userInfo) {
                                                 // Completions of other captures pass by; the
                                                 // observer goes on waiting for its own request id.
                                                 if (tavrine::captureRequestID(userInfo) != request)
                                                     return;
                                                 owner->observerCompleted(myID);
                                             });
    m_timeoutTask = m_owner.m_env.scheduler->schedule(
        std::chrono::milliseconds(static_cast<long long>(postCaptureTimeoutSeconds * 1000)),
        [owner, myID] { owner->observerTimedOut(myID); });
}

// Runs more than once for a finished observer: from run() or the timeout, and again from the
// destructor. Resetting m_token keeps the subscription from being removed twice.
void URLSchemeHandler::PostCaptureActionObserver::invalidate() {
    if (m_token) {
        notificationCenter.removeObserver(*m_token);
        m_token.reset();
    }
    m_timeoutTask.cancel();
}

void URLSchemeHandler::PostCaptureActionObserver::run() {
    // Unsubscribing first means that nothing the commands below set off can complete or time out
    // this observer again.
    invalidate();
    for (const QString& action : actions) {
        // The words here must cover validPostCaptureActions; one that is allowed there but has no
        // branch here ends in the log line and is skipped.
        if (action == QLatin1String("copy"))
            m_owner.send(AppCommand::copyLastImage);
        else if (action == QLatin1String("copy-markdown"))
            m_owner.send(AppCommand::copyLastAsMarkdown);
        else if (action == QLatin1String("copy-citation"))
            m_owner.send(AppCommand::copyLastWithCitation);
        else if (action == QLatin1String("copy-ocr"))
            m_owner.send(AppCommand::copyLastOCRText);
        else if (action == QLatin1String("save"))
            m_owner.send(AppCommand::saveLastCapture);
        else
            m_owner.m_logger.error("Unexpected post-capture action skipped: {}",
                                   {pub(forLog(action))});
    }
}

}  // namespace tavrine
