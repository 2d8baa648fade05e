#include "editing/BeautifyPreviewModel.h"

#include "editing/BeautifyRenderer.h"

namespace tavrine {

BeautifyPreviewModel::BeautifyPreviewModel(Render beautify)
    : m_beautify(beautify ? std::move(beautify) : Render(&beautifyImage)) {}

QCoro::Task<void> BeautifyPreviewModel::updatePreview(QImage image, BeautifyTheme theme,
                                                      CancelToken token) {
    if (m_rendersRunning++ == 0) Q_EMIT isProcessingChanged();
    const QUuid themeID = theme.id;
    QCoro::Task<QImage> rendering = m_beautify(std::move(image), std::move(theme));
    QImage result;
    try {
        result = co_await std::move(rendering);
    } catch (const std::exception&) {
        // A render that breaks its promise never to fail leaves the preview as it was.
    }
    if (!token.isCancelled() && !result.isNull() &&
        !(result == m_previewImage && themeID == m_previewThemeID)) {
        m_previewImage = std::move(result);
        m_previewThemeID = themeID;
        Q_EMIT previewImageChanged();
    }
    if (--m_rendersRunning == 0) Q_EMIT isProcessingChanged();
}

}  // namespace tavrine
