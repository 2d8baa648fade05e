// The pipeline of the composed application on a private X server: a fullscreen capture with
// automatic saving writes the screen's pixels into the dated folder and enters the history.
#include <gtest/gtest.h>

#include <QColorSpace>
#include <QDirIterator>
#include <QImageReader>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "app/CompositionRoot.h"
#include "capture/pipeline/CapturePipeline.h"
#include "editing/QuickAccessOverlay.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "platform/foundation/NotificationCenter.h"

namespace tavrine {
namespace {

// A window that paints a pattern, so that the screen is not uniform.
class PatternWindow final : public QWidget {
public:
    PatternWindow() { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(20, 120, 200));
        p.fillRect(QRect(40, 30, 200, 100), QColor(250, 200, 10));
        p.fillRect(QRect(300, 200, 50, 300), QColor(10, 10, 10));
    }
};

TEST(CapturePipelineX11, FullscreenCaptureSavesTheScreen) {
    test::LogCapture logs;
    const QString folder = test::makeTempFolder(QStringLiteral("shots"));
    CompositionRoot root;
    AppSettings& settings = root.settings();
    settings.setSaveDirectory(folder);
    settings.setAutoSaveToDisk(true);
    settings.setSmartCropEnabled(false);
    settings.setPlayCaptureSound(false);

    PatternWindow window;
    window.setGeometry(100, 80, 640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, test::kEventWaitMs));
    QTest::qWait(200);

    std::optional<QUuid> posted;
    const ObserverToken token = root.notifications().addObserver(
        QStringLiteral("captureCompleted"),
        [&](const QVariantMap& info) { posted = captureRequestID(info); });
    AppState& state = root.state();
    root.pipeline().entrypointService()->captureFullscreen();
    const auto requestID = state.currentCaptureRequestID();
    ASSERT_TRUE(requestID.has_value());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !state.isCapturing() && !state.recentScreenshots().isEmpty(); },
        test::kEventWaitMs))
        << state.statusMessage().toStdString();
    root.notifications().removeObserver(token);

    EXPECT_EQ(state.statusMessage(), QStringLiteral("Captured!"));
    EXPECT_EQ(posted, requestID);
    QStringList files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    ASSERT_EQ(files.size(), 1);
    const QImage saved = QImageReader(files.first()).read().convertToFormat(QImage::Format_RGB32);
    // The capture brought up its quick-access panel; the screen without it is what was saved.
    ASSERT_NE(root.quickAccess().panel(), nullptr);
    root.quickAccess().dismiss();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
    EXPECT_EQ(saved.size(), QSize(1920, 1080));
    // The file says what its pixels are; the pixels are the screen's.
    EXPECT_EQ(saved.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QImage savedPixels = saved;
    savedPixels.setColorSpace(QColorSpace());
    EXPECT_EQ(savedPixels, screen);
    EXPECT_EQ(saved.pixelColor(100 + 50, 80 + 40), QColor(250, 200, 10));
    EXPECT_TRUE(logs.contains(QStringLiteral("capture_timeline session_started mode=fullscreen")));
    EXPECT_TRUE(logs.contains(QStringLiteral("capture_timeline session_finished mode=fullscreen")));

    // The saved screenshot's enrichment runs to its end before the composition goes away.
    const QUuid id = state.recentScreenshots().constFirst().id;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto phase = state.previewPhasesByScreenshotID().value(id);
            return phase == CapturePreviewPhase::enrichmentComplete ||
                   phase == CapturePreviewPhase::enrichmentFailed;
        },
        test::kEventWaitMs));
}

}  // namespace
}  // namespace tavrine
