// The application's real object graph, built headless: every command the menu, the shortcuts and
// the URL scheme can send reaches a real service or a named stand-in, and nothing in the wiring is
// left empty.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <memory>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "app/CompositionRoot.h"
#include "app/URLSchemeHandler.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/CapturePipeline.h"
#include "editing/AnnotationOverlayView.h"
#include "editing/BeautifyPreviewView.h"
#include "editing/CaptureDistributionService.h"
#include "editing/PinnedScreenshotManager.h"
#include "editing/RedactionRenderer.h"
#include "editing/RedactionReviewView.h"
#include "enrichment/EmbeddingStore.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryLoader.h"
#include "model/AppCommandRouter.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "model/ScreenshotItem.h"
#include "model/ScreenshotMetadata.h"
#include "onboarding/OnboardingTipsController.h"
#include "onboarding/OnboardingView.h"
#include "platform/concurrency/Tasks.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"
#include "platform/system/InstallLocation.h"
#include "platform/system/LoginItem.h"
#include "platform/system/MemoryRelease.h"
#include "preferences/PreferencesWindowController.h"

namespace tavrine {
namespace {

// Builds one complete CompositionRoot and a command controller on top of it, then lets the tests
// drive both as the running application would. Commands go into the root's router, which hands
// them to the controller; the controller calls the services through the routing and dependencies
// it got from the root. Results are read back from the shared AppState, the presenters' windows,
// the clipboard, files on disk and the captured log. Most of that work is asynchronous, so the
// tests spin the event loop until a condition holds. Windows have to be closed and the controller
// ended while the root still exists.
class CompositionRootTest : public ::testing::Test {
protected:
    CompositionRootTest() {
        // Set before a command can run, so that saves land in a temporary folder.
        root.settings().setSaveDirectory(test::makeTempFolder(QStringLiteral("shots")));
        controller = std::make_unique<AppCommandController>(
            onboarding, history, annotation, root.routing(), root.controllerDependencies());
        // The handler looks `controller` up when a command arrives, not when it is registered. No
        // command may be dispatched after the destructor has reset the pointer.
        root.router().registerHandler(
            [this](const AppCommand& command) { controller->handle(command); });
    }
    // Takes things down in the opposite order of their use: first the windows, whose content still
    // refers to the controller's services, then the controller, then the members in reverse order
    // of declaration.
    ~CompositionRootTest() override {
        // A presenter has no window until its feature was opened, and a test opens few of them,
        // hence the null check.
        for (FeatureWindowController* c : {&onboarding, &history, &annotation})
            if (QWidget* w = c->presenter.window()) w->close();
        if (QWidget* w = root.preferences().presenter().window()) w->close();
        if (QWidget* w = root.beautifyPreview().presenter.window()) w->close();
        if (QWidget* w = root.redactionReview().presenter().window()) w->close();
        controller.reset();
        // Runs the event loop while the root is still alive, so that deletions and calls posted by
        // the closing windows are handled before the objects behind them go.
        QTest::qWait(50);
    }

    // One flat colour, so there is no text to recognise. Later checks count on the size of 64 by
    // 48: the padded width in the beautify test and the centre pixel (32, 24) in the redaction
    // tests derive from it.
    void giveLastScreenshot() {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        CaptureContext context;
        context.timestamp = QDateTime::currentDateTime();
        root.state().setLastScreenshot(ProcessedScreenshot::make(image, context));
    }
    // The last screenshot, saved into the save folder.
    std::shared_ptr<ProcessedScreenshot> giveSavedLastScreenshot() {
        // The pointer is fetched from the state, so the caller holds the very object the state
        // has, with its file path set once the save is through.
        giveLastScreenshot();
        auto shot = root.state().lastScreenshot();
        bool saved = false;
        // The save is a coroutine; `saved` turns true after the await, and the wait below runs the
        // event loop that carries it there.
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<QString> saving = root.artifacts().saveScreenshot(shot);
            co_await std::move(saving);
            saved = true;
        });
        // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which a function with a
        // result does not allow.
        EXPECT_TRUE(QTest::qWaitFor([&] { return saved; }, test::kEventWaitMs));
        return shot;
    }
    // A finding as the enrichment stores it, measured on the screenshot as it is now.
    void giveFinding(const QUuid& id) {
        // The box is given in fractions of the image and lies around its middle (0.4 + 0.2 / 2 =
        // 0.5 in height), so the centre pixel shows whether masking took place. Storing the
        // finding makes the redact command open its window instead of scanning.
        PIIDetectionResult result;
        result.screenshotID = id;
        result.detections = {PIIDetection{PIIType::creditCard,
                                          QStringLiteral("****-****-****-1111"),
                                          QRectF(0.1, 0.4, 0.8, 0.2), 0.9f}};
        root.state().setPIIResult(result);
    }
    // Null when the history has no entry with this id. The pointer leads to the list's own
    // element, so look the record up again after a step that changes the history.
    const ScreenshotItem* record(const QUuid& id) {
        for (const ScreenshotItem& item : root.state().recentScreenshots())
            if (item.id == id) return &item;
        return nullptr;
    }
    BeautifyPreviewView* openBeautifyWhenRendered() {
        root.router().dispatch(AppCommand::beautifyLastCapture);
        BeautifyPreviewView* view = root.beautifyPreview().presenter.view();
        EXPECT_NE(view, nullptr);
        if (view) {
            // Clicking a disabled button does nothing in Qt, so a test that clicked Save before
            // the rendering ended would wait for a message that does not come.
            EXPECT_TRUE(QTest::qWaitFor([&] { return view->saveButton()->isEnabled(); },
                                        test::kEventWaitMs));
        }
        // Can be null after a failed expectation; callers assert on it before use.
        return view;
    }
    // Waits for the message itself: a command that reads the pixels again (a redaction's fresh
    // scan starts recognition engines of its own) takes as long as a loaded machine needs.
    bool statusBecomes(const QString& text) {
        // The condition is tested before the first wait, so a message left from an earlier step
        // succeeds at once. Clear the status first where the expected text may already stand
        // there.
        return QTest::qWaitFor([&] { return root.state().statusMessage() == text; },
                               test::kEventWaitMs);
    }

    // Declared first so that it listens before the root is constructed and still does while the
    // root is destroyed: messages written during construction are checked too.
    test::LogCapture logs;
    // Stands before the window controllers and the command controller, so it is built before them
    // and outlives them.
    CompositionRoot root;
    FeatureWindowController onboarding;
    FeatureWindowController history;
    FeatureWindowController annotation;
    // A pointer, so that the destructor can end the controller ahead of the members it was given.
    std::unique_ptr<AppCommandController> controller;
};

TEST_F(CompositionRootTest, NothingInTheWiringIsLeftEmpty) {
    // The tables are written by hand: a field added to one of these structs is not checked until
    // it gets a row here. The name in each row tells which entry a failure means.
    const AppCommandController::Routing r = root.routing();
    const std::pair<const char*, bool> routing[] = {
        {"captureArea", bool(r.captureArea)},
        {"captureWindow", bool(r.captureWindow)},
        {"captureFullscreen", bool(r.captureFullscreen)},
        {"captureRepeat", bool(r.captureRepeat)},
        {"captureDelayed", bool(r.captureDelayed)},
        {"cancelDelayedCapture", bool(r.cancelDelayedCapture)},
        {"copyLastImage", bool(r.copyLastImage)},
        {"copyLastAsMarkdown", bool(r.copyLastAsMarkdown)},
        {"copyLastWithCitation", bool(r.copyLastWithCitation)},
        {"copyLastOCRText", bool(r.copyLastOCRText)},
        {"saveLastCapture", bool(r.saveLastCapture)},
        {"showTip", bool(r.showTip)},
    };
    // EXPECT lets the loop go on, so one run lists all the empty entries instead of stopping at
    // the first.
    for (const auto& [name, set] : routing) EXPECT_TRUE(set) << "routing." << name;

    const AppCommandController::Dependencies c = root.controllerDependencies();
    const std::pair<const char*, bool> controller[] = {
        {"state", c.state != nullptr},
        {"settings", c.settings != nullptr},
        {"clock", c.clock != nullptr},
        {"makeOnboardingView", bool(c.makeOnboardingView)},
        {"makeHistoryView", bool(c.makeHistoryView)},
        {"makeAnnotationView", bool(c.makeAnnotationView)},
        {"makeBeautifyView", bool(c.makeBeautifyView)},
        {"makeRedactionReviewView", bool(c.makeRedactionReviewView)},
        {"beautifyPresenter", c.beautifyPresenter != nullptr},
        {"redactionReviewPresenter", c.redactionReviewPresenter != nullptr},
        {"showPreferences", bool(c.showPreferences)},
        {"pin", bool(c.pin)},
        {"detectPII", bool(c.detectPII)},
        {"saveDerivedImage", bool(c.saveDerivedImage)},
        {"publishedPermissionStatus", bool(c.publishedPermissionStatus)},
        {"refreshPassiveStatus", bool(c.refreshPassiveStatus)},
        {"runsFromApplicationsFolder", bool(c.runsFromApplicationsFolder)},
    };
    for (const auto& [name, set] : controller) EXPECT_TRUE(set) << "controller." << name;

    // Being set is all that is asked here; whether an entry does its work is shown by the tests
    // that call it, such as those for loading the embeddings and the login item.
    const AppDelegate::Dependencies d = root.delegateDependencies();
    const std::pair<const char*, bool> delegate[] = {
        {"state", d.state != nullptr},
        {"settings", d.settings != nullptr},
        {"router", d.router != nullptr},
        {"notifications", d.notifications != nullptr},
        {"clock", d.clock != nullptr},
        {"scheduler", d.scheduler != nullptr},
        {"isRunningTests", bool(d.isRunningTests)},
        {"runsFromApplicationsFolder", bool(d.runsFromApplicationsFolder)},
        {"removeTemporaryCaptureFiles", bool(d.removeTemporaryCaptureFiles)},
        {"relaunchInstalledCopyIfTranslocated", bool(d.relaunchInstalledCopyIfTranslocated)},
        {"loadHistory", bool(d.loadHistory)},
        {"loadEmbeddingStore", bool(d.loadEmbeddingStore)},
        {"auditHistoryStoragePermissions", bool(d.auditHistoryStoragePermissions)},
        {"startDiagnostics", bool(d.startDiagnostics)},
        {"registerHotKeys", bool(d.registerHotKeys)},
        {"ensureDirectory", bool(d.ensureDirectory)},
        {"loginItemStatus", bool(d.loginItemStatus)},
        {"registerLoginItem", bool(d.registerLoginItem)},
        {"handleURL", bool(d.handleURL)},
        {"flushHistory", bool(d.flushHistory)},
        {"launchFlow.takePendingCaptureResume", bool(d.launchFlow.takePendingCaptureResume)},
        {"launchFlow.refreshPassiveStatus", bool(d.launchFlow.refreshPassiveStatus)},
        {"launchFlow.validateInteractively", bool(d.launchFlow.validateInteractively)},
        {"launchFlow.prewarmWindowContent", bool(d.launchFlow.prewarmWindowContent)},
        {"launchFlow.prewarmAreaCapture", bool(d.launchFlow.prewarmAreaCapture)},
        {"makeRouting", bool(d.makeRouting)},
    };
    for (const auto& [name, set] : delegate) EXPECT_TRUE(set) << "delegate." << name;

    // A failed automatic save is told on the desktop.
    EXPECT_TRUE(bool(root.pipeline().dependencies().reportSaveFailure));
    // The pipeline and its execution service hold separate dependencies. A reporter handed to one
    // of them alone would leave the other silent, so both are asked.
    EXPECT_TRUE(bool(root.pipeline().executionService()->dependencies().reportSaveFailure));

    // The state has its history worker and its embedding store: no complaint at launch.
    EXPECT_NE(root.state().historyPersistence(), nullptr);
    EXPECT_NE(root.state().embeddingStore(), nullptr);
    // Holds for the root's construction as well, because the log capture is older than the root.
    EXPECT_FALSE(logs.contains(QStringLiteral("AppState made without")));
}

// Every command, sent through the router as the menu, the shortcuts and the URL handler send it,
// and what shows that it arrived.
TEST_F(CompositionRootTest, EveryCommandReachesItsService) {
    root.settings().setHasCompletedOnboarding(true);
    // One row of the table: the command, the state it starts from, and a check that is called
    // after the dispatch and may itself wait on the event loop.
    struct Case {
        AppCommand command;
        bool needsLastScreenshot;
        std::function<bool()> arrived;
    };
    // The rows run from top to bottom on one graph, and some build on earlier ones: the cancel row
    // ends the countdown the row before it started, before a live capture can begin. Keep these
    // two together and in this order.
    const Case cases[] = {
        {AppCommand::captureDelayed(CaptureMode::area, 5), false,
         [&] { return root.state().isCountingDown(); }},
        {AppCommand::cancelDelayedCapture, false,
         [&] { return !root.state().isCountingDown() && !root.state().isCapturing(); }},
        {AppCommand::copyLastImage, false,
         [&] { return statusBecomes(QStringLiteral("No screenshot available")); }},
        {AppCommand::copyLastImage, true,
         [&] { return statusBecomes(QStringLiteral("Copied image")); }},
        {AppCommand::copyLastAsMarkdown, true,
         [&] { return statusBecomes(QStringLiteral("Copied as Markdown")); }},
        {AppCommand::copyLastWithCitation, true,
         [&] { return statusBecomes(QStringLiteral("Copied with citation")); }},
        {AppCommand::copyLastOCRText, false,
         [&] { return statusBecomes(QStringLiteral("No OCR text available")); }},
        {AppCommand::saveLastCapture, false,
         [&] { return statusBecomes(QStringLiteral("No screenshot available")); }},
        // The saved screenshot is enriched through the composition's queue to its end.
        {AppCommand::saveLastCapture, true,
         [&] {
             // The phase is looked up by the screenshot's id; an id not yet in the map yields a
             // default value, so the wait goes on until enrichment reports its end.
             const auto shot = root.state().lastScreenshot();
             // The message comes first, then the wait for the enrichment. Waiting to the end also
             // keeps this row's background work from running on into the next rows.
             return statusBecomes(QStringLiteral("Saved to disk")) && shot &&
                    QTest::qWaitFor(
                        [&] {
                            return root.state().previewPhasesByScreenshotID().value(shot->id()) ==
                                   CapturePreviewPhase::enrichmentComplete;
                        },
                        test::kEventWaitMs);
         }},
        {AppCommand::annotateLastCapture, true,
         [&] {
             // The cast yields null when there is no content or content of another type, and the
             // && then stops before the window is dereferenced.
             return qobject_cast<AnnotationOverlayView*>(annotation.presenter.contentView()) &&
                    annotation.presenter.window()->windowTitle() ==
                        QStringLiteral("Annotate Screenshot");
         }},
        {AppCommand::pinScreenshot, true,
         [&] {
             // A count of exactly one works because this is the sole row that pins. A second
             // pinning row would find two panels.
             const QList<PinnedScreenshotPanel*>& panels = root.pinnedScreenshots().pinnedWindows();
             return panels.size() == 1 && panels.front()->isVisible();
         }},
        {AppCommand::beautifyLastCapture, true,
         [&] {
             auto* view = root.beautifyPreview().presenter.view();
             // Compares the screenshot itself, not its looks: all the test images are alike, so
             // equal pixels would prove nothing. The rendering is then waited out before the next
             // row replaces the screenshot.
             return view && view->screenshot() == root.state().lastScreenshot() &&
                    QTest::qWaitFor([&] { return !view->model().isProcessing(); },
                                    test::kEventWaitMs);
         }},
        // The plain last screenshot holds no text: the scan finds nothing.
        {AppCommand::redactLastCapture, true,
         [&] { return statusBecomes(QStringLiteral("No PII detected")); }},
        {AppCommand::showHistory, false, [&] { return history.presenter.window() != nullptr; }},
        {AppCommand::showSettings, false,
         [&] { return root.preferences().presenter().window() != nullptr; }},
        {AppCommand::showPermissionRepair, false,
         [&] {
             return QTest::qWaitFor(
                 [&] {
                     // Both signs are awaited together, the view and the log line. The text stops
                     // after "state=", so the check does not depend on which state is reported.
                     return qobject_cast<OnboardingView*>(onboarding.presenter.contentView()) &&
                            logs.contains(QStringLiteral("funnel_event=onboarding_opened state="));
                 },
                 test::kEventWaitMs);
         }},
    };
    // Each pass sets up its own starting point: status cleared, last screenshot given or removed,
    // then dispatch, then the check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.name().toStdString() +
                     (c.needsLastScreenshot ? " with a last screenshot" : ""));
        // Several rows expect the same words, "No screenshot available" for one. Without the
        // clearing, a message from an earlier row could pass for this row's.
        root.state().setStatusMessage(QString());
        // The other branch sets null on purpose: the screenshot of the row before would otherwise
        // still be there, and the rows about a missing screenshot would copy or save it.
        if (c.needsLastScreenshot)
            giveLastScreenshot();
        else
            root.state().setLastScreenshot(nullptr);
        root.router().dispatch(c.command);
        // On failure the status message is printed, which usually tells what the command did
        // instead.
        EXPECT_TRUE(c.arrived()) << root.state().statusMessage().toStdString();
    }
    // The share tip after the Markdown copies and the save, the edit tip before each editor: the
    // tips controller shows the first of them, the run's one tip.
    EXPECT_TRUE(root.tips().hasShownTipThisSession());
    // Rests on the order of the rows: with an editor's row moved above the Markdown copy, the edit
    // tip would be the one shown.
    EXPECT_TRUE(logs.contains(QStringLiteral("funnel_event=contextual_tip_shown tip=share")));
    // Nothing stands in for a feature any more.
    EXPECT_TRUE(logs.messages(QStringLiteral("StandIn")).isEmpty());
}

// The live captures need a display: headless, their routing entries are checked to lead to the
// pipeline's entry service without being run.
TEST_F(CompositionRootTest, TheLiveCaptureCommandsLeadToTheEntryService) {
    const AppCommandController::Routing r = root.routing();
    EXPECT_TRUE(r.captureArea && r.captureWindow && r.captureFullscreen && r.captureRepeat);
    EXPECT_NE(root.pipeline().entrypointService(), nullptr);
}

TEST_F(CompositionRootTest, URLsReachTheCommandsThroughTheRouter) {
    // The two URLs cover two owners: the settings window belongs to the root, the history window
    // to the fixture's controller, which is reached through the registered handler.
    root.urlHandler().handle(QStringLiteral("tavrine://settings"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return root.preferences().presenter().window() != nullptr; },
                                test::kEventWaitMs));
    QTest::qWait(600);  // past the handler's throttle
    root.urlHandler().handle(QStringLiteral("tavrine://history"));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return history.presenter.window() != nullptr; }, test::kEventWaitMs));
}

TEST_F(CompositionRootTest, TheLaunchLoadsTheEncryptedEmbeddingStoreWithoutAnError) {
    // The load is started through the delegate's dependency, the entry the launch itself uses, so
    // the wiring is tested along with the store.
    const AppDelegate::Dependencies d = root.delegateDependencies();
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<void> loading = d.loadEmbeddingStore();
        co_await std::move(loading);
        done = true;
    });
    // ASSERT, since the checks below mean nothing while the load is still under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    // The state holds its store by a base type; the cast shows that the real store stands behind
    // it.
    EXPECT_NE(dynamic_cast<EmbeddingStore*>(root.state().embeddingStore().get()), nullptr);
    // Looks at the whole log since before the root was built, so an error from another part of the
    // start fails the test too.
    for (const LogRecord& r : logs.records())
        EXPECT_NE(r.level, LogLevel::Error) << r.fullMessage.toStdString();
}

TEST_F(CompositionRootTest, TheLoginItemStartsThisBundlesLauncherAndComesBackAfterAMove) {
    const QString entry = LoginItem::defaultAutostartFile();
    const QString launcher = InstallLocation::bundlePath() + QStringLiteral("/tavrine");
    // Reads the command line back from the autostart file. A file that cannot be opened and one
    // without an Exec line both give an empty optional. `mid(5)` cuts off the five characters of
    // "Exec=", so "Exec=/a/tavrine" leaves "/a/tavrine", which becomes a list of one argument.
    auto execArguments = [&] {
        QFile f(entry);
        if (!f.open(QIODevice::ReadOnly)) return std::optional<QStringList>();
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("Exec=")))
                return LoginItem::execArguments(line.mid(5));
        return std::optional<QStringList>();
    };
    // The switch in the preferences.
    ASSERT_FALSE(root.preferences().dependencies().loginItem->registerLoginItem().has_value());
    // An empty optional equals no list, so a missing file or Exec line fails here as well.
    EXPECT_EQ(execArguments(), QStringList{launcher});
    const AppDelegate::Dependencies d = root.delegateDependencies();
    EXPECT_EQ(d.loginItemStatus(), LoginItem::Status::enabled);

    // An entry left by a copy that was moved away since: the launch points it here again.
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Names a launcher in a fresh temporary folder where none was put, as an entry does whose
    // application has moved.
    f.write("[Desktop Entry]\nType=Application\nExec=" +
            QFile::encodeName(test::makeTempFolder(QStringLiteral("moved")) +
                              QStringLiteral("/Tavrine.app/tavrine")) +
            "\n");
    // QFile buffers its writes; closing puts the entry on disk before the status call reads it.
    f.close();
    // Asking for the status through the delegate has an effect: it also rewrites the stale entry,
    // which the next line reads from the file. The two lines must stay in this order.
    EXPECT_EQ(d.loginItemStatus(), LoginItem::Status::enabled);
    EXPECT_EQ(execArguments(), QStringList{launcher});
    // Removes the entry again, so the tests that follow do not find it.
    ASSERT_FALSE(root.preferences().dependencies().loginItem->unregisterLoginItem().has_value());
}

TEST_F(CompositionRootTest, TheLaunchLoadKeepsOnlyTheEmbeddingsOfTheHistorysScreenshots) {
    // A key store for this test alone: the store file is sealed.
    struct KeyStoreForTheTest {
        // The fresh key store goes in before HistoryCrypto is reset, so what the crypto sets up
        // afterwards comes from this store.
        KeyStoreForTheTest() {
            KeychainHelper::setKeyStore(std::make_shared<InMemoryKeyStore>());
            HistoryCrypto::resetForTesting();
        }
        // Done in a destructor so that it also runs when an ASSERT leaves the test early; the next
        // test then does not inherit this key store.
        ~KeyStoreForTheTest() {
            HistoryCrypto::resetForTesting();
            KeychainHelper::setKeyStore(nullptr);
        }
    } keyStore;
    auto* store = dynamic_cast<EmbeddingStore*>(root.state().embeddingStore().get());
    ASSERT_NE(store, nullptr);
    giveLastScreenshot();
    const QUuid kept = root.state().lastScreenshot()->id();
    // Puts the first screenshot into the history. The id `gone` below is not added, which is the
    // whole difference between the two.
    root.state().addScreenshot(*root.state().lastScreenshot());
    const QUuid gone = QUuid::createUuid();
    {
        // An earlier run stored both; the second screenshot has left the history since.
        EmbeddingStore earlier(store->storeURL(), store->modelVersion());
        // A second store object over the same file and model version plays the earlier run. It is
        // gone at the end of the block, before the state's own store loads the file.
        QCoro::waitFor(earlier.load());
        QCoro::waitFor(earlier.upsert(gone, {0, 1}, QStringLiteral("g")));
        QCoro::waitFor(earlier.upsert(kept, {1, 0}, QStringLiteral("k")));
        // Comes after both upserts, so that the file holds both vectors when the launch reads it.
        QCoro::waitFor(earlier.persist());
    }
    const AppDelegate::Dependencies d = root.delegateDependencies();
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<void> loading = d.loadEmbeddingStore();
        co_await std::move(loading);
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    const std::vector<EmbeddingEntry> entries = QCoro::waitFor(store->entries());
    // Two vectors were stored and one is expected. ASSERT, because `front()` on an empty vector is
    // undefined.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().screenshotID, kept);
}

// The launch over a history file that cannot be read (here: bytes no key opens) leaves the
// embedding store as it is: every stored vector is still there once the history can be read.
TEST_F(CompositionRootTest, AnUnreadableHistoryAtLaunchKeepsEveryStoredEmbedding) {
    // Declared ahead of the other locals, so it is destroyed after them and the keys stay in place
    // while the launch delegate runs.
    struct KeyStoreForTheTest {
        KeyStoreForTheTest() {
            KeychainHelper::setKeyStore(std::make_shared<InMemoryKeyStore>());
            HistoryCrypto::resetForTesting();
        }
        ~KeyStoreForTheTest() {
            HistoryCrypto::resetForTesting();
            KeychainHelper::setKeyStore(nullptr);
        }
    } keyStore;
    auto* store = dynamic_cast<EmbeddingStore*>(root.state().embeddingStore().get());
    ASSERT_NE(store, nullptr);
    {
        EmbeddingStore earlier(store->storeURL(), store->modelVersion());
        QCoro::waitFor(earlier.load());
        // Neither random id is in the history. A launch that took the unreadable history for an
        // empty one would therefore drop both vectors, which is the case this test catches.
        QCoro::waitFor(earlier.upsert(QUuid::createUuid(), {0, 1}, QStringLiteral("a")));
        QCoro::waitFor(earlier.upsert(QUuid::createUuid(), {1, 0}, QStringLiteral("b")));
        QCoro::waitFor(earlier.persist());
    }
    // Gives an empty array when the file cannot be opened.
    auto readAll = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray storedEmbeddings = readAll(store->storeURL());
    // Without this, two failed reads would compare equal at the end and the test would pass on
    // nothing.
    ASSERT_FALSE(storedEmbeddings.isEmpty());
    const QString historyFile = root.state().historyFileURL();
    // The history's folder need not exist yet; `mkpath` also succeeds when it does.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(historyFile).absolutePath()));
    {
        // The block closes the file, so the bytes are on disk before the launch reads them. The
        // count returned by the write is checked against the full 200.
        QFile f(historyFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(QByteArray(200, '\x5a')), 200);
    }

    // The real launch sequence, less what reaches the desktop.
    root.settings().setHasCompletedOnboarding(true);
    AppDelegate::Dependencies d = root.delegateDependencies();
    // Answers no, so that the delegate takes the launch path it follows outside tests.
    d.isRunningTests = [] { return false; };
    // A fixed answer, so the launch does not depend on where the test program lies.
    d.runsFromApplicationsFolder = [] { return true; };
    // These entries are emptied and the launch below runs without them; loading the history and
    // the embeddings stays wired as the root made it.
    d.removeTemporaryCaptureFiles = {};
    d.startDiagnostics = {};
    d.registerHotKeys = {};
    d.loginItemStatus = {};
    d.launchFlow = {};
    bool audited = false;
    // Replaces the real audit with a flag that the test takes as the sign that the launch has got
    // past its loading. The flag is captured by reference and therefore lives outside the
    // delegate's block.
    d.auditHistoryStoragePermissions = [&audited] { audited = true; };
    {
        // The dependencies are moved into the delegate; `d` is not to be used after this.
        AppDelegate delegate(std::move(d));
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(QTest::qWaitFor([&] { return audited; }, test::kEventWaitMs));
    }
    EXPECT_EQ(root.state().statusMessage(), HistoryLoader::unreadableStatusText());
    // Compares the raw bytes of the file, so even a rewrite with fewer vectors would show.
    EXPECT_EQ(readAll(store->storeURL()), storedEmbeddings);
    EXPECT_FALSE(logs.contains("Dropped"));
}

// Text recognition and HEIC images bring large libraries; an application that has only started
// carries neither.
bool libraryLoaded(const char* library) {
    // RTLD_NOLOAD makes dlopen look up a library that is already in the process without bringing
    // it in, so the question does not change its answer. RTLD_LAZY is there because dlopen
    // requires one of the binding modes.
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    // A successful lookup raises the library's reference count; closing the handle gives that
    // reference back.
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}
// Full names with their major version: the lookup goes by name, so a program that moves to another
// major version needs the new name here, or the check would find nothing loaded.
constexpr const char* kLoadedOnFirstUse[] = {"libtesseract.so.5", "libheif.so.1"};
// Before any test ran: a library loaded here is one the program links.
const bool kLoadedAtStart[] = {libraryLoaded(kLoadedOnFirstUse[0]),
                               libraryLoaded(kLoadedOnFirstUse[1])};

// Uses a graph of its own instead of the fixture, with no windows or command controller, since
// just the start is measured.
TEST(CompositionRootLaunch, LeavesTheRecognitionAndHEICLibrariesUnloaded) {
    for (size_t i = 0; i < std::size(kLoadedOnFirstUse); ++i) {
        // Asked before the skip below: a linked library is also loaded now, and the other order
        // would skip the test where it has to fail.
        ASSERT_FALSE(kLoadedAtStart[i]) << kLoadedOnFirstUse[i] << " is linked";
        // Tests share one process. After another test has brought the library in, its presence
        // says nothing about the start, so the test is skipped.
        if (libraryLoaded(kLoadedOnFirstUse[i]))
            GTEST_SKIP() << kLoadedOnFirstUse[i] << " was loaded by an earlier test";
    }
    {
        CompositionRoot root;
        root.settings().setSaveDirectory(test::makeTempFolder(QStringLiteral("shots")));
        const AppDelegate::Dependencies d = root.delegateDependencies();
        bool done = false;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            // History first, embeddings second: loading the embeddings drops those whose
            // screenshots the history does not have.
            QCoro::Task<bool> history = d.loadHistory();
            co_await std::move(history);
            QCoro::Task<void> embeddings = d.loadEmbeddingStore();
            co_await std::move(embeddings);
            done = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    }
    // Comes after the block, so whatever taking the graph down might load is covered too.
    for (const char* library : kLoadedOnFirstUse) EXPECT_FALSE(libraryLoaded(library)) << library;
}

// The release of idle memory that the last screenshot's going starts runs off the main thread;
// it has ended by the time the graph is gone, whenever the graph goes.
TEST(CompositionRootIdleRelease, HasEndedWhenTheGraphIsGone) {
    // Different pauses in milliseconds before the graph goes, so that its destruction meets the
    // release at different stages: just begun, running or already over.
    for (int settle : {0, 1, 5}) {
        SCOPED_TRACE(settle);
        {
            CompositionRoot root;
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            root.state().setLastScreenshot(ProcessedScreenshot::make(image, CaptureContext{}));
            // Replacing the screenshot with null is what sets the release off; the screenshot on
            // the line before exists to be dropped.
            root.state().setLastScreenshot(nullptr);
            // The release is asked for from the event loop.
            QCoreApplication::processEvents();
            QTest::qWait(settle);
        }
        // Read directly after the block without a wait, so a release still running when the root's
        // destructor returned would be counted.
        EXPECT_EQ(IdleMemoryRelease::underWay(), 0);
    }
}

TEST_F(CompositionRootTest, StoredFindingsOpenTheReviewWithEveryFindingSelected) {
    giveLastScreenshot();
    const auto shot = root.state().lastScreenshot();
    PIIDetectionResult result;
    // Findings belong to a screenshot by id; the redact command finds them through it.
    result.screenshotID = shot->id();
    result.detections = {
        PIIDetection{PIIType::email, QStringLiteral("a***@example.com"), QRectF(0.1, 0.5, 0.4, 0.1),
                     0.9f},
        PIIDetection{PIIType::ssn, QStringLiteral("***-**-****"), QRectF(0.1, 0.2, 0.4, 0.1), 0.9f},
    };
    root.state().setPIIResult(result);
    root.router().dispatch(AppCommand::redactLastCapture);
    // Read with no wait after the dispatch: with stored findings the window opens within the
    // command itself.
    RedactionReviewView* view = root.redactionReview().presenter().view();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(root.redactionReview().presenter().window()->windowTitle(),
              QStringLiteral("Review Detected PII"));
    EXPECT_EQ(view->screenshot(), shot);
    EXPECT_EQ(view->detections(), result.detections);
    // Indices into the list of detections: two findings, so 0 and 1 are both selected from the
    // start.
    EXPECT_EQ(view->selectedIndices(), (QSet<int>{0, 1}));
    view->cancelButton()->click();
    EXPECT_EQ(root.redactionReview().presenter().window(), nullptr);
}

// A beautified image saved over the file is the screenshot now: what the history held of the
// unpadded image (text, findings, name, summary, tags) goes at once, the new pixels are read
// again, and a redaction afterwards scans them instead of masking them with the old boxes.
TEST_F(CompositionRootTest, ABeautifySaveLeavesNothingReadFromTheOldPixels) {
    root.settings().setHasCompletedOnboarding(true);
    const auto shot = giveSavedLastScreenshot();
    const QUuid id = shot->id();
    // From here to the finding, the record gets one of everything derived from the pixels, so that
    // the checks after the save have something to see disappear.
    root.state().updateOCRText(id, QStringLiteral("Card 4111 1111 1111 1111"));
    root.state().applyMetadata(ScreenshotMetadata{QStringLiteral("card-details"),
                                                  QStringLiteral("A card number"),
                                                  {QStringLiteral("payment")}},
                               id);
    giveFinding(id);

    root.settings().setBeautifyThemeName(QStringLiteral("Clean"));  // 40 pixels on every side
    BeautifyPreviewView* view = openBeautifyWhenRendered();
    ASSERT_NE(view, nullptr);
    view->saveButton()->click();
    ASSERT_TRUE(statusBecomes(QStringLiteral("Beautified image saved")));
    // Checked as soon as the message appears, with no further wait: the old findings must be gone
    // by then, not once the new reading ends.
    EXPECT_FALSE(root.state().piiResultsByScreenshotID().contains(id));
    // Looked up after the save, since the record is changed by it.
    const ScreenshotItem* item = record(id);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->ocrText.has_value());
    EXPECT_FALSE(item->smartFileName.has_value());
    EXPECT_FALSE(item->summary.has_value());
    EXPECT_TRUE(item->autoTags.isEmpty());
    // The 64 pixels of the image plus 40 on the left and 40 on the right: 144.
    EXPECT_EQ(item->width, 64 + 80);
    // The beautified image is read again (a plain colour: no text).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return root.state().previewPhasesByScreenshotID().value(id) ==
                   CapturePreviewPhase::enrichmentComplete;
        },
        test::kEventWaitMs));
    // Asked a second time, now that the new pixels were read: the first check shows that the old
    // findings went, this one that the enrichment brought none back.
    EXPECT_FALSE(root.state().piiResultsByScreenshotID().contains(id));

    root.state().setStatusMessage(QString());
    root.router().dispatch(AppCommand::redactLastCapture);
    // This message comes from a scan that found nothing. With the old finding still stored, the
    // command would have opened the window with its outdated box.
    EXPECT_TRUE(statusBecomes(QStringLiteral("No PII detected")));
    EXPECT_EQ(root.redactionReview().presenter().window(), nullptr);
}

// Windows opened on the screenshot before its redaction hold the unmasked pixels: once the masked
// image is saved, their Save refuses to write over it and says why; the file stays masked.
TEST_F(CompositionRootTest, WindowsOpenedBeforeARedactionRefuseToSaveOverIt) {
    root.settings().setHasCompletedOnboarding(true);
    const auto shot = giveSavedLastScreenshot();
    // The path is an optional that is set because the screenshot was saved; dereferencing it would
    // be undefined for one that was not.
    const QString path = *shot->filePath();
    // QPointer turns null when the widget is deleted, so the assertions further down can tell an
    // open window from one that closed itself.
    QPointer<BeautifyPreviewView> beautify = openBeautifyWhenRendered();
    ASSERT_TRUE(beautify);
    root.router().dispatch(AppCommand::annotateLastCapture);
    QPointer<AnnotationOverlayView> annotate =
        qobject_cast<AnnotationOverlayView*>(annotation.presenter.contentView());
    ASSERT_TRUE(annotate);

    // Stored after both windows were opened, so they hold the image from before the mask.
    giveFinding(shot->id());
    root.router().dispatch(AppCommand::redactLastCapture);
    RedactionReviewView* review = root.redactionReview().presenter().view();
    ASSERT_NE(review, nullptr);
    review->redactAllButton()->click();
    // Done is clicked after the masking has finished, because it is the masked image that gets
    // saved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return review->model().hasRedacted(); }, test::kEventWaitMs));
    review->doneButton()->click();
    ASSERT_TRUE(statusBecomes(QStringLiteral("Redacted 1 item(s)")));
    // Read back from the file and brought to one pixel format, so the comparisons here and at the
    // end do not depend on how the file stores its colours.
    const QImage masked = QImage(path).convertToFormat(QImage::Format_RGB32);
    // The centre lies inside the finding's box: 0.1 to 0.9 of 64 is 6.4 to 57.6 across, 0.4 to 0.6
    // of 48 is 19.2 to 28.8 down, and (32, 24) falls within both.
    ASSERT_EQ(masked.pixel(32, 24), redactionFillColor().rgb());

    // Taken from the exception itself, so the expected messages follow its wording.
    const QString why = QString::fromUtf8(SupersededImageError().what());
    ASSERT_TRUE(beautify);
    beautify->saveButton()->click();
    EXPECT_TRUE(statusBecomes(QStringLiteral("Save failed: ") + why));
    // The window stays open after the refusal, so what was done in it is not lost.
    EXPECT_NE(root.beautifyPreview().presenter.window(), nullptr);
    annotate->saveButton()->click();
    EXPECT_TRUE(statusBecomes(QStringLiteral("Overwrite failed: ") + why));
    ASSERT_TRUE(annotate) << "the editor saved and closed";
    // `isVisibleTo` asks whether the label would show whenever the editor does, which does not
    // depend on the window being on a screen.
    EXPECT_TRUE(annotate->messageLabel()->isVisibleTo(annotate));
    EXPECT_EQ(annotate->messageLabel()->text(), QStringLiteral("Overwrite failed: ") + why);
    EXPECT_NE(annotation.presenter.window(), nullptr);
    // Compares the whole image, not the centre alone, so a write that kept the mask but changed
    // the rest would be caught.
    EXPECT_EQ(QImage(path).convertToFormat(QImage::Format_RGB32), masked);
}

// Every other writer of a screenshot's pixels after a redaction: a pin opened before it and the
// beautify window copy nothing (the clipboard keeps the masked image the review put there); the
// panel's unmasked capture is neither copied, saved nor made the last screenshot once another
// capture is the last; the commands of the last screenshot copy the masked image.
TEST_F(CompositionRootTest, WritersOfTheImageBeforeARedactionRefuseAfterIt) {
    root.settings().setHasCompletedOnboarding(true);
    const auto shot = giveSavedLastScreenshot();
    root.router().dispatch(AppCommand::pinScreenshot);
    // ASSERT, since the next line takes the first element and an empty list has none.
    ASSERT_EQ(root.pinnedScreenshots().pinnedWindows().size(), 1);
    QPointer<PinnedScreenshotPanel> pin = root.pinnedScreenshots().pinnedWindows().first();
    QPointer<BeautifyPreviewView> beautify = openBeautifyWhenRendered();
    ASSERT_TRUE(beautify);

    giveFinding(shot->id());
    root.router().dispatch(AppCommand::redactLastCapture);
    RedactionReviewView* review = root.redactionReview().presenter().view();
    ASSERT_NE(review, nullptr);
    review->redactAllButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return review->model().hasRedacted(); }, test::kEventWaitMs));
    review->doneButton()->click();
    ASSERT_TRUE(statusBecomes(QStringLiteral("Redacted 1 item(s)")));
    const QRgb mask = redactionFillColor().rgb();
    // The image on the clipboard, as an image or as PNG bytes.
    auto clipboardMasked = [&] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (!data) return false;
        QImage held = qvariant_cast<QImage>(data->imageData());
        if (held.isNull()) held = QImage::fromData(data->data(QStringLiteral("image/png")), "PNG");
        held = held.convertToFormat(QImage::Format_RGB32);
        return !held.isNull() && held.pixel(held.width() / 2, held.height() / 2) == mask;
    };
    // The starting point for what follows: the masked image is on the clipboard, so a later copy
    // of the unmasked one would be noticed.
    ASSERT_TRUE(clipboardMasked());

    const QString why = QString::fromUtf8(SupersededImageError().what());
    root.state().setStatusMessage(QString());
    ASSERT_TRUE(pin);
    pin->view()->copyButton()->click();
    // Compared at once, without waiting: the refusal is reported within the click.
    EXPECT_EQ(root.state().statusMessage(), why);
    EXPECT_TRUE(clipboardMasked()) << "the pin copied the unmasked image";

    root.state().setStatusMessage(QString());
    ASSERT_TRUE(beautify);
    beautify->copyButton()->click();
    EXPECT_EQ(root.state().statusMessage(), why);
    EXPECT_TRUE(clipboardMasked()) << "the beautify window copied the unmasked image";

    // The panel still holds the capture as taken; another capture became the last screenshot.
    const auto redacted = root.state().lastScreenshot();
    ASSERT_EQ(redacted->id(), shot->id());
    // The redacted image keeps the id and has a higher generation, while `shot` is still the
    // object with the earlier one. This is the pair of facts that marks `shot` as outdated.
    ASSERT_GT(redacted->generation(), shot->generation());
    // Another screenshot takes the last place, so the refusal below cannot come from comparing
    // `shot` with the last screenshot alone.
    giveLastScreenshot();
    const auto other = root.state().lastScreenshot();
    for (CaptureQuickAction action : {CaptureQuickAction::copy, CaptureQuickAction::save}) {
        root.state().setStatusMessage(QString());
        root.distribution().handle(action, shot);
        // Waited for, unlike the clicks above, because the action may finish later.
        EXPECT_TRUE(statusBecomes(why));
        // The same object as before the action: the refused capture did not take the last place.
        EXPECT_EQ(root.state().lastScreenshot(), other);
        EXPECT_TRUE(clipboardMasked());
    }

    // The tray's and the URL's copy of the last screenshot: the masked image.
    root.state().setLastScreenshot(redacted);
    // Emptied first, so that the masked image found afterwards can come from this command alone
    // and not from the copy the redaction left.
    QGuiApplication::clipboard()->clear();
    root.router().dispatch(AppCommand::copyLastImage);
    EXPECT_TRUE(statusBecomes(QStringLiteral("Copied image")));
    EXPECT_TRUE(clipboardMasked());
}

}  // namespace
}  // namespace tavrine
