// The redaction road of the composed application on a private X server with openbox, as a user
// takes it: with personal-data detection on and a card number on screen, a fullscreen capture is
// saved and enriched, the quick-access panel's Redact opens the review with the finding selected,
// Redact All paints opaque boxes over the number, and Return (Done) overwrites the file, copies
// it and reports the count; the stored recognised text keeps nothing of the number.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <memory>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "WindowManagerSuite.h"
#include "XvfbServer.h"
#include "app/AppCommandController.h"
#include "app/CompositionRoot.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/overlay/X11TestSupport.h"
#include "capture/pipeline/CapturePipeline.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/BeautifyPreviewView.h"
#include "editing/CaptureDistributionService.h"
#include "editing/QuickAccessOverlay.h"
#include "editing/QuickAccessOverlayView.h"
#include "editing/RedactionRenderer.h"
#include "editing/RedactionReviewView.h"
#include "model/AppCommand.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/system/ClipboardBackend.h"

using namespace tavrine;
using namespace tavrine::test;
using namespace tavrine::test::x11;

namespace {

const QString kCardNumber = QStringLiteral("4111 1111 1111 1111");

// A plain document with a card number in large print; remembers where the number is on screen.
class CardWindow final : public QWidget {
public:
    CardWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        m_font = QFont(QStringLiteral("DejaVu Sans"));
        m_font.setPixelSize(56);
    }
    // The number's ink in global coordinates.
    QRect numberOnScreen() const {
        const QRect ink = QFontMetrics(m_font).tightBoundingRect(kCardNumber);
        return ink.translated(mapToGlobal(kBaseline));
    }
    int painted = 0;

    // Shows the card where the tests capture it and waits until it is drawn on the screen.
    bool showAndWait() {
        setGeometry(200, 160, 1000, 320);
        show();
        if (!QTest::qWaitForWindowExposed(this, test::kEventWaitMs) ||
            !pumpUntil([&] { return painted > 0; }))
            return false;
        pumpFor(300);
        return true;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        ++painted;
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(Qt::black);
        QFont label = m_font;
        label.setPixelSize(36);
        p.setFont(label);
        p.drawText(QPoint(60, 90), QStringLiteral("Payment details"));
        p.setFont(m_font);
        p.drawText(kBaseline, kCardNumber);
    }

private:
    static constexpr QPoint kBaseline{60, 220};
    QFont m_font;
};

// Runs a tool and gives its standard output, while Qt keeps serving the clipboard it may ask for.
QByteArray toolOutput(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display());
    p.setProcessEnvironment(env);
    p.start(QStandardPaths::findExecutable(program), args);
    if (!p.waitForStarted(test::kEventWaitMs)) return {};
    QByteArray out;
    pumpUntil(
        [&] {
            out += p.readAllStandardOutput();
            return p.state() == QProcess::NotRunning;
        },
        test::kEventWaitMs);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    out += p.readAllStandardOutput();
    return out;
}

// The five probes over the number: its two ends, its middle and two points between.
QList<QPoint> probesOver(const QRect& number) {
    QList<QPoint> points;
    for (double f : {0.02, 0.25, 0.5, 0.75, 0.98})
        points.append(QPoint(number.left() + int(f * number.width()), number.center().y()));
    return points;
}

bool masked(const QImage& image, const QPoint& at) {
    return image.pixelColor(at).rgb() == redactionFillColor().rgb();
}

// How many pixels of the rectangle the mask leaves showing.
int unmaskedIn(const QImage& image, const QRect& rect) {
    int showing = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) showing += masked(image, {x, y}) ? 0 : 1;
    return showing;
}

class RedactionX11Test : public test::WindowManagerSuite {
protected:
    RedactionX11Test() {
        AppSettings& settings = root.settings();
        settings.setSaveDirectory(folder);
        settings.setAutoSaveToDisk(true);
        settings.setSmartCropEnabled(false);
        settings.setPlayCaptureSound(false);
        settings.setAutoDetectPII(true);
        settings.setSemanticSearchEnabled(false);
        settings.setSmartMetadataEnabled(false);
        settings.setHasCompletedOnboarding(true);
        controller = std::make_unique<AppCommandController>(
            onboarding, history, annotation, root.routing(), root.controllerDependencies());
        root.router().registerHandler(
            [this](const AppCommand& command) { controller->handle(command); });
    }
    ~RedactionX11Test() override {
        root.quickAccess().dismiss();
        if (QWidget* w = root.redactionReview().presenter().window()) w->close();
        // The re-enrichment of the masked image ends before the composition goes.
        const QUuid id = root.state().recentScreenshots().isEmpty()
                             ? QUuid()
                             : root.state().recentScreenshots().constFirst().id;
        pumpUntil(
            [&] {
                return id.isNull() || root.state().previewPhasesByScreenshotID().value(id) !=
                                          CapturePreviewPhase::enrichmentPending;
            },
            120'000);
        controller.reset();
        pumpFor(100);
    }

    LogCapture logs;
    QString folder = makeTempFolder(QStringLiteral("shots"));
    CompositionRoot root;
    FeatureWindowController onboarding;
    FeatureWindowController history;
    FeatureWindowController annotation;
    std::unique_ptr<AppCommandController> controller;
};

TEST_F(RedactionX11Test, RedactAllMasksTheCardNumberAndDoneOverwritesCopiesAndReports) {
    AppState& state = root.state();
    CardWindow document;
    ASSERT_TRUE(document.showAndWait());
    const QRect number = document.numberOnScreen();
    ASSERT_TRUE(QRect(0, 0, 1920, 1080).contains(number));

    // The capture, saved and enriched with the personal-data scan.
    root.pipeline().entrypointService()->captureFullscreen();
    ASSERT_TRUE(
        pumpUntil([&] { return !state.isCapturing() && !state.recentScreenshots().isEmpty(); },
                  test::kEventWaitMs))
        << state.statusMessage().toStdString();
    const std::shared_ptr<ProcessedScreenshot> shot = state.lastScreenshot();
    ASSERT_TRUE(shot);
    const std::optional<QString> file = shot->filePath();
    ASSERT_TRUE(file.has_value());
    // The pointer rests on the panel, so it stays while the text is read.
    QuickAccessPanel* panel = root.quickAccess().panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return panel->isVisible(); }));
    const QPoint panelCentre = panel->mapToGlobal(panel->rect().center());
    xdotool({"mousemove", QString::number(panelCentre.x()), QString::number(panelCentre.y())});
    ASSERT_TRUE(pumpUntil(
        [&] {
            return state.previewPhasesByScreenshotID().value(shot->id()) ==
                   CapturePreviewPhase::enrichmentComplete;
        },
        180'000))
        << "phase " << int(state.previewPhasesByScreenshotID().value(shot->id()));
    ASSERT_TRUE(state.piiResultsByScreenshotID().contains(shot->id()))
        << "no finding in: " << state.recentScreenshots().constFirst().ocrText.value_or("").size()
        << " characters of text";
    const QList<PIIDetection> findings = state.piiResultsByScreenshotID()[shot->id()].detections;
    ASSERT_TRUE(std::any_of(findings.begin(), findings.end(), [](const PIIDetection& d) {
        return d.type == PIIType::creditCard && d.text == QStringLiteral("****-****-****-1111");
    }));

    // Redact, from the panel, as the user picks it: the fourth button, with its dot.
    ASSERT_EQ(root.quickAccess().panel(), panel);
    // The panel rebuilds its buttons whenever the screenshot's state changes, and a click that
    // lands on another button may bring up a new panel, so the panel and its button are looked up
    // again each time they are used, never kept across the event loop.
    auto redactButton = [&]() -> QuickActionButton* {
        QuickAccessPanel* current = root.quickAccess().panel();
        if (!current) return nullptr;
        for (QuickActionButton* b : current->view()->buttons())
            if (b->action() == CaptureQuickAction::redact) return b;
        return nullptr;
    };
    ASSERT_TRUE(pumpUntil([&] { return redactButton() != nullptr; }));
    EXPECT_TRUE(redactButton()->isPrimaryPIIAction());
    // Clicked where the X server has the button: the panel may still be on its way to the place
    // that makes room for Redact, so a click that opened nothing is made again.
    SingleWindowPresenter<RedactionReviewView>& presenter = root.redactionReview().presenter();
    auto reviewShown = [&] { return presenter.view() && presenter.window()->isVisible(); };
    for (int attempt = 0; attempt < 3 && !reviewShown(); ++attempt) {
        // The panel grows for Redact and moves to keep its inset: wait until the X server has it
        // at the same place twice in a row.
        for (int look = 0; look < 20; ++look) {
            QuickAccessPanel* current = root.quickAccess().panel();
            if (!current) break;
            const RootPlacement before = placementOf(current);
            pumpFor(150);
            if (root.quickAccess().panel() == current && before.viewable &&
                placementOf(current).rect == before.rect)
                break;
        }
        QuickActionButton* redact = redactButton();
        ASSERT_NE(redact, nullptr);
        QWidget* top = redact->window();
        const RootPlacement placed = placementOf(top);
        click(placed.rect.topLeft() + redact->mapTo(top, redact->rect().center()));
        pumpUntil(reviewShown, 4000);
    }
    ASSERT_TRUE(pumpUntil(reviewShown, test::kEventWaitMs));
    RedactionReviewView* view = presenter.view();
    QWidget* window = presenter.window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Review Detected PII"));
    // Left out of every capture of ours.
    EXPECT_EQ(window->property(windowSharingTypeProperty).toInt(),
              WindowConfiguration::sharingNone);
    ASSERT_EQ(view->findingToggles().size(), findings.size());
    for (QCheckBox* toggle : view->findingToggles()) EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(view->redactSelectedButton()->text(),
              RedactionReviewView::redactSelectedTitle(findings.size()));
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }, test::kEventWaitMs));
    pumpFor(300);
    // The window's own pixels (the one-time tip may stand in front of it on screen).
    window->grab().save(screenshotPath(QStringLiteral("redaction-review")));

    // Redact All.
    QPushButton* all = view->redactAllButton();
    click(all->mapToGlobal(all->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));
    const QImage rendered = view->model().redactedImage();
    EXPECT_EQ(view->displayedImage().cacheKey(), rendered.cacheKey());
    for (const QPoint& p : probesOver(number))
        EXPECT_TRUE(masked(rendered, p)) << "not masked at " << p.x() << "," << p.y();
    // Far from the number the screenshot is untouched.
    EXPECT_EQ(rendered.pixel(20, 1060) | 0xFF000000u,
              shot->cgImage().pixel(20, 1060) | 0xFF000000u);
    pumpFor(300);
    window->grab().save(screenshotPath(QStringLiteral("redaction-review-redacted")));

    // Return is Done: the file holds the masked image, the clipboard too, and the count shows.
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return presenter.window() == nullptr; }, test::kEventWaitMs))
        << state.statusMessage().toStdString();
    EXPECT_EQ(state.statusMessage(), RedactionReviewView::redactedMessage(findings.size()));
    EXPECT_EQ(findings.size(), 1) << "findings beside the card number";
    EXPECT_EQ(state.lastScreenshot()->id(), shot->id());
    EXPECT_EQ(state.lastScreenshot()->filePath(), file);
    const QImage saved = QImageReader(*file).read();
    ASSERT_FALSE(saved.isNull());
    for (const QPoint& p : probesOver(number))
        EXPECT_TRUE(masked(saved, p)) << "file not masked at " << p.x() << "," << p.y();
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) files += it.next().isEmpty() ? 0 : 1;
    EXPECT_EQ(files, 1) << "the masked image went to a new file";

    const QByteArray png =
        toolOutput(QStringLiteral("xclip"), {"-selection", "clipboard", "-t", "image/png", "-o"});
    const QImage copied = QImage::fromData(png, "PNG");
    ASSERT_FALSE(copied.isNull()) << "no image on the clipboard";
    EXPECT_EQ(copied.size(), saved.size());
    for (const QPoint& p : probesOver(number))
        EXPECT_TRUE(masked(copied, p)) << "copy not masked at " << p.x() << "," << p.y();

    // What was read from the unmasked pixels is gone: the recognised text is read again from the
    // masked image, and "Copy Text (OCR)" gives nothing of the number.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return state.previewPhasesByScreenshotID().value(shot->id()) ==
                   CapturePreviewPhase::enrichmentComplete;
        },
        180'000));
    const ScreenshotItem& record = state.recentScreenshots().constFirst();
    ASSERT_EQ(record.id, shot->id());
    EXPECT_FALSE(record.ocrText.value_or(QString()).contains(QStringLiteral("1111")));
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(shot->id()));
    root.distribution().copyLastOCRText();
    const QString copiedText =
        QString::fromUtf8(toolOutput(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"}));
    EXPECT_FALSE(copiedText.contains(QStringLiteral("1111")));
}

// The card number's road through Beautify: the beautified image saved over the file moves the
// number by the theme's margin; it is read again, and Redact All then masks the number where it
// now is. An annotation window opened on the beautified image before the redaction refuses to
// write it back over the masked file and says why.
TEST_F(RedactionX11Test, AfterABeautifySaveRedactAllMasksTheNumberWhereItNowIs) {
    AppState& state = root.state();
    CardWindow document;
    ASSERT_TRUE(document.showAndWait());
    const QRect number = document.numberOnScreen();

    root.pipeline().entrypointService()->captureFullscreen();
    ASSERT_TRUE(
        pumpUntil([&] { return !state.isCapturing() && !state.recentScreenshots().isEmpty(); },
                  test::kEventWaitMs))
        << state.statusMessage().toStdString();
    const std::shared_ptr<ProcessedScreenshot> shot = state.lastScreenshot();
    ASSERT_TRUE(shot);
    const std::optional<QString> file = shot->filePath();
    ASSERT_TRUE(file.has_value());
    root.quickAccess().dismiss();
    auto enriched = [&] {
        return state.previewPhasesByScreenshotID().value(shot->id()) ==
               CapturePreviewPhase::enrichmentComplete;
    };
    ASSERT_TRUE(pumpUntil(enriched, 180'000));
    ASSERT_TRUE(state.piiResultsByScreenshotID().contains(shot->id()));

    // Beautify on "Clean": 40 pixels of margin on every side.
    root.settings().setBeautifyThemeName(QStringLiteral("Clean"));
    root.router().dispatch(AppCommand::beautifyLastCapture);
    BeautifyPreviewView* beautify = root.beautifyPreview().presenter.view();
    ASSERT_NE(beautify, nullptr);
    ASSERT_EQ(beautify->selectedTheme().padding, 40);
    ASSERT_TRUE(pumpUntil([&] { return beautify->saveButton()->isEnabled(); }, test::kEventWaitMs));
    beautify->saveButton()->click();
    ASSERT_TRUE(
        pumpUntil([&] { return state.statusMessage() == QStringLiteral("Beautified image saved"); },
                  test::kEventWaitMs));
    const QRect moved = number.translated(40, 40);
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(shot->id()))
        << "findings of the unpadded image outlived the save";

    // An annotation window on the beautified image, opened before the redaction.
    root.router().dispatch(AppCommand::annotateLastCapture);
    QPointer<AnnotationOverlayView> annotate =
        qobject_cast<AnnotationOverlayView*>(annotation.presenter.contentView());
    ASSERT_TRUE(annotate);

    ASSERT_TRUE(pumpUntil(enriched, 180'000));
    ASSERT_TRUE(state.piiResultsByScreenshotID().contains(shot->id()))
        << "the card number was not found again in the beautified image";
    root.router().dispatch(AppCommand::redactLastCapture);
    SingleWindowPresenter<RedactionReviewView>& presenter = root.redactionReview().presenter();
    ASSERT_TRUE(pumpUntil([&] { return presenter.view() != nullptr; }, test::kEventWaitMs));
    RedactionReviewView* view = presenter.view();
    EXPECT_EQ(view->screenshot()->cgImage().size(), QSize(2000, 1160));
    view->redactAllButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));
    // Every pixel of the number's ink, where the number now is.
    EXPECT_EQ(unmaskedIn(view->model().redactedImage(), moved), 0)
        << "of " << moved.width() * moved.height() << " pixels";
    view->doneButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return presenter.window() == nullptr; }, test::kEventWaitMs))
        << state.statusMessage().toStdString();
    const QImage saved = QImageReader(*file).read();
    ASSERT_EQ(saved.size(), QSize(2000, 1160));
    EXPECT_EQ(unmaskedIn(saved, moved), 0) << "in the file";

    // The annotation window's Save now refuses, in the window.
    QWidget* annotationWindow = annotation.presenter.window();
    ASSERT_NE(annotationWindow, nullptr);
    annotationWindow->raise();
    annotationWindow->activateWindow();
    annotate->saveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !annotate || annotate->messageLabel()->isVisible(); },
                          test::kEventWaitMs));
    ASSERT_TRUE(annotate) << "the editor saved and closed";
    EXPECT_EQ(
        annotate->messageLabel()->text(),
        QStringLiteral("Overwrite failed: ") + QString::fromUtf8(SupersededImageError().what()));
    EXPECT_NE(annotation.presenter.window(), nullptr);
    pumpFor(300);
    annotationWindow->grab().save(screenshotPath(QStringLiteral("annotation-save-refused")));
    EXPECT_EQ(unmaskedIn(QImageReader(*file).read(), moved), 0) << "in the file afterwards";
    annotationWindow->close();
}

// With Save to disk off (the default), the capture lives on the clipboard only. Redact All, Done,
// and Escape on the save dialog: what is pasted is the masked image, offered in the same types as
// the capture's copy was.
TEST_F(RedactionX11Test, WithSaveToDiskOffACancelledSaveLeavesTheMaskedImageOnTheClipboard) {
    AppState& state = root.state();
    root.settings().setAutoSaveToDisk(false);
    root.settings().setAutoDetectPII(false);
    // The default, which a test before this one in the process may have changed.
    root.settings().setAutoCopyToClipboard(true);
    CardWindow document;
    ASSERT_TRUE(document.showAndWait());
    const QRect number = document.numberOnScreen();

    root.pipeline().entrypointService()->captureFullscreen();
    ASSERT_TRUE(pumpUntil([&] { return !state.isCapturing() && state.lastScreenshot() != nullptr; },
                          test::kEventWaitMs))
        << state.statusMessage().toStdString();
    const std::shared_ptr<ProcessedScreenshot> shot = state.lastScreenshot();
    ASSERT_TRUE(shot);
    EXPECT_FALSE(shot->filePath().has_value());
    ASSERT_TRUE(pumpUntil([&] { return root.clipboard().holdsCopyOf(shot->id()); }))
        << "status \"" << state.statusMessage().toStdString() << "\", clipboard owned "
        << QtClipboardBackend::shared().ownsContents() << ", copy to clipboard "
        << root.settings().autoCopyToClipboard();
    root.quickAccess().dismiss();
    const auto pastedImage = [] {
        return QImage::fromData(toolOutput(QStringLiteral("xclip"),
                                           {"-selection", "clipboard", "-t", "image/png", "-o"}),
                                "PNG");
    };
    const auto offeredTypes = [] {
        QStringList types =
            QString::fromUtf8(toolOutput(QStringLiteral("xclip"),
                                         {"-selection", "clipboard", "-t", "TARGETS", "-o"}))
                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        types.sort();
        return types;
    };
    const QImage before = pastedImage();
    ASSERT_FALSE(before.isNull()) << "the capture is not on the clipboard";
    for (const QPoint& p : probesOver(number)) ASSERT_FALSE(masked(before, p));
    const QStringList typesBefore = offeredTypes();

    // The review of the number, as the redaction command opens it.
    const QRectF box(double(number.left()) / 1920.0, 1.0 - double(number.bottom() + 1) / 1080.0,
                     double(number.width()) / 1920.0, double(number.height()) / 1080.0);
    const QList<PIIDetection> findings = {
        PIIDetection{PIIType::creditCard, QStringLiteral("****-****-****-1111"), box, 0.9f}};
    SingleWindowPresenter<RedactionReviewView>& presenter = root.redactionReview().presenter();
    ASSERT_TRUE(presenter.show(AppCommandController::redactionReviewWindowConfiguration(), true,
                               [&] { return root.redactionReview().makeView(shot, findings); }));
    RedactionReviewView* view = presenter.view();
    QWidget* window = presenter.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }, test::kEventWaitMs));
    pumpFor(300);
    QPushButton* all = view->redactAllButton();
    click(all->mapToGlobal(all->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));

    // Done asks where to save; Escape dismisses the dialog.
    QPushButton* done = view->doneButton();
    ASSERT_TRUE(pumpUntil([&] { return done->isVisible(); }));
    pumpFor(200);
    click(done->mapToGlobal(done->rect().center()));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
            return dialog != nullptr && dialog->isActiveWindow();
        },
        test::kEventWaitMs));
    pumpFor(300);
    saveScreenshot(QStringLiteral("redaction-save-dialog"));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(pumpUntil(
        [&] { return state.statusMessage() == QStringLiteral("Redaction save cancelled"); },
        test::kEventWaitMs))
        << state.statusMessage().toStdString();
    EXPECT_TRUE(window->isVisible()) << "the review stays open for another try";

    const QImage pasted = pastedImage();
    ASSERT_FALSE(pasted.isNull()) << "no image on the clipboard";
    EXPECT_EQ(pasted.size(), shot->cgImage().size());
    for (const QPoint& p : probesOver(number))
        EXPECT_TRUE(masked(pasted, p)) << "pasted image not masked at " << p.x() << "," << p.y();
    EXPECT_EQ(offeredTypes(), typesBefore);
    window->close();
}

// A terminal's line with an address and an international number, which the reading parts after
// "maria." ("maria. lopez@example.org"): the review lists the whole address and the number.
TEST_F(RedactionX11Test, TheReviewOfATerminalLineListsItsAddressAndItsPhoneNumber) {
    ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/xterm")))
        << "xterm is missing: run scripts/install-deps";
    AppState& state = root.state();
    root.settings().setAutoSaveToDisk(false);
    root.settings().setAutoDetectPII(false);
    const QString folder = makeTempFolder(QStringLiteral("terminal"));
    TerminalLook look;
    look.title = QStringLiteral("contacts");
    const Terminal terminal(
        folder + QStringLiteral("/line.txt"),
        QStringLiteral("\nContact: maria.lopez@example.org phone +49 30 1234567\n"),
        QStringLiteral("70x4+200+200"), look);
    ASSERT_TRUE(terminal.started());
    // The terminal is up and its line drawn: some of the screen is black, and stays as it is.
    ASSERT_FALSE(
        settledGrab([](const QImage& screen) { return darkPixels(screen, 64) > 300; }).isNull());

    root.pipeline().entrypointService()->captureFullscreen();
    ASSERT_TRUE(pumpUntil([&] { return !state.isCapturing() && state.lastScreenshot() != nullptr; },
                          test::kEventWaitMs));
    root.quickAccess().dismiss();
    root.router().dispatch(AppCommand::redactLastCapture);
    SingleWindowPresenter<RedactionReviewView>& presenter = root.redactionReview().presenter();
    ASSERT_TRUE(
        pumpUntil([&] { return presenter.view() && presenter.window()->isVisible(); }, 180'000))
        << state.statusMessage().toStdString();
    RedactionReviewView* view = presenter.view();
    QWidget* window = presenter.window();
    QStringList listed;
    for (const PIIDetection& finding : view->detections())
        listed.append(piiTypeText(finding.type) + QLatin1Char(' ') + finding.text);
    EXPECT_TRUE(listed.contains(QStringLiteral("email m***@example.org")))
        << listed.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("phone ***-***-4567")))
        << listed.join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    pumpFor(500);
    window->grab().save(screenshotPath(QStringLiteral("redaction-review-terminal-line")));
    saveScreenshot(QStringLiteral("redaction-review-terminal-line-screen"));

    QPushButton* all = view->redactAllButton();
    click(all->mapToGlobal(all->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));
    pumpFor(300);
    window->grab().save(screenshotPath(QStringLiteral("redaction-review-terminal-line-redacted")));
    window->close();
}

// A render that fails leaves the review open on the unmasked screenshot with the reason under
// its buttons, and no Done.
TEST_F(RedactionX11Test, AFailedRenderShowsItsReasonInTheWindow) {
    QImage image(1200, 700, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(48);
        p.setFont(font);
        p.drawText(QPoint(80, 300), kCardNumber);
    }
    const auto shot = ProcessedScreenshot::make(image, CaptureContext{});
    int saves = 0, copies = 0;
    RedactionReviewView::Dependencies d;
    d.appState = &root.state();
    d.saveDerivedImage = [&](QImage, std::shared_ptr<ProcessedScreenshot> s,
                             QString) -> QCoro::Task<std::shared_ptr<ProcessedScreenshot>> {
        ++saves;
        co_return s;
    };
    d.copyImage = [&](const QImage&) { ++copies; };
    d.replaceCopiedCapture = [](std::shared_ptr<ProcessedScreenshot>) -> QCoro::Task<bool> {
        co_return false;
    };
    d.redact = [](QImage, QList<QRectF>) -> QCoro::Task<QImage> {
        throw RedactionRenderError();
        co_return QImage();
    };
    RedactionReviewController controller(std::move(d));
    const QList<PIIDetection> findings = {PIIDetection{PIIType::creditCard,
                                                       QStringLiteral("****-****-****-1111"),
                                                       QRectF(0.05, 0.55, 0.5, 0.08), 0.9f}};
    ASSERT_TRUE(
        controller.presenter().show(AppCommandController::redactionReviewWindowConfiguration(),
                                    true, [&] { return controller.makeView(shot, findings); }));
    RedactionReviewView* view = controller.presenter().view();
    QWidget* window = controller.presenter().window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, test::kEventWaitMs));
    pumpFor(300);
    QPushButton* all = view->redactAllButton();
    click(all->mapToGlobal(all->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return view->failureLabel()->isVisible(); }, test::kEventWaitMs));
    const QString expected =
        QStringLiteral("Redaction failed: ") + QString::fromUtf8(RedactionRenderError().what());
    EXPECT_EQ(view->failureLabel()->text(), expected);
    EXPECT_EQ(root.state().statusMessage(), expected);
    EXPECT_FALSE(view->doneButton()->isVisible());
    EXPECT_TRUE(view->redactAllButton()->isVisible());
    xdotool({"key", "Return"});
    pumpFor(300);
    window->grab().save(screenshotPath(QStringLiteral("redaction-render-failed")));
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(copies, 0);
    window->close();
}

}  // namespace