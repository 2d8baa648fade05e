// The redaction review with fakes for the render, the save, the clipboard and the window: its
// states, every text it leaves in the status line, and the rule that the selection cannot change
// once a redaction has started.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "FakeTime.h"
#include "StateOverFakes.h"
#include "TestEnvironment.h"
#include "app/AppCommandController.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/FileOrganizer.h"
#include "editing/RedactionRenderer.h"
#include "editing/RedactionReviewView.h"
#include "fakes/FakeClipboardBackend.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {
namespace {

// Boxes are fractions of the image with the origin at the lower-left corner. Tests refer to the
// findings by index: 0 is the email, 1 the card, 2 the phone. On the 200 x 100 screenshot the
// card's box runs from x 20 to 120 and from 50 to 55 pixels above the bottom, so new numbers here
// also move the pixels that tests read.
QList<PIIDetection> threeFindings() {
    return {
        PIIDetection{PIIType::email, QStringLiteral("a***@example.com"),
                     QRectF(0.1, 0.8, 0.3, 0.05), 0.9f},
        PIIDetection{PIIType::creditCard, QStringLiteral("****-****-****-1111"),
                     QRectF(0.1, 0.5, 0.5, 0.05), 0.8f},
        PIIDetection{PIIType::phone, QStringLiteral("***-***-0199"), QRectF(0.1, 0.2, 0.3, 0.05),
                     0.7f},
    };
}

enum class SaveOutcome { saved, cancelled, failed };
// The first two are thrown by the render, while noImage returns a null QImage without throwing.
// The view has to end all three in the same error text.
enum class RenderFailure { none, outOfMemory, cannotDraw, noImage };

// The view gets callbacks that record each call in the vectors below and read the outcome flags.
// They capture the fixture itself, so neither a view nor a waiting coroutine may outlive it.
// Renders sleep on the fake clock and end only when a test advances it.
class RedactionReviewTest : public ::testing::Test {
protected:
    // The order matters: sleeping coroutines still use the members through their captured pointer,
    // so the clock is moved well past their 10 ms before the view is deleted. Tests that delete
    // the view themselves set it to null, which makes the delete here do nothing.
    ~RedactionReviewTest() override {
        // Every render and save the test started ends before the fixture goes.
        time.advance(Milliseconds(60'000));
        time.runPending();
        delete view;
        // Objects released with deleteLater normally wait for an event loop, and none runs after
        // the test body, so their deletion is forced here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Plain white and opaque, so a masked pixel cannot be mistaken for an original one. RGB32 is
    // also the format that the clipboard tests convert decoded PNGs to before comparing.
    std::shared_ptr<ProcessedScreenshot> makeShot() {
        QImage image(200, 100, QImage::Format_RGB32);
        image.fill(Qt::white);
        return ProcessedScreenshot::make(image, CaptureContext{});
    }

    // The callbacks read the flags when they are called, not when this runs. A test can therefore
    // change an outcome while the view is open, as the failed-render test does for its second try.
    RedactionReviewView::Dependencies dependencies() {
        RedactionReviewView::Dependencies d;
        d.appState = &state;
        d.saveDerivedImage =
            [this](QImage image, std::shared_ptr<ProcessedScreenshot> shot,
                   QString kind) -> QCoro::Task<std::shared_ptr<ProcessedScreenshot>> {
            // Recorded before the wait and before either throw, so the list counts attempts,
            // including saves that are then cancelled or fail.
            saves.push_back({image, shot, kind});
            // Holds the save open until the clock moves by 10 ms, which lets a test look at the
            // view in the middle of a save.
            if (saveWaits) {
                QCoro::Task<bool> waiting = time.sleep(Milliseconds(10));
                co_await waiting;
            }
            if (saveOutcome == SaveOutcome::cancelled) throw CancellationError();
            if (saveOutcome == SaveOutcome::failed)
                throw FileSystemError(28, QStringLiteral("No space left on device."));
            // The copy carries the path it was saved to. Tests use that path to tell a second save
            // made from the saved screenshot from one made from the original capture.
            auto saved =
                shot->makeDerivedCopy(image, std::nullopt, QStringLiteral("/pictures/shot.png"),
                                      QStringLiteral("shot.png"));
            co_return saved;
        };
        // A failing copy throws before it is recorded, so the list holds only copies that
        // succeeded.
        d.copyImage = [this](const QImage& image) {
            if (copyFails)
                throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("image"));
            copies.push_back(image);
            if (clipboard) clipboard->copyImage(image);
        };
        // Without a clipboard manager, the clipboard never holds the capture's copy.
        d.replaceCopiedCapture =
            [this](std::shared_ptr<ProcessedScreenshot> masked) -> QCoro::Task<bool> {
            replacements.push_back(masked);
            bool replaced = false;
            if (clipboard) {
                QCoro::Task<bool> replacing = clipboard->replaceScreenshotCopy(masked);
                replaced = co_await replacing;
            }
            co_return replaced;
        };
        // Only counts. The view stays alive after a close, so tests can go on inspecting it or
        // send it more keys.
        d.closeWindow = [this] { ++closes; };
        // The render waits for the test's clock, so a test can look at the rendering state.
        d.redact = [this](QImage image, QList<QRectF> boxes) -> QCoro::Task<QImage> {
            // Noted before the sleep, so a test can check the boxes straight after the click,
            // without moving the clock.
            renders.push_back(boxes);
            QCoro::Task<bool> waiting = time.sleep(Milliseconds(10));
            co_await waiting;
            // Failures come after the wait, so a failing render also passes through the rendering
            // state first.
            if (renderFails == RenderFailure::outOfMemory) throw std::bad_alloc();
            if (renderFails == RenderFailure::cannotDraw) throw RedactionRenderError();
            if (renderFails == RenderFailure::noImage) co_return QImage();
            // The real renderer runs here, so the pixels that tests read afterwards are truly
            // masked ones.
            QImage out = renderRedactedImage(image, boxes);
            co_return out;
        };
        return d;
    }

    // The view has no parent and belongs to the fixture. The pointer is overwritten, so a test
    // that opens a second view must delete the first. The view is resized but not shown, which is
    // why tests ask isVisibleTo(view) instead of isVisible().
    RedactionReviewView* open(QList<PIIDetection> detections = threeFindings()) {
        view = new RedactionReviewView(shot, std::move(detections), dependencies());
        view->resize(600, 500);
        return view;
    }
    // Moves the clock by exactly the render's sleep, then lets events run until the result reaches
    // the model. Only for renders that succeed: a failed one never sets hasRedacted, so its test
    // waits for isRedacting to drop instead.
    void finishRender() {
        time.advance(Milliseconds(10));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));
    }
    // Keeps the order of the given indices, so comparing with a recorded render checks the order
    // of the boxes as well as their values.
    QList<QRectF> boxesOf(std::initializer_list<int> indices) const {
        QList<QRectF> out;
        const QList<PIIDetection> all = threeFindings();
        for (int i : indices) out.append(all.at(i).boundingBox);
        return out;
    }

    // Declared first because the fakes are built on it and the state refers into the fakes.
    // Members are destroyed in reverse, so the clock outlives both.
    FakeTime time;
    test::StateOverFakes fakes{time};
    AppState& state = fakes.state;
    std::shared_ptr<ProcessedScreenshot> shot = makeShot();
    RedactionReviewView* view = nullptr;

    struct Save {
        QImage image;
        // Shows which screenshot a save started from: the original capture, or the copy returned
        // by an earlier save.
        std::shared_ptr<ProcessedScreenshot> screenshot;
        QString kind;
    };
    std::vector<Save> saves;
    std::vector<QImage> copies;
    std::vector<std::shared_ptr<ProcessedScreenshot>> replacements;
    // One entry for each render started, whether or not it later succeeds.
    std::vector<QList<QRectF>> renders;
    // The real clipboard manager over a fake clipboard, for the tests that look at what is pasted.
    ClipboardManager* clipboard = nullptr;
    int closes = 0;
    SaveOutcome saveOutcome = SaveOutcome::saved;
    bool saveWaits = false;
    bool copyFails = false;
    RenderFailure renderFails = RenderFailure::none;
};

TEST_F(RedactionReviewTest, OpensWithEveryFindingSelected) {
    open();
    ASSERT_EQ(view->findingToggles().size(), 3);
    for (QCheckBox* toggle : view->findingToggles()) {
        EXPECT_TRUE(toggle->isChecked());
        EXPECT_TRUE(toggle->isEnabled());
    }
    EXPECT_EQ(view->selectedIndices(), (QSet<int>{0, 1, 2}));
    EXPECT_EQ(view->redactSelectedButton()->text(), QStringLiteral("Redact Selected (3)"));
    EXPECT_TRUE(view->redactSelectedButton()->isEnabled());
    EXPECT_TRUE(view->redactAllButton()->isEnabled());
    EXPECT_FALSE(view->doneButton()->isVisibleTo(view));
    EXPECT_FALSE(view->progressRow()->isVisibleTo(view));
    // Equal cache keys mean the view shares the screenshot's own pixel data. A copy with the same
    // pixels that had been modified or rebuilt would have another key.
    EXPECT_EQ(view->displayedImage().cacheKey(), shot->cgImage().cacheKey());
    // Each row reads its kind and its masked text, never more.
    EXPECT_EQ(view->findingToggles()[1]->text(), QStringLiteral("****-****-****-1111"));
    EXPECT_EQ(view->findingToggles()[1]->accessibleName(),
              QStringLiteral("Creditcard ****-****-****-1111"));
    EXPECT_LE(view->findingsList()->maximumHeight(), 120);
}

TEST_F(RedactionReviewTest, EveryControlHasAnAccessibleName) {
    open();
    // Check boxes are abstract buttons too, so this covers the finding toggles along with the push
    // buttons, and any button added later.
    for (QAbstractButton* button : view->findChildren<QAbstractButton*>())
        EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    EXPECT_EQ(view->redactSelectedButton()->accessibleName(),
              QStringLiteral("Redact Selected (3)"));
}

TEST_F(RedactionReviewTest, BadgesReadTheKindsTextValueCapitalised) {
    const std::pair<PIIType, const char*> badges[] = {
        {PIIType::email, "Email"},           {PIIType::phone, "Phone"},
        {PIIType::creditCard, "Creditcard"}, {PIIType::apiKey, "Apikey"},
        {PIIType::ipAddress, "Ipaddress"},   {PIIType::ssn, "Ssn"},
    };
    for (const auto& [type, text] : badges)
        EXPECT_EQ(RedactionReviewView::kindBadgeText(type), QString::fromLatin1(text));
    // Card and social-security numbers share red; the five colours are otherwise distinct.
    EXPECT_EQ(RedactionReviewView::kindColour(PIIType::creditCard),
              RedactionReviewView::kindColour(PIIType::ssn));
    // The set drops duplicates: six kinds with one shared pair leave five colours.
    QSet<QRgb> colours;
    for (PIIType type : allPIITypes()) colours.insert(RedactionReviewView::kindColour(type).rgb());
    EXPECT_EQ(colours.size(), 5);
    const QPixmap badge = RedactionReviewView::kindBadge(PIIType::email, QFont(), 2.0);
    EXPECT_FALSE(badge.isNull());
}

TEST_F(RedactionReviewTest, NoSelectionDisablesRedactSelectedButRedactAllSelectsEverything) {
    open();
    // Each toggle starts checked, so one click clears it.
    for (QCheckBox* toggle : view->findingToggles()) toggle->click();
    EXPECT_TRUE(view->selectedIndices().isEmpty());
    EXPECT_EQ(view->redactSelectedButton()->text(), QStringLiteral("Redact Selected (0)"));
    EXPECT_FALSE(view->redactSelectedButton()->isEnabled());
    EXPECT_TRUE(view->redactAllButton()->isEnabled());

    // With nothing selected, this must first select every finding again and then render, so both
    // the toggles and the recorded boxes are checked.
    view->redactAllButton()->click();
    for (QCheckBox* toggle : view->findingToggles()) EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(view->selectedIndices(), (QSet<int>{0, 1, 2}));
    // The render covers every finding, in index order, on the screenshot's own image.
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0], boxesOf({0, 1, 2}));
    finishRender();
}

TEST_F(RedactionReviewTest, WhileRenderingBothRedactButtonsWaitAndTheScreenshotStays) {
    open();
    // Attached before the click, so it sees both changes of the flag: on when the render starts
    // and off when it ends. That gives the count of 2 below.
    QSignalSpy redacting(&view->model(), &RedactionReviewModel::isRedactingChanged);
    view->redactSelectedButton()->click();
    EXPECT_TRUE(view->model().isRedacting());
    EXPECT_FALSE(view->redactAllButton()->isEnabled());
    EXPECT_FALSE(view->redactSelectedButton()->isEnabled());
    EXPECT_TRUE(view->progressRow()->isVisibleTo(view));
    bool progressText = false;
    for (QLabel* label : view->progressRow()->findChildren<QLabel*>())
        progressText = progressText || label->text() == QStringLiteral("Applying redaction...");
    EXPECT_TRUE(progressText);
    EXPECT_EQ(view->displayedImage().cacheKey(), shot->cgImage().cacheKey());
    // A second press starts nothing.
    view->redactAll();
    // Called directly because click() does nothing on a disabled button. This way the view's own
    // guard is tested, not only the button's state.
    view->redactSelected();
    EXPECT_EQ(renders.size(), 1u);

    finishRender();
    EXPECT_FALSE(view->model().isRedacting());
    EXPECT_EQ(redacting.count(), 2);
    EXPECT_FALSE(view->redactAllButton()->isVisibleTo(view));
    EXPECT_FALSE(view->redactSelectedButton()->isVisibleTo(view));
    EXPECT_TRUE(view->doneButton()->isVisibleTo(view));
    EXPECT_TRUE(view->doneButton()->isEnabled());
    EXPECT_FALSE(view->progressRow()->isVisibleTo(view));
    // The image area shows the masked image: the card line's mask is opaque grey.
    const QImage shown = view->displayedImage();
    EXPECT_EQ(shown.cacheKey(), view->model().redactedImage().cacheKey());
    // The card's box covers rows 45 to 49 from the top, and the growth of 2 pixels makes that 43
    // to 51. Row 47 at x 50 lies well inside the mask.
    EXPECT_EQ(shown.pixel(50, 100 - 53), redactionFillColor().rgba());
}

// A render that fails masks nothing: the window says so, the status line too, Done never comes,
// so nothing is saved or copied, and the selection may change for another try.
TEST_F(RedactionReviewTest, AFailedRenderEndsInItsErrorWithNothingSavedOrCopied) {
    const QString expected =
        QStringLiteral("Redaction failed: There is not enough memory to mask this screenshot.");
    for (RenderFailure failure :
         {RenderFailure::outOfMemory, RenderFailure::cannotDraw, RenderFailure::noImage}) {
        SCOPED_TRACE(int(failure));
        // Null on the first pass; later it is the view left by the previous one. The renders are
        // cleared with it, but saves and copies are not, so the checks after the loop cover all
        // three failures.
        delete view;
        renders.clear();
        renderFails = failure;
        // Cleared so that the text left by the previous pass cannot satisfy this pass's check.
        state.setStatusMessage(QString());
        open();
        view->redactAllButton()->click();
        time.advance(Milliseconds(10));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !view->model().isRedacting(); }, test::kEventWaitMs));

        EXPECT_FALSE(view->model().hasRedacted());
        EXPECT_TRUE(view->model().redactedImage().isNull());
        EXPECT_EQ(state.statusMessage(), expected);
        EXPECT_TRUE(view->failureLabel()->isVisibleTo(view));
        EXPECT_EQ(view->failureLabel()->text(), expected);
        // Plain text keeps the label from reading anything in an error message as markup.
        EXPECT_EQ(view->failureLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(view->displayedImage().cacheKey(), shot->cgImage().cacheKey());
        EXPECT_FALSE(view->doneButton()->isVisibleTo(view));
        // Done is hidden, so the method is called directly. It must do nothing without a masked
        // image, which the empty list of saves after the loop confirms.
        view->saveRedacted();
        EXPECT_TRUE(view->redactAllButton()->isEnabled());
        EXPECT_FALSE(view->isSelectionFrozen());
        // Unchecks the email. The next try must then render only boxes 1 and 2, which shows that
        // the selection really was released after the failure.
        view->findingToggles()[0]->click();
        EXPECT_EQ(view->selectedIndices(), (QSet<int>{1, 2}));

        // Another try that renders: the error goes, Done comes.
        renderFails = RenderFailure::none;
        view->redactSelectedButton()->click();
        EXPECT_FALSE(view->failureLabel()->isVisibleTo(view));
        finishRender();
        EXPECT_EQ(renders.back(), boxesOf({1, 2}));
        EXPECT_TRUE(view->doneButton()->isVisibleTo(view));
    }
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(copies.empty());
}

TEST_F(RedactionReviewTest, TheSelectionIsFrozenOnceARedactionStarts) {
    open();
    view->findingToggles()[2]->click();  // leave out the phone number
    view->redactSelectedButton()->click();
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0], boxesOf({0, 1}));
    // Neither during nor after the render does a toggle change what Done reports.
    for (QCheckBox* toggle : view->findingToggles()) EXPECT_FALSE(toggle->isEnabled());
    // A disabled check box still accepts setChecked from code, so this gets past the disabled
    // state and shows that the view itself refuses the change.
    view->findingToggles()[2]->setChecked(true);
    EXPECT_EQ(view->selectedIndices(), (QSet<int>{0, 1}));
    finishRender();
    view->findingToggles()[0]->setChecked(false);
    EXPECT_EQ(view->selectedIndices(), (QSet<int>{0, 1}));
    EXPECT_EQ(view->appliedCount(), 2);

    view->doneButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, test::kEventWaitMs));
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Redacted 2 item(s)"));
}

TEST_F(RedactionReviewTest, DoneSavesTheMaskedImageCopiesItAndCloses) {
    open();
    view->redactAllButton()->click();
    finishRender();
    const QImage masked = view->model().redactedImage();
    view->doneButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, test::kEventWaitMs));

    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].image, masked);
    // Compares pointers: the save must receive the very screenshot under review, not an equal
    // copy.
    EXPECT_EQ(saves[0].screenshot, shot);
    EXPECT_EQ(saves[0].kind, QStringLiteral("redacted"));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], masked);
    EXPECT_EQ(copies[0].size(), shot->cgImage().size());
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Redacted 3 item(s)"));
}

// The status is the exact text expected after the first press of Done. The last two fields say
// whether that press closes the window and how many copies to the clipboard succeeded.
struct OutcomeCase {
    const char* name;
    SaveOutcome save;
    bool copyFails;
    QString status;
    bool closes;
    int copies;
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RedactionReviewOutcomes : public RedactionReviewTest,
                                public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RedactionReviewOutcomes, LeaveTheirTextAndTheWindowAsTheySay) {
    const OutcomeCase& c = GetParam();
    saveOutcome = c.save;
    copyFails = c.copyFails;
    open();
    view->redactAllButton()->click();
    finishRender();
    // Emptied after the render, so the wait below ends at the first text that Done leaves.
    state.setStatusMessage(QString());
    view->doneButton()->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !state.statusMessage().isEmpty(); }, test::kEventWaitMs));
    EXPECT_EQ(state.statusMessage(), c.status);
    EXPECT_EQ(closes, c.closes ? 1 : 0);
    EXPECT_EQ(static_cast<int>(copies.size()), c.copies);
    if (!c.closes) {
        // Done stays available, and a second press saves again.
        EXPECT_TRUE(view->doneButton()->isEnabled());
        view->doneButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return saves.size() == 2; }, test::kEventWaitMs));
        EXPECT_EQ(saves[1].image, saves[0].image);
        // Among the cases that keep the window open, only copyFailed has a successful save. Its
        // second press must start from the saved copy, with the same id and the new path. After a
        // cancelled or failed save, the second press starts from the original again.
        if (c.save == SaveOutcome::saved) {
            EXPECT_EQ(saves[1].screenshot->id(), shot->id());
            EXPECT_EQ(saves[1].screenshot->filePath(),
                      std::optional<QString>(QStringLiteral("/pictures/shot.png")));
        } else {
            EXPECT_EQ(saves[1].screenshot, shot);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Redaction, RedactionReviewOutcomes,
    ::testing::Values(OutcomeCase{"saved", SaveOutcome::saved, false,
                                  QStringLiteral("Redacted 3 item(s)"), true, 1},
                      OutcomeCase{"saveCancelled", SaveOutcome::cancelled, false,
                                  QStringLiteral("Redaction save cancelled"), false, 0},
                      OutcomeCase{"saveFailed", SaveOutcome::failed, false,
                                  QStringLiteral("Save failed: No space left on device."), false,
                                  0},
                      // The file already holds the masked image: a second Done saves it from the
                      // screenshot as saved.
                      OutcomeCase{"copyFailed", SaveOutcome::saved, true,
                                  QStringLiteral("Could not copy to the clipboard. Try again."),
                                  false, 0}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// What is pasted after Done: the capture was put on the clipboard (PNG, Markdown and HTML) when it
// was taken; after Done the clipboard offers the masked image in the same representations,
// whether the masked image was saved, its save dialog cancelled, or its save failed.
class RedactionClipboardTest : public RedactionReviewTest {
protected:
    // Turns on the manager's branches in the base fixture's callbacks. They test this pointer at
    // each call, so setting it before any view is opened is enough.
    RedactionClipboardTest() { clipboard = &manager; }
    // The manager is destroyed before the base destructor runs, so the base's own draining would
    // come too late for work that still uses it. Clearing the view stops the base from deleting it
    // twice, and clearing the clipboard pointer keeps the callbacks off a dead manager.
    ~RedactionClipboardTest() override {
        // Everything the view started ends while the clipboard manager is still there.
        time.advance(Milliseconds(60'000));
        time.runPending();
        delete view;
        view = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        clipboard = nullptr;
    }

    // Declared before the manager, which is built on it, so it is also destroyed after it.
    FakeClipboardBackend backend;
    ClipboardManager manager{backend, time, [] { return false; }};
};

class RedactionClipboardOutcomes : public RedactionClipboardTest,
                                   public ::testing::WithParamInterface<SaveOutcome> {};

TEST_P(RedactionClipboardOutcomes, TheClipboardsCopyOfTheCaptureIsMaskedWhateverBecomesOfTheFile) {
    saveOutcome = GetParam();
    // The capture goes on the clipboard before the review opens, as after a normal capture. The
    // task is kept in a local so that its end can be awaited while events run.
    QCoro::Task<void> copying = manager.copyScreenshot(shot, CopyMode::multiFormat);
    ASSERT_TRUE(QTest::qWaitFor([&] { return copying.isReady(); }, test::kEventWaitMs));
    // A PNG decoder picks its own pixel format, so the result is brought to the screenshot's
    // format before the comparison.
    ASSERT_EQ(QImage::fromData(backend.data(QStringLiteral("image/png")), "PNG")
                  .convertToFormat(QImage::Format_RGB32),
              shot->cgImage());

    open();
    view->redactAllButton()->click();
    finishRender();
    const QImage masked = view->model().redactedImage();
    // If masking had changed nothing, the clipboard check below would pass even with the old image
    // still there.
    ASSERT_NE(masked, shot->cgImage());
    state.setStatusMessage(QString());
    view->doneButton()->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !state.statusMessage().isEmpty(); }, test::kEventWaitMs));
    EXPECT_EQ(saves.size(), 1u);
    EXPECT_EQ(QImage::fromData(backend.data(QStringLiteral("image/png")), "PNG")
                  .convertToFormat(QImage::Format_RGB32),
              masked)
        << "the unmasked capture is still on the clipboard";
    EXPECT_TRUE(backend.offers(QStringLiteral("text/plain")));
    EXPECT_TRUE(backend.offers(QStringLiteral("text/html")));
    EXPECT_TRUE(manager.holdsCopyOf(shot->id()));
    // Only a successful save gives the masked screenshot a path, so the other two outcomes have no
    // file name to look for.
    if (GetParam() == SaveOutcome::saved) {
        // The snippets name the file the masked image was saved to.
        EXPECT_TRUE(QString::fromUtf8(backend.data(QStringLiteral("text/plain")))
                        .contains(QLatin1String("/pictures/shot.png")));
        EXPECT_EQ(state.statusMessage(), QStringLiteral("Redacted 3 item(s)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Redaction, RedactionClipboardOutcomes,
                         ::testing::Values(SaveOutcome::saved, SaveOutcome::cancelled,
                                           SaveOutcome::failed),
                         [](const ::testing::TestParamInfo<SaveOutcome>& info) {
                             switch (info.param) {
                                 case SaveOutcome::saved:
                                     return std::string("saved");
                                 case SaveOutcome::cancelled:
                                     return std::string("saveCancelled");
                                 case SaveOutcome::failed:
                                     return std::string("saveFailed");
                             }
                             return std::string();
                         });

TEST_F(RedactionClipboardTest, AnotherProgramsCopyIsNeverReplaced) {
    QCoro::Task<void> copying = manager.copyScreenshot(shot, CopyMode::image);
    ASSERT_TRUE(QTest::qWaitFor([&] { return copying.isReady(); }, test::kEventWaitMs));
    backend.otherProgramCopies("theirs");
    // After a successful save, Done copies the masked image outright, which would take the
    // clipboard over anyway. A cancelled save leaves only the replacement, the step under test.
    saveOutcome = SaveOutcome::cancelled;

    open();
    view->redactAllButton()->click();
    finishRender();
    view->doneButton()->click();
    // The status was not cleared before Done, so the wait is for this exact text and not for any
    // text at all.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return state.statusMessage() == QStringLiteral("Redaction save cancelled"); },
        test::kEventWaitMs));
    EXPECT_EQ(backend.data(QStringLiteral("text/plain")), QByteArray("theirs"));
    EXPECT_FALSE(backend.offers(QStringLiteral("image/png")));
    // The view still asks for the replacement once, with the masked image under the capture's id.
    // Leaving the other program's text alone is the manager's decision.
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0]->id(), shot->id());
    EXPECT_EQ(replacements[0]->cgImage(), view->model().redactedImage());
}

TEST_F(RedactionReviewTest, DoneIsOneSaveAtATime) {
    saveWaits = true;
    open();
    view->redactAllButton()->click();
    finishRender();
    view->doneButton()->click();
    EXPECT_TRUE(view->isSaving());
    EXPECT_FALSE(view->doneButton()->isEnabled());
    // The button is disabled during a save, so this calls the method directly to test its own
    // guard.
    view->saveRedacted();
    EXPECT_EQ(saves.size(), 1u);
    time.advance(Milliseconds(10));
    ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, test::kEventWaitMs));
    EXPECT_EQ(saves.size(), 1u);
}

TEST_F(RedactionReviewTest, ReturnIsDoneOnlyOnceRedactedAndEscapeCancels) {
    open();
    view->show();
    // Qt's window shortcuts work only in the active window, so the view is shown and activated
    // before the first key.
    QApplication::setActiveWindow(view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(view, test::kEventWaitMs));
    QTest::keyClick(view, Qt::Key_Return);
    // Lets anything the key may have queued run before the checks that nothing happened.
    QCoreApplication::processEvents();
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(renders.empty());

    view->redactAllButton()->click();
    finishRender();
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closes == 1; }, test::kEventWaitMs));
    EXPECT_EQ(saves.size(), 1u);

    QTest::keyClick(view, Qt::Key_Escape);
    // The first close came from Done. The callback only counts, so the view was still there to
    // take Escape.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(saves.size(), 1u);
}

TEST_F(RedactionReviewTest, CancelClosesWithoutSavingOrCopying) {
    open();
    view->redactAllButton()->click();
    finishRender();
    view->cancelButton()->click();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(copies.empty());
}

TEST_F(RedactionReviewTest, WithoutFindingsNothingCanBeRedacted) {
    open({});
    // There is no list at all without findings, so callers must expect a null pointer here.
    EXPECT_EQ(view->findingsList(), nullptr);
    EXPECT_FALSE(view->redactAllButton()->isEnabled());
    EXPECT_FALSE(view->redactSelectedButton()->isEnabled());
    EXPECT_EQ(view->redactSelectedButton()->text(), QStringLiteral("Redact Selected (0)"));
}

TEST_F(RedactionReviewTest, AViewClosedDuringARenderLetsTheRenderEndQuietly) {
    open();
    view->redactAllButton()->click();
    // Deleted while the render sleeps. The clock then wakes the render with its view gone, and it
    // must finish without touching it.
    delete view;
    view = nullptr;
    time.advance(Milliseconds(10));
    QCoreApplication::processEvents();
    EXPECT_EQ(renders.size(), 1u);
}

TEST_F(RedactionReviewTest, TheDefaultRenderMasksOffTheMainThread) {
    auto d = dependencies();
    // With no render given, the view uses its own. That one does not sleep on the fake clock, so
    // the test waits in real time instead of calling finishRender.
    d.redact = nullptr;
    view = new RedactionReviewView(shot, threeFindings(), std::move(d));
    view->redactAllButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->model().hasRedacted(); }, test::kEventWaitMs));
    const QImage masked = view->model().redactedImage();
    // The card's line, 0.5 .. 0.55 of the height from the bottom, is masked; the top-left corner
    // is not.
    EXPECT_EQ(masked.pixel(60, 100 - 52), redactionFillColor().rgba());
    EXPECT_EQ(masked.pixel(0, 0), shot->cgImage().pixel(0, 0));
}

// ---- The controller and its window ----

class RedactionReviewControllerTest : public RedactionReviewTest {
protected:
    // Here the presenter's window holds the view and the fixture's own view pointer stays null, so
    // an open window is closed here, while the controller and the state still exist.
    ~RedactionReviewControllerTest() override {
        if (QWidget* window = controller.presenter().window()) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Returns what the presenter reports: true when a window was opened, false when one was
    // already visible and the new findings were ignored.
    bool show(QList<PIIDetection> detections) {
        return controller.presenter().show(
            AppCommandController::redactionReviewWindowConfiguration(), true,
            [&] { return controller.makeView(shot, detections); });
    }
    // Built by calling the lambda at once. The base fixture is complete by then, so its callbacks
    // can be used. The counting closeWindow is removed because here Cancel has to close a real
    // window.
    RedactionReviewController controller{[this] {
        auto d = dependencies();
        d.closeWindow = nullptr;
        return d;
    }()};
};

TEST_F(RedactionReviewControllerTest, OpensOnceKeepsItsContentAndClosesItsOwnWindow) {
    ASSERT_TRUE(show(threeFindings()));
    QWidget* window = controller.presenter().window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Review Detected PII"));
    RedactionReviewView* first = controller.presenter().view();
    ASSERT_NE(first, nullptr);
    first->findingToggles()[0]->click();

    // Asked again while visible: the same window, view and selection.
    EXPECT_FALSE(show({threeFindings().front()}));
    EXPECT_EQ(controller.presenter().view(), first);
    EXPECT_EQ(first->selectedIndices(), (QSet<int>{1, 2}));

    first->cancelButton()->click();
    EXPECT_EQ(controller.presenter().window(), nullptr);
    // Finishes any deferred deletion of the closed window before another is opened.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A fresh window starts again with every finding selected.
    ASSERT_TRUE(show(threeFindings()));
    EXPECT_EQ(controller.presenter().view()->selectedIndices(), (QSet<int>{0, 1, 2}));
}

}  // namespace
}  // namespace tavrine::test
