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

// The annotation and beautify windows: their frames, with their titles.
class EditorViewsStandIn final : public StandIn {
public:
    EditorViewsStandIn() : StandIn(QStringLiteral("the annotation and beautify editors")) {}
    QWidget* makeAnnotationView(std::shared_ptr<ProcessedScreenshot> screenshot);
    QWidget* makeBeautifyView(std::shared_ptr<ProcessedScreenshot> screenshot);
    SingleWindowPresenterBase& beautifyPresenter() { return m_beautify; }

private:
    SingleWindowPresenter<QWidget> m_beautify;
};

// Pinned screenshots: nothing is pinned.
class PinStandIn final : public StandIn {
public:
    PinStandIn() : StandIn(QStringLiteral("pinned screenshots")) {}
    void pin(std::shared_ptr<ProcessedScreenshot> screenshot);
};

// Every stand-in of the application, owned by the composition root.
struct StandIns {
    EditorViewsStandIn editors;
    PinStandIn pin;
};

}  // namespace tavrine
