#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <functional>

namespace tavrine {

// The state the redaction review redraws from: the masked image once a render has finished,
// whether a render runs, whether one has finished, and why the last one failed. A failed render
// leaves no image: the unmasked screenshot never stands in for a masked one. Main thread; a render
// runs off it.
class RedactionReviewModel final : public QObject {
    Q_OBJECT
public:
    // Renders the image with the normalised boxes masked.
    using RedactOperation = std::function<QCoro::Task<QImage>(QImage, QList<QRectF>)>;

    // The renderer on the thread pool.
    static RedactOperation defaultRedact();

    explicit RedactionReviewModel(RedactOperation redact = defaultRedact());

    const QImage& redactedImage() const { return m_redactedImage; }
    bool isRedacting() const { return m_isRedacting; }
    // Once true, stays true.
    bool hasRedacted() const { return m_hasRedacted; }
    // One sentence for the user on why the last render failed; empty when it did not.
    const QString& renderFailure() const { return m_renderFailure; }

    // Renders the boxes over the image and stores the result; Redacted from then on. A render that
    // throws stores nothing and leaves the model as it was, with the reason in renderFailure.
    QCoro::Task<void> applyRedaction(QImage image, QList<QRectF> boxes);

Q_SIGNALS:
    void redactedImageChanged();
    void isRedactingChanged();
    void hasRedactedChanged();
    void renderFailureChanged();

private:
    void setRedacting(bool value);
    void setRenderFailure(const QString& text);

    RedactOperation m_redact;
    QImage m_redactedImage;
    bool m_isRedacting = false;
    bool m_hasRedacted = false;
    QString m_renderFailure;
};

}  // namespace tavrine
