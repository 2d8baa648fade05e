/*
 * Runs preview renders that may overlap and keeps the result of those not cancelled, signalling
 * only real changes. The image, its theme id and the failure text are updated together after the
 * wait.
 */
#include "editing/BeautifyPreviewModel.h"

#include <new>

#include "editing/BeautifyRenderer.h"
#include "model/UserFacingMessage.h"

namespace tavrine {

BeautifyPreviewModel::BeautifyPreviewModel(Render beautify)
    : m_beautify(beautify ? std::move(beautify) : Render(&beautifyImage)) {}

QCoro::Task<void> BeautifyPreviewModel::updatePreview(QImage image, BeautifyTheme theme,
                                                      CancelToken token) {
    // Only the first start and the last end signal: two overlapping renders count 0, 1, 2, 1, 0
    // and emit twice.
    if (m_rendersRunning++ == 0) Q_EMIT isProcessingChanged();
    // Read before `theme` is moved into the render.
    const QUuid themeID = theme.id;
    QCoro::Task<QImage> rendering = m_beautify(std::move(image), std::move(theme));
    QImage result;
    QString failure;
    try {
        result = co_await std::move(rendering);
    } catch (const std::bad_alloc&) {
        failure = QString::fromUtf8(BeautifyRenderError().what());
    } catch (const std::exception& error) {
        failure = userFacingMessage(error);
    }
    if (!token.isCancelled()) {
        // A null result without an exception leaves the earlier preview in place but clears the
        // failure text.
        if (!failure.isEmpty()) {
            // Nothing of a failed render is ever copied or saved, nor an earlier theme's preview.
            if (!m_previewImage.isNull()) {
                m_previewImage = QImage();
                m_previewThemeID = QUuid();
                Q_EMIT previewImageChanged();
            }
        } else if (!result.isNull() && !(result == m_previewImage && themeID == m_previewThemeID)) {
            m_previewImage = std::move(result);
            m_previewThemeID = themeID;
            Q_EMIT previewImageChanged();
        }
        if (failure != m_renderFailure) {
            m_renderFailure = failure;
            Q_EMIT renderFailureChanged();
        }
    }
    // Lowered after the results are stored, and for cancelled renders too, so listeners see the
    // final state.
    if (--m_rendersRunning == 0) Q_EMIT isProcessingChanged();
}

}  // namespace tavrine
