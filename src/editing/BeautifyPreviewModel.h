#pragma once

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>

#include "editing/BeautifyTheme.h"
#include "platform/concurrency/CancelToken.h"

namespace tavrine {

// What the beautify window shows: the newest preview it kept (with the theme it was rendered
// with) and whether a render it asked for is still running. Renders run elsewhere; a render whose
// request was cancelled meanwhile (another theme chosen, the window closed) is dropped. Main
// thread.
class BeautifyPreviewModel final : public QObject {
    Q_OBJECT
public:
    // Renders a screenshot with a theme; may answer in any order. Throws when it cannot draw
    // (BeautifyRenderError when memory runs out).
    using Render = std::function<QCoro::Task<QImage>(QImage, BeautifyTheme)>;

    // An empty render means beautifyImage.
    explicit BeautifyPreviewModel(Render beautify = {});

    // Null while no preview was kept.
    const QImage& previewImage() const { return m_previewImage; }
    // The theme of previewImage(); null with it.
    const QUuid& previewThemeID() const { return m_previewThemeID; }
    // True while any render this model asked for has not returned: the flag stays up until the
    // newest render is in, whatever order earlier ones end in.
    bool isProcessing() const { return m_rendersRunning > 0; }
    // Why the newest render kept failed, as the user reads it; empty after a render that drew.
    // A failed render keeps no preview: the one kept before it is dropped.
    const QString& renderFailure() const { return m_renderFailure; }

    // Renders the image with the theme and keeps the result (or its failure), unless the token
    // was cancelled by the time the render returns.
    QCoro::Task<void> updatePreview(QImage image, BeautifyTheme theme, CancelToken token);

Q_SIGNALS:
    void previewImageChanged();
    void isProcessingChanged();
    void renderFailureChanged();

private:
    Render m_beautify;
    QImage m_previewImage;
    QUuid m_previewThemeID;
    QString m_renderFailure;
    int m_rendersRunning = 0;
};

}  // namespace tavrine
