/*
 * Runs a masking render through a replaceable operation and publishes the outcome as change
 * signals. applyRedaction turns an exception from the render into text, returns to the main thread
 * and only then touches the members again. The two setters emit just on a real change, after the
 * member is written, so listeners read the new value.
 */
#include "editing/RedactionReviewModel.h"

#include <new>

#include "editing/RedactionRenderer.h"
#include "model/UserFacingMessage.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

RedactionReviewModel::RedactOperation RedactionReviewModel::defaultRedact() {
    return [](QImage image, QList<QRectF> boxes) {
        return renderRedactedImageInBackground(std::move(image), std::move(boxes));
    };
}

RedactionReviewModel::RedactionReviewModel(RedactOperation redact) : m_redact(std::move(redact)) {
    if (!m_redact) m_redact = defaultRedact();
}

void RedactionReviewModel::setRedacting(bool value) {
    if (m_isRedacting == value) return;
    m_isRedacting = value;
    Q_EMIT isRedactingChanged();
}

QCoro::Task<void> RedactionReviewModel::applyRedaction(QImage image, QList<QRectF> boxes) {
    assertMainThread("RedactionReviewModel::applyRedaction");
    setRedacting(true);
    setRenderFailure(QString());
    QImage result;
    QString failure;
    try {
        QCoro::Task<QImage> rendering = m_redact(image, boxes);
        result = co_await rendering;
        // A null result for a non-null image counts as a failure, so it is never stored as a
        // masked screenshot.
        if (result.isNull() && !image.isNull()) throw RedactionRenderError();
    } catch (const std::bad_alloc&) {
        failure = RedactionRenderError().what();
    } catch (const std::exception& error) {
        failure = userFacingMessage(error);
    } catch (...) {
        failure = userFacingMessage(ErrorInfo{});
    }
    // A catch handler cannot await, so the handlers only keep the text and the hop comes after
    // them.
    co_await resumeOnMainThread();
    if (!failure.isEmpty()) {
        setRenderFailure(failure);
        setRedacting(false);
        co_return;
    }
    const bool differs = result.cacheKey() != m_redactedImage.cacheKey() ||
                         result.isNull() != m_redactedImage.isNull();
    m_redactedImage = std::move(result);
    if (differs) Q_EMIT redactedImageChanged();
    // The image is stored before this flag rises, so a listener that switches images on
    // hasRedactedChanged finds it in place.
    if (!m_hasRedacted) {
        m_hasRedacted = true;
        Q_EMIT hasRedactedChanged();
    }
    setRedacting(false);
}

void RedactionReviewModel::setRenderFailure(const QString& text) {
    if (m_renderFailure == text) return;
    m_renderFailure = text;
    Q_EMIT renderFailureChanged();
}

}  // namespace tavrine
