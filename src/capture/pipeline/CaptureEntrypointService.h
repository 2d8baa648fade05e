#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QScreen>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "capture/pipeline/CapturePerformanceRecorder.h"
#include "capture/pipeline/DetectedContext.h"
#include "capture/session/CaptureSessionCoordinating.h"
#include "model/CaptureMode.h"
#include "platform/concurrency/CancelToken.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Scheduler.h"
#include "platform/screen/ScreenCaptureTypes.h"

namespace tavrine {

class AppSettings;
class AppState;
class CaptureExecutionService;
class CaptureMetricsRecorder;
class ScreenCaptureManaging;

// Where every capture command begins: area, window, fullscreen, repeat of the last area and the
// delayed capture with its countdown. Each command checks that no other capture runs, opens the
// capture request in AppState (the one-capture lock: isCapturing and currentCaptureRequestID),
// starts the request's timeline, puts the selection on screen through a session and hands the
// chosen capture to the execution service, which ends the request. Roads that stop before an
// image is taken end the request here. Main thread only; every handler and task holds the
// service weakly.
class CaptureEntrypointService final
    : public std::enable_shared_from_this<CaptureEntrypointService> {
public:
    using Session = CapturePerformanceRecorder::Session;
    using PermissionFailureHandler = std::function<QCoro::Task<void>(CaptureMode mode)>;
    // Frozen snapshots of every display, taken before the overlays are mapped (X11 cannot leave
    // our own windows out of a grab).
    using PreCaptureFreezeFunction =
        std::function<QCoro::Task<FrozenScreenImages>(std::optional<Session> session)>;
    // Sleeps; returns at once (without an error) when the token is cancelled.
    using DelaySleeper = std::function<QCoro::Task<void>(quint64 nanoseconds, CancelToken token)>;
    // The capture engine's description of a screen.
    using CaptureScreenFunction = std::function<std::optional<CaptureScreen>(QScreen* screen)>;

    // Where the keyboard is, and how it goes back once a capture is done with it. Either may be
    // empty: the keyboard is then left where the window manager puts it.
    struct KeyboardHandBack {
        // The window that has the keyboard now (0: none).
        std::function<quint32()> keyboardWindow;
        // Gives the keyboard to the window, but only while one of our windows (an overlay, the
        // countdown badge) holds it or nobody does: a window of another application the user has
        // moved to keeps it.
        std::function<void(quint32 window)> returnKeyboard;
    };

    struct Dependencies {
        AppState& appState;
        CapturePerformanceRecorder& capturePerformanceRecorder;
        std::shared_ptr<CaptureSessionState> sessionState;
        // Kept for the permission road; no command calls it.
        PermissionFailureHandler handlePermissionFailure;
        WindowPickerFunction selectWindowCapture;
        AreaCaptureSessionFactory makeAreaCaptureSession;
        FullscreenCaptureSessionFactory makeFullscreenCaptureSession;
        WindowCaptureSessionFactory makeWindowCaptureSession;
        std::shared_ptr<CaptureExecutionService> executionService;
        ScreenCaptureManaging& captureManager;
        PreCaptureFreezeFunction preCaptureFreeze;
        ContentPrewarmFunction prewarmWindowContent;
        CaptureMetricsRecorder& metricsRecorder;
        std::function<int()> screenCountProvider;
        std::function<QList<QScreen*>()> screensProvider;
        std::function<QScreen*()> mainScreenProvider;
        DelaySleeper delaySleeper;
        AppSettings& settings;
        std::shared_ptr<CountdownPresenting> countdownOverlay;
        CaptureScreenFunction captureScreenFor;
        Clock& clock;
        Scheduler& scheduler;
        KeyboardHandBack keyboard = {};
    };

    explicit CaptureEntrypointService(Dependencies dependencies);

    // The commands. Refusals and failures are reported in the status line and the log.
    void captureArea();
    void captureWindow();
    void captureFullscreen();
    void captureRepeat();
    void captureDelayed(int seconds, CaptureMode mode);
    void cancelDelayedCapture();

    // The request guard: false while a capture runs; otherwise opens the request, keeping a
    // request id that is already set.
    bool beginCaptureRequest();

    // The capture step of an area selected over a frozen snapshot: the rectangle cut out of the
    // snapshot, or a live capture of it when the cut is empty.
    QCoro::Task<QImage> cropFrozenImage(QRectF rect, QScreen* screen, QImage image);
    // The capture step of one whole screen (none: the engine's main screen).
    QCoro::Task<QImage> captureFullscreenImage(QScreen* screen);

    // The pixel rectangle of a selection in a frozen snapshot: the selection (points, origin at
    // the screen's lower-left corner) scaled by image width / screen width, flipped to top-left
    // rows, rounded outward and cut to the image. Nothing when the cut is empty.
    static std::optional<QRect> frozenCropRect(const QRectF& rect, const QSizeF& screenSize,
                                               const QSize& imageSize);
    // The cut of a frozen snapshot. A cut of most of the snapshot shares its pixels (and keeps
    // it alive) instead of copying them, since the snapshot has no other use once selected from;
    // a smaller one is copied, so that it does not hold the whole snapshot. cut lies inside the
    // image.
    static QImage cutOfFrozenImage(const QImage& image, const QRect& cut);
    // 1...10.
    static int clampedCountdownSeconds(int seconds);
    // "Capturing in <n>s...".
    static QString countdownStatusText(int seconds);

    // "com.tavrine.app" / "CaptureEntry".
    static const Logger& logger();

    const Dependencies& dependencies() const { return m_deps; }

private:
    CaptureSessionState& state() const { return *m_deps.sessionState; }
    // Starts fn(token) as a main-thread task that begins on the next turn of the event loop.
    TaskHandle startMainTask(std::function<QCoro::Task<void>(CancelToken)> fn);
    void endRequest(const std::optional<Session>& session);
    // Notes the window that has the keyboard now, just before a selection of ours may take it.
    void noteKeyboardWindow();
    // Gives the keyboard back to the window noted, once: see KeyboardHandBack.
    void returnKeyboard();
    // A request ended without a run: the keyboard goes back, and the next request reads anew.
    void forgetRequestContext();
    QCoro::Task<QImage> captureAreaLive(QRectF rect, QScreen* screen);
    // Runs the capture of `target` (what it is credited to when one of our windows is in front,
    // or a picked window).
    QCoro::Task<void> runCapture(CaptureMode mode, std::optional<Session> session,
                                 std::function<QCoro::Task<QImage>()> step,
                                 CaptureTarget target = {});
    // Where an area selected on `screen` (its rectangle with the origin at the screen's lower
    // left) lies in Qt's global coordinates; the rectangle itself without a screen.
    static QRectF globalArea(const QRectF& rect, const QScreen* screen);
    // The display a full-screen capture of `screen` takes (the main one for none).
    QRectF displayArea(QScreen* screen) const;
    // The capture step, then the keyboard back, whether or not the step succeeded.
    static QCoro::Task<QImage> grabThenReturnKeyboard(
        std::weak_ptr<CaptureEntrypointService> weakSelf,
        std::function<QCoro::Task<QImage>()> step);

    std::shared_ptr<AreaCaptureSessionHandling> makeAreaSession(quint64 sessionID, Session session,
                                                                SteadyTime start);
    bool presentAreaSession(const std::shared_ptr<AreaCaptureSessionHandling>& areaSession,
                            const Session& session, SteadyTime start);
    static QCoro::Task<void> freezeThenPresent(
        std::weak_ptr<CaptureEntrypointService> weakSelf,
        std::weak_ptr<AreaCaptureSessionHandling> weakSession, quint64 sessionID, Session session,
        SteadyTime start);
    static QCoro::Task<void> handleAreaSelection(
        std::weak_ptr<CaptureEntrypointService> weakSelf,
        std::shared_ptr<std::weak_ptr<AreaCaptureSessionHandling>> owner, quint64 sessionID,
        Session session, QRectF rect, QScreen* screen, std::optional<QImage> frozen);
    void handleAreaCancel(quint64 sessionID, const Session& session);
    void recordFirstMouseDown(SteadyTime start);

    static QCoro::Task<void> handleFullscreenSelection(
        std::weak_ptr<CaptureEntrypointService> weakSelf,
        std::shared_ptr<std::weak_ptr<FullscreenCaptureSessionHandling>> owner, Session session,
        QScreen* screen);
    void handleFullscreenCancel(const Session& session);

    static QCoro::Task<void> runWindowCapture(std::weak_ptr<CaptureEntrypointService> weakSelf,
                                              Session session);

    static QCoro::Task<void> runCountdown(std::weak_ptr<CaptureEntrypointService> weakSelf,
                                          std::optional<QUuid> requestID, int seconds,
                                          CaptureMode mode, CancelToken token);
    void resetCountdownState(const std::optional<QUuid>& requestID);

    Dependencies m_deps;
    // Where the keyboard goes back to once the request's selection or capture is done with it;
    // nothing while no selection of ours can have taken it (during a countdown).
    std::optional<quint32> m_keyboardWindow;
};

}  // namespace tavrine
