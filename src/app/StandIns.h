#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/AppCommandController.h"
#include "capture_engine/CaptureEngineTypes.h"
#include "model/PIIDetectionResult.h"
#include "platform/ui/SingleWindowPresenter.h"

// The parts of the application that later work replaces, each one named object. A stand-in counts
// its uses and, the first time it is used, says in one info line of "com.tavrine.app" /
// "StandIn" what it stands in for.

namespace tavrine {

class ProcessedScreenshot;

class StandIn {
public:
    explicit StandIn(QString standsFor) : m_standsFor(std::move(standsFor)) {}
    virtual ~StandIn() = default;
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const QString& standsFor() const { return m_standsFor; }
    int uses() const { return m_uses; }

protected:
    void used();

private:
    QString m_standsFor;
    int m_uses = 0;
};

// A window's content while its feature is not part of this build: its title and one line.
QWidget* makePlaceholderView(const QString& title, const QString& detail);

// The redaction-review window: its frame, with its title.
class EditorViewsStandIn final : public StandIn {
public:
    EditorViewsStandIn() : StandIn(QStringLiteral("the redaction review editor")) {}
    QWidget* makeRedactionReviewView(std::shared_ptr<ProcessedScreenshot> screenshot,
                                     const QList<PIIDetection>& detections);
    SingleWindowPresenterBase& redactionReviewPresenter() { return m_redactionReview; }

private:
    SingleWindowPresenter<QWidget> m_redactionReview;
};

// Every stand-in of the application, owned by the composition root.
struct StandIns {
    EditorViewsStandIn editors;
};

}  // namespace tavrine
