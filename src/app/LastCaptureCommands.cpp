/*
 * Runs the copy and save commands on the most recent capture and reports the outcome as a status
 * message. Image, Markdown and citation copies share startCopy(), which awaits the injected copy
 * operation in a spawned coroutine; saving follows the same pattern. Recognised text is copied
 * synchronously and comes from the newest history item instead of the last screenshot. A shared
 * flag tells a coroutine that resumes late whether this object still exists.
 */
#include "app/LastCaptureCommands.h"

#include <exception>

#include "capture/pipeline/CaptureExecutionService.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

const QString kNoScreenshot = QStringLiteral("No screenshot available");
const QString kNoText = QStringLiteral("No OCR text available");

// Only the description carries information here: the other two fields of the error are passed
// empty and zero.
QString messageFor(const std::exception_ptr& error) {
    return userFacingMessage(
        ErrorInfo{{}, 0, CaptureExecutionService::localizedDescription(error)});
}

}  // namespace

LastCaptureCommands::LastCaptureCommands(Dependencies dependencies)
    : m_deps(std::move(dependencies)) {}

// Running coroutines hold their own reference to this flag, so they can still read it once the
// object is gone.
LastCaptureCommands::~LastCaptureCommands() {
    *m_alive = false;
}

void LastCaptureCommands::copyLastImage() {
    auto shot = m_deps.state.lastScreenshot();
    if (!shot) {
        m_deps.state.setStatusMessage(kNoScreenshot);
        return;
    }
    startCopy(std::move(shot), CopyMode::image, false, QStringLiteral("Copied image"));
}

void LastCaptureCommands::copyLastAsMarkdown() {
    // Without a screenshot the Markdown copies leave the status line as it is.
    if (auto shot = m_deps.state.lastScreenshot())
        startCopy(std::move(shot), CopyMode::markdown, true, QStringLiteral("Copied as Markdown"));
}

void LastCaptureCommands::copyLastWithCitation() {
    if (auto shot = m_deps.state.lastScreenshot())
        startCopy(std::move(shot), CopyMode::citation, true,
                  QStringLiteral("Copied with citation"));
}

void LastCaptureCommands::copyLastOCRText() {
    const QList<ScreenshotItem>& items = m_deps.state.recentScreenshots();
    if (items.isEmpty()) {
        m_deps.state.setStatusMessage(kNoText);
        return;
    }
    const ScreenshotItem& newest = items.first();
    if (newest.ocrText && !newest.ocrText->isEmpty()) {
        try {
            m_deps.copyText(*newest.ocrText);
            m_deps.state.setStatusMessage(QStringLiteral("Copied OCR text"));
        } catch (...) {
            m_deps.state.setStatusMessage(messageFor(std::current_exception()));
        }
        return;
    }
    // An item without text is judged by its age. At 4 seconds, 4 < 10 gives the "still processing"
    // message; at exactly 10 seconds or more the answer is that there is no text.
    const double age = newest.timestamp.msecsTo(m_deps.clock.now()) / 1000.0;
    m_deps.state.setStatusMessage(
        age < ocrGraceSeconds ? QStringLiteral("OCR is still processing — try again in a moment.")
                              : kNoText);
}

void LastCaptureCommands::saveLastCapture() {
    auto shot = m_deps.state.lastScreenshot();
    if (!shot) {
        m_deps.state.setStatusMessage(kNoScreenshot);
        return;
    }
    auto alive = m_alive;
    spawn([this, alive, shot](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            QCoro::Task<QString> saving = m_deps.save(shot);
            co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        // The object may have been destroyed during the await, so the flag is tested before any
        // member is used, on the failure path as well.
        if (!*alive) co_return;
        if (failure) {
            m_deps.state.setStatusMessage(QStringLiteral("Save failed: ") + messageFor(failure));
            co_return;
        }
        // The cached PNG bytes are dropped only after a successful save; a failed one returns
        // earlier and leaves them in place.
        shot->releaseCachedPNGData();
        m_deps.showTip(ContextualOnboardingTip::share);
        m_deps.state.setStatusMessage(QStringLiteral("Saved to disk"));
    });
}

void LastCaptureCommands::startCopy(std::shared_ptr<ProcessedScreenshot> shot, CopyMode mode,
                                    bool shareTip, QString successMessage) {
    auto alive = m_alive;
    // The coroutine owns its share of the screenshot, so a newer capture replacing the last one
    // does not affect a copy under way. An exception is kept in a variable and reported after the
    // await, because reporting it uses members that must first be known to exist.
    spawn([this, alive, shot, mode, shareTip, successMessage](CancelToken) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            QCoro::Task<void> copying = m_deps.copy(shot, mode);
            co_await std::move(copying);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) co_return;
        if (failure) {
            m_deps.state.setStatusMessage(messageFor(failure));
            co_return;
        }
        shot->releaseCachedPNGData();
        // The Markdown and citation copies ask for this tip; the plain image copy does not.
        if (shareTip) m_deps.showTip(ContextualOnboardingTip::share);
        m_deps.state.setStatusMessage(successMessage);
    });
}

}  // namespace tavrine
