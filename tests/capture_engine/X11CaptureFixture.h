#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "platform/x11/X11ScreenCaptureService.h"

namespace tavrine::test {

// A borderless top-level window that shows a known image at a known place of the desktop (its
// geometry in points, its image in device pixels).
class PatternWindow : public QWidget {
public:
    PatternWindow(const QRect& geometry, QImage image)
        : QWidget(nullptr, Qt::FramelessWindowHint), m_image(std::move(image)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(geometry);
    }
    const QImage& image() const { return m_image; }

    // Shows the window and waits until the server has its pixels.
    bool showAndWait() {
        show();
        if (!QTest::qWaitForWindowExposed(this, kEventWaitMs)) return false;
        repaint();
        QCoreApplication::processEvents();
        X11ScreenCaptureService::syncQtConnection();
        QTest::qWait(50);
        X11ScreenCaptureService::syncQtConnection();
        return true;
    }

protected:
    // The image's pixels map one to one onto device pixels, whatever the screen's scale.
    void paintEvent(QPaintEvent*) override {
        QImage image = m_image;
        image.setDevicePixelRatio(devicePixelRatioF());
        QPainter p(this);
        p.drawImage(QPoint(0, 0), image);
    }

private:
    QImage m_image;
};

// The part of a larger capture that lies at `at`.
inline QImage cropOf(const QImage& image, const QRect& at) {
    return image.copy(at);
}

// An engine over the real X11 service (or another one), with the tool given.
inline std::unique_ptr<ScreenCaptureManager> makeX11Engine(
    std::shared_ptr<ScreenCaptureService> service,
    const QString& tool = QStringLiteral("/usr/bin/maim"), const QString& imageFolder = QString()) {
    ScreenCaptureManager::Dependencies c;
    c.permissionDependencies.cgPreflight = [service] { return service->isSessionUsable(); };
    c.service = std::move(service);
    c.clock = &Clock::system();
    c.scheduler = &Scheduler::main();
    c.observeApplicationActivation = false;
    c.screenshotTool.executable = tool;
    if (!imageFolder.isEmpty())
        c.screenshotTool.temporaryDirectory = [imageFolder] { return imageFolder; };
    return std::make_unique<ScreenCaptureManager>(std::move(c));
}

// A rectangle of display space as screen-local points of a screen whose display has `bounds`.
inline QRectF screenLocal(const QRectF& displayRect, const QRectF& bounds) {
    return QRectF(displayRect.x() - bounds.x(),
                  bounds.height() - (displayRect.y() - bounds.y()) - displayRect.height(),
                  displayRect.width(), displayRect.height());
}

}  // namespace tavrine::test
