#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QObject>
#include <QRectF>
#include <functional>

namespace tavrine {

// The state the redaction review redraws from: the masked image once a render has finished,
// whether a render runs, and whether one has finished. Main thread; a render runs off it.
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

    // Renders the boxes over the image and stores the result; Redacted from then on.
    QCoro::Task<void> applyRedaction(QImage image, QList<QRectF> boxes);

Q_SIGNALS:
    void redactedImageChanged();
    void isRedactingChanged();
    void hasRedactedChanged();

private:
    void setRedacting(bool value);

    RedactOperation m_redact;
    QImage m_redactedImage;
    bool m_isRedacting = false;
    bool m_hasRedacted = false;
};

}  // namespace tavrine
