#include "editing/RedactionReviewModel.h"

#include "editing/RedactionRenderer.h"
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
    QImage result;
    try {
        QCoro::Task<QImage> rendering = m_redact(image, std::move(boxes));
        result = co_await rendering;
    } catch (...) {
        // A render never fails; should the memory for it run out, the screenshot stays as it is.
        result = image;
    }
    co_await resumeOnMainThread();
    const bool differs = result.cacheKey() != m_redactedImage.cacheKey() ||
                         result.isNull() != m_redactedImage.isNull();
    m_redactedImage = std::move(result);
    if (differs) Q_EMIT redactedImageChanged();
    if (!m_hasRedacted) {
        m_hasRedacted = true;
        Q_EMIT hasRedactedChanged();
    }
    setRedacting(false);
}

}  // namespace tavrine
