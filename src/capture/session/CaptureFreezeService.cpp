/*
 * Takes the still pictures an area capture is selected on. preCaptureFreeze() times the whole run,
 * captureFrozenScreens() goes through the displays in turn, and captureFrozenSnapshot() takes one
 * display under a time limit and turns its failures into an empty result. A bad display therefore
 * costs only its own entry in the map. Screens can disconnect at each co_await, so they are held
 * through QPointer and checked again afterwards.
 */
#include "capture/session/CaptureFreezeService.h"

#include <QGuiApplication>
#include <QPointer>

#include "capture/pipeline/CaptureMetricsRecorder.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"

namespace tavrine {

CaptureFreezeService::CaptureFreezeService(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

QCoro::Task<FrozenScreenImages> CaptureFreezeService::preCaptureFreeze(
    std::optional<CapturePerformanceRecorder::Session> session, CancelToken token) {
    assertMainThread("CaptureFreezeService::preCaptureFreeze");
    const SteadyTime start = m_deps.clock.steadyNow();
    FrozenScreenImages images = co_await captureFrozenScreens(token);
    const double ms = secondsBetween(start, m_deps.clock.steadyNow()) * 1000.0;
    m_log.debug(QStringLiteral("Freeze pre-capture in {} ms ({} screens)"),
                {ms, static_cast<long long>(images.size())});
    // The time covers the whole loop, failed displays included: one display that uses up a 2.0 s
    // limit puts at least 2000 ms here. The metric is recorded even without a session.
    m_deps.metricsRecorder.record(PerformanceMetricStage::freezeSnapshot, ms);
    if (session)
        m_deps.performanceRecorder.record(CapturePerformanceRecorder::Event::freezeSnapshot,
                                          *session, ms);
    co_return images;
}

QCoro::Task<FrozenScreenImages> CaptureFreezeService::captureFrozenScreens(CancelToken token) {
    FrozenScreenImages result;
    const QList<QScreen*> screens =
        m_deps.screensProvider ? m_deps.screensProvider() : QList<QScreen*>{};
    // QPointer turns null when Qt destroys a screen, whereas the raw pointers from the provider
    // would dangle after the first suspension.
    QList<QPointer<QScreen>> guarded;
    for (QScreen* s : screens) guarded.append(s);
    for (const QPointer<QScreen>& screen : guarded) {
        if (token.isCancelled()) break;
        if (!screen) continue;  // disconnected while an earlier display was taken
        std::optional<QImage> image = co_await captureFrozenSnapshot(screen, token);
        // Checked again because the display may have gone during its own snapshot; a dead pointer
        // must not become a key of the map.
        if (image && screen) result.insert(screen.data(), *image);
    }
    co_return result;
}

QCoro::Task<std::optional<QImage>> CaptureFreezeService::captureFrozenSnapshot(QScreen* screen,
                                                                               CancelToken token) {
    // The screen is read only before the first suspension: its name and description are copied
    // here, and the code after the co_await uses just those copies.
    const QString name = screen ? screen->name() : QString();
    std::optional<CaptureScreen> target =
        screen && m_deps.captureScreenFor ? m_deps.captureScreenFor(screen) : std::nullopt;
    ScreenCaptureManaging* manager = &m_deps.captureManager;
    auto snapshot = [manager, target](CancelToken operationToken) -> QCoro::Task<QImage> {
        co_return co_await manager->captureFrozenDisplaySnapshot(target, operationToken);
    };
    // Cancellation can arrive as three different exceptions, and each is logged at debug level,
    // while timeouts and real failures are logged as errors. The std::exception handler has to
    // stay last, because the first matching handler wins.
    try {
        QImage image =
            co_await withTimeout(m_deps.scheduler, m_deps.snapshotTimeoutSeconds, snapshot, token);
        // A null image counts as a failure, so captureFrozenScreens() never stores one.
        if (image.isNull()) {
            m_log.error(QStringLiteral("Freeze snapshot skipped for {}: {}"),
                        {pub(name), pub(CaptureError::noContent(QStringLiteral("freeze_snapshot"))
                                            .errorDescription())});
            co_return std::nullopt;
        }
        co_return image;
    } catch (const CancellationError&) {
        m_log.debug(QStringLiteral("Freeze snapshot cancelled for {}"), {pub(name)});
    } catch (const CaptureCancellationError&) {
        m_log.debug(QStringLiteral("Freeze snapshot cancelled for {}"), {pub(name)});
    } catch (const TimeoutError&) {
        const QString text = QStringLiteral("Freeze snapshot timed out for ") + name +
                             QStringLiteral(" after ") +
                             CapturePerformanceRecorder::numberText(m_deps.snapshotTimeoutSeconds) +
                             QStringLiteral("s");
        m_log.error(QStringLiteral("{}"), {pub(text)});
    } catch (const CaptureError& error) {
        if (error.kind() == CaptureError::Kind::cancelled) {
            m_log.debug(QStringLiteral("Freeze snapshot cancelled for {}"), {pub(name)});
        } else {
            m_log.error(QStringLiteral("Freeze snapshot skipped for {}: {}"),
                        {pub(name), pub(error.errorDescription())});
        }
    } catch (const std::exception& error) {
        m_log.error(QStringLiteral("Freeze snapshot skipped for {}: {}"),
                    {pub(name), pub(QString::fromUtf8(error.what()))});
    }
    co_return std::nullopt;
}

}  // namespace tavrine
