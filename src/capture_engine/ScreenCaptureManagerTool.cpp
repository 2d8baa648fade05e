// The command-line screenshot back end of ScreenCaptureManager: one run of the tool into a
// private temporary file, read back and removed.
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QUuid>
#include <cerrno>
#include <cstring>

#include "capture_engine/ScreenCaptureManager.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/FilePrimitives.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessRunner.h"

namespace tavrine {

namespace {

// The temporary image of one run; removed when the run ends, whatever the outcome. It is made
// only after the tool has been reaped, so that nothing writes to the path after the removal.
class TemporaryCaptureFile {
public:
    // Takes charge of a file that already exists. Constructing it only after the exclusive
    // creation has succeeded means that a failed creation never removes a file belonging to
    // someone else.
    explicit TemporaryCaptureFile(QString path) : m_path(std::move(path)) {}
    ~TemporaryCaptureFile() { QFile::remove(m_path); }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

}  // namespace

// Converts to root pixels and writes them as width, height, then offset: 300 x 200 pixels at (10,
// 20) become "300x200+10+20".
QStringList ScreenCaptureManager::screenshotToolRectangleArguments(
    const QRectF& displayRect) const {
    const QRect pixels = m_c.service->rootPixelRect(displayRect);
    // An empty rectangle is refused before any process is started; the error shows the rectangle
    // in points, as the caller gave it.
    if (pixels.isEmpty()) throw CaptureError::invalidRegion(debugDescription(displayRect));
    return {QStringLiteral("-g"), QStringLiteral("%1x%2+%3+%4")
                                      .arg(pixels.width())
                                      .arg(pixels.height())
                                      .arg(pixels.x())
                                      .arg(pixels.y())};
}

// Uses the same areaDisplayRect as the service back end, so both capture the same rectangle for
// the same area.
QCoro::Task<QImage> ScreenCaptureManager::cliCaptureArea(std::optional<CaptureScreen> screen,
                                                         QRectF rect, CancelToken token) {
    const QStringList arguments = screenshotToolRectangleArguments(areaDisplayRect(rect, screen));
    QCoro::Task<QImage> capture = captureWithScreencapture(arguments, token);
    co_return co_await std::move(capture);
}

QCoro::Task<QImage> ScreenCaptureManager::cliCaptureFullscreen(std::optional<CaptureScreen> screen,
                                                               CancelToken token) {
    const auto [used, id] = screenDisplayID(screen);
    Q_UNUSED(used);
    // The bounds are rounded to whole points first, as screenshotToolRectangleArguments expects.
    const QStringList arguments =
        screenshotToolRectangleArguments(rectIntegral(m_c.service->displayBounds(id)));
    QCoro::Task<QImage> capture = captureWithScreencapture(arguments, token);
    co_return co_await std::move(capture);
}

// Failures come out as exceptions of different types: CaptureError for a time-out, crash or bad
// exit, CaptureCancellationError for a cancellation and ProcessLaunchError when the tool could not
// start. Callers that sort errors rely on the difference.
QCoro::Task<QImage> ScreenCaptureManager::captureWithScreencapture(QStringList rectangleArguments,
                                                                   CancelToken token) {
    const ScreenshotToolOptions& tool = m_c.screenshotTool;
    const QString folder =
        tool.temporaryDirectory ? tool.temporaryDirectory() : paths::privateTemporaryDirectory();
    // No other folder is tried, since the image may show anything on the screen and must stay in a
    // private place.
    if (folder.isEmpty())
        throw CaptureError::captureFailed(
            QStringLiteral("screencapture has no private temporary folder"));
    // A fresh UUID for each run keeps simultaneous captures from sharing a file.
    const QString path = folder + QStringLiteral("/tavrine-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                         QStringLiteral(".png");
    // Made empty, owner-only, and never through an existing file or link.
    if (!createExclusiveFile(path).valid())
        throw CaptureError::captureFailed(
            QStringLiteral("screencapture output file could not be created: ") +
            QString::fromLocal8Bit(std::strerror(errno)));
    // From here on each way out, including the throws below, removes the file.
    TemporaryCaptureFile file(path);

    ProcessRequest request;
    request.program = tool.executable;
    request.arguments = rectangleArguments;
    // The -u option hides the cursor, in line with showsCursor = false in the service
    // configurations. The path comes last, as the tool's output file.
    request.arguments << QStringLiteral("-u") << path;
    request.timeout = tool.timeout;
    request.killGrace = tool.killGrace;
    // The image goes to the file, so this limit concerns only what the tool prints.
    request.maxOutputBytes = 64 * 1024;
    // Returns once the tool has exited or, after a time-out or cancellation, has been terminated
    // (killed after the grace period when it ignores that) and reaped.
    QCoro::Task<ProcessResult> running = runProcess(request, token);
    const ProcessResult result = co_await running;
    switch (result.outcome) {
        case ProcessResult::Outcome::TimedOut:
            throw CaptureError::timeout(QStringLiteral("screencapture"));
        case ProcessResult::Outcome::Cancelled:
            throw CaptureCancellationError();
        case ProcessResult::Outcome::FailedToStart:
            throw ProcessLaunchError(result.errorString);
        case ProcessResult::Outcome::Crashed:
            throw CaptureError::captureFailed(QStringLiteral("screencapture exited with status ") +
                                              QString::number(result.exitCode) +
                                              QStringLiteral(" (terminated by a signal)"));
        case ProcessResult::Outcome::Exited:
            // The output file exists even before the tool runs, so its presence proves nothing;
            // the exit status is what tells a failed run.
            if (result.exitCode != 0)
                throw CaptureError::captureFailed(
                    QStringLiteral("screencapture exited with status ") +
                    QString::number(result.exitCode));
            break;
    }

    // Reading and decoding run off the main thread. The lambda has its own copy of the path and
    // calls a static method, so it touches no state of the manager.
    auto decode = [path] { return decodeScreencaptureOutput(path); };
    QCoro::Task<QImage> decoding = runInBackground(std::move(decode));
    // The temporary file must outlive this wait; it is removed only when the coroutine's locals
    // are destroyed, after the decoding.
    QImage image = co_await decoding;
    co_return image;
}

QImage ScreenCaptureManager::decodeScreencaptureOutput(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CaptureError::noContent(QStringLiteral("screencapture output file"));
    QByteArray data = file.readAll();
    // readAll has no failure result of its own, so a read error that left partial data shows only
    // here.
    if (file.error() != QFileDevice::NoError)
        throw CaptureError::noContent(QStringLiteral("screencapture output file"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Also catches a tool that exited with success but wrote nothing: the file is then still
    // empty, and no image format is recognised.
    if (!reader.canRead()) throw CaptureError::noContent(QStringLiteral("screencapture output"));
    QImage image = reader.read();
    // canRead looks only at the start of the data, so a truncated or damaged image can still fail
    // here.
    if (image.isNull())
        throw CaptureError::noContent(QStringLiteral("decoded screencapture output"));
    return image;
}

}  // namespace tavrine
