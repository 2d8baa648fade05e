// Pinned screenshots without a display: which pin a screenshot is, the size and title of its
// panel, the copy and its status texts, and how closing a panel makes the manager forget it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <memory>
#include <stdexcept>

#include "FakeTime.h"
#include "StateOverFakes.h"
#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "editing/PinnedScreenshotManager.h"
#include "fakes/FakeClipboardBackend.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/OwnWindowRegistry.h"

namespace tavrine::test {
namespace {

// Checks the pin rules first as plain functions (key, shown size, title, image fit) through
// tables, then on live panels. The fixture builds a manager whose copy function ends in a fake
// clipboard and whose redaction check reads a map the tests fill. A pin goes in through the
// manager, a button click comes back out as a status message in the app state and an image in the
// clipboard backend. Closed panels leave the manager's collections at once but are destroyed
// later, so deferred deletes must be flushed before looking for freed panels or an empty registry.
std::shared_ptr<ProcessedScreenshot> makeShot(QSize size = QSize(40, 30),
                                              QColor colour = Qt::darkBlue) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return ProcessedScreenshot::make(image, CaptureContext{});
}

// Test bodies run outside an event loop, so an object handed to deleteLater stays alive until its
// event is sent by hand. The null receiver means the events of every object are delivered.
void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Members are built in the order they stand and destroyed in reverse. The manager comes last
// because its dependencies refer to the state, the clipboard, the registry and the redaction map
// above it.
class PinnedScreenshotsTest : public ::testing::Test {
protected:
    // The panels must be gone while the registry still exists, since they leave it when they are
    // destroyed. Resetting the manager alone could leave deletions pending past the end of the
    // fixture.
    ~PinnedScreenshotsTest() override {
        manager.reset();
        flushDeletes();
    }

    // Null for no panel and also for two or more, so a test that asserts a non-null result has
    // checked the count as well.
    PinnedScreenshotPanel* onlyPanel() const {
        return manager->pinnedWindows().size() == 1 ? manager->pinnedWindows().front() : nullptr;
    }
    // The three collections describe the same panels.
    void expectCollectionsAgree() const {
        // Equal sizes, together with each window being found among the map's values, rule out a
        // stale key or a window without one. Observers can be compared by count alone.
        EXPECT_EQ(manager->panelsByKey().size(), manager->pinnedWindows().size());
        EXPECT_EQ(manager->observerCount(), manager->pinnedWindows().size());
        for (PinnedScreenshotPanel* panel : manager->pinnedWindows())
            EXPECT_TRUE(manager->panelsByKey().values().contains(panel));
    }

    FakeTime time;
    test::StateOverFakes fakes{time};
    AppState& state = fakes.state;
    FakeClipboardBackend clipboardBackend;
    ClipboardManager clipboard{clipboardBackend, time, [] { return false; }};
    OwnWindowRegistry registry;
    // The generation of each capture's last saved redaction.
    QHash<QUuid, quint64> redactedAt;
    // The callbacks capture the fixture and the registry is passed as a plain pointer, so this
    // manager must not outlive the fixture.
    std::unique_ptr<PinnedScreenshotManager> manager =
        std::make_unique<PinnedScreenshotManager>(PinnedScreenshotManager::Dependencies{
            .appState = state,
            .copyImage = [this](const QImage& image) { clipboard.copyImage(image); },
            .mainScreen = [] { return QGuiApplication::primaryScreen(); },
            .ownWindows = &registry,
            .acceptsPixelsOf =
                [this](const QUuid& id, quint64 generation) {
                    // A capture without an entry is accepted. With one, the comparison is "not
                    // older than": the redacted image has exactly the recorded generation and must
                    // pass, while the original's lower one is refused.
                    return !redactedAt.contains(id) || generation >= redactedAt.value(id);
                },
        });
};

// ---- Which pin a screenshot is ----

enum class Second { sameObject, otherCapture, savedLater, derivedInPlace, derivedElsewhere };

// One row: whether the first screenshot has a file, how the second comes about, and whether both
// should share a pin. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct KeyCase {
    const char* name;
    bool firstSaved;
    Second second;
    bool samePin;
};

class PinKeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PinKeyTable, TellsScreenshotsApart) {
    const KeyCase& c = GetParam();
    const auto first = makeShot();
    // The name holds a space and a '#', the character that also introduces the generation in a
    // saved screenshot's key.
    const QString file = QStringLiteral("/pictures/Tavrine/shot #1.png");
    if (c.firstSaved) {
        first->setFilePath(file);
        first->setFileName(QStringLiteral("shot #1.png"));
    }
    // Taken before the second screenshot is made, because the savedLater case changes this same
    // object; read afterwards, both keys would be equal.
    const QString key = PinnedScreenshotManager::pinKey(*first);
    std::shared_ptr<ProcessedScreenshot> second;
    switch (c.second) {
        case Second::sameObject:
            second = first;
            break;
        case Second::otherCapture:
            // Same size and colour as the first, so identical pixels are not enough to share a
            // pin.
            second = makeShot();
            break;
        case Second::savedLater:
            second = first;
            // Same object, different key: saving moves it from the id form to the file form.
            second->setFilePath(file);
            break;
        case Second::derivedInPlace:
            // Id and file both stay the same here, which leaves the generation to tell the two
            // apart.
            second = first->makeDerivedCopy(first->cgImage().copy(), std::nullopt, file);
            break;
        case Second::derivedElsewhere:
            // The copy has a file of its own, so its key differs from a first one that is unsaved
            // and from one saved at another path.
            second = first->makeDerivedCopy(first->cgImage().copy(), std::nullopt,
                                            QStringLiteral("/elsewhere/edited.png"));
            break;
    }
    // Comparing the equality with the flag lets one line check rows that expect the same pin and
    // rows that expect another.
    EXPECT_EQ(PinnedScreenshotManager::pinKey(*second) == key, c.samePin);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PinKeyTable,
    ::testing::Values(KeyCase{"unsavedTwice", false, Second::sameObject, true},
                      KeyCase{"savedTwice", true, Second::sameObject, true},
                      KeyCase{"twoUnsavedCaptures", false, Second::otherCapture, false},
                      KeyCase{"savedAfterPinning", false, Second::savedLater, false},
                      KeyCase{"editedOverItsFile", true, Second::derivedInPlace, false},
                      KeyCase{"editedIntoAFileOfItsOwn", false, Second::derivedElsewhere, false},
                      KeyCase{"editedIntoAnotherFile", true, Second::derivedElsewhere, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PinKey, IsTheIdUnsavedAndTheFileWithItsImageGenerationSaved) {
    const auto shot = makeShot();
    EXPECT_EQ(PinnedScreenshotManager::pinKey(*shot), shot->id().toString(QUuid::WithoutBraces));
    shot->setFilePath(QStringLiteral("/pictures/a b.png"));
    // Giving a capture a file does not count as an edit: the generation is still 0 and appears as
    // such in the key.
    EXPECT_EQ(shot->generation(), 0u);
    EXPECT_EQ(PinnedScreenshotManager::pinKey(*shot),
              QStringLiteral("file:///pictures/a%20b.png#generation=0"));
    // Two edits of the same capture written to the same file are two different images.
    const auto once = shot->makeDerivedCopy(shot->cgImage());
    // Neither copy is given a path, so both keep the original's file and differ by generation.
    const auto twice = shot->makeDerivedCopy(shot->cgImage());
    EXPECT_NE(once->generation(), 0u);
    EXPECT_NE(once->generation(), twice->generation());
    EXPECT_NE(PinnedScreenshotManager::pinKey(*once), PinnedScreenshotManager::pinKey(*twice));
    // Edits keep the capture's id, which is why a redaction can be recorded by id and compared by
    // generation.
    EXPECT_EQ(once->id(), shot->id());
}

// ---- Sizes and titles ----

struct SizeCase {
    QSize image;
    QSize shown;
    // The panel's minimum leaves the image more room than its size: it is fitted into it.
    bool fittedIntoMinimum = false;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class PanelSizeTable : public PinnedScreenshotsTest,
                       public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PanelSizeTable, AtMost600OnTheLongerSideAndNeverEnlarged) {
    const SizeCase& c = GetParam();
    // The scale is 600 divided by the longer side, never above 1. For 1920 x 1080 it is 0.3125,
    // and 1080 * 0.3125 = 337.5 is rounded up to 338.
    EXPECT_EQ(PinnedScreenshotManager::displaySize(c.image), c.shown);

    const auto shot = makeShot(c.image);
    manager->pin(shot);
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    // The image rectangle depends on the space the view has been given, so the panel has to be on
    // screen before it is read.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, test::kEventWaitMs));
    PinnedImageView* image = panel->view()->imageView();
    // The image the panel holds is the shown size: the screenshot's own when it fits.
    EXPECT_EQ(image->image().size(), c.shown);
    if (c.shown == c.image) {
        // Equal cache keys mean both images share the same data: one that fits is kept as it is,
        // not rescaled or copied.
        EXPECT_EQ(image->image().cacheKey(), shot->image().cacheKey());
    }
    // Below the toolbar it is shown whole at that size, unless the panel's minimum leaves it room.
    if (!c.fittedIntoMinimum) {
        EXPECT_EQ(image->imageRect().size(), c.shown);
    }
    EXPECT_GE(panel->width(), 100);
    EXPECT_GE(panel->height(), 100);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PanelSizeTable,
                         ::testing::Values(SizeCase{QSize(1200, 800), QSize(600, 400)},
                                           SizeCase{QSize(300, 200), QSize(300, 200)},
                                           SizeCase{QSize(800, 1200), QSize(400, 600)},
                                           SizeCase{QSize(600, 600), QSize(600, 600)},
                                           SizeCase{QSize(1920, 1080), QSize(600, 338)},
                                           SizeCase{QSize(3000, 20), QSize(600, 4)},
                                           SizeCase{QSize(40, 30), QSize(40, 30), true}));

TEST(PanelSize, AnEmptyImageShowsNothing) {
    EXPECT_TRUE(PinnedScreenshotManager::displaySize(QSize(0, 0)).isEmpty());
    // The longer side is a valid 500, yet a zero in either direction must give an empty size.
    EXPECT_TRUE(PinnedScreenshotManager::displaySize(QSize(500, 0)).isEmpty());
}

TEST(PanelTitle, NamesTheFileOrSaysScreenshot) {
    // An empty name falls back to "Screenshot"; markup in a name must come through unchanged,
    // neither stripped nor escaped.
    const std::pair<QString, QString> cases[] = {
        {QString(), QStringLiteral("Pinned — Screenshot")},
        {QStringLiteral("Tavrine_14-03-07-042_Safari.png"),
         QStringLiteral("Pinned — Tavrine_14-03-07-042_Safari.png")},
        {QStringLiteral("<b>bold</b>.png"), QStringLiteral("Pinned — <b>bold</b>.png")},
    };
    for (const auto& [file, title] : cases) EXPECT_EQ(PinnedScreenshotManager::title(file), title);
}

// The tighter side decides the scale and the rest is split evenly. 600 x 400 in 100 x 70 is
// limited by width: 400 / 6 = 66.67 becomes 66, and the 4 points left over put the top at 2. 100 x
// 400 in 200 x 200 is limited by height: 50 wide, starting at (200 - 50) / 2 = 75. Bounds without
// width give a null rectangle.
TEST(ImageFit, KeepsTheAspectRatioCentred) {
    const struct {
        QSize image;
        QRect bounds;
        QRect fitted;
    } cases[] = {
        {QSize(600, 400), QRect(0, 0, 600, 400), QRect(0, 0, 600, 400)},
        {QSize(600, 400), QRect(0, 0, 300, 400), QRect(0, 100, 300, 200)},
        {QSize(600, 400), QRect(0, 0, 100, 70), QRect(0, 2, 100, 66)},
        {QSize(100, 400), QRect(0, 0, 200, 200), QRect(75, 0, 50, 200)},
        {QSize(100, 100), QRect(0, 0, 0, 50), QRect()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PinnedImageView::fittedRect(c.image, c.bounds), c.fitted)
            << c.image.width() << "x" << c.image.height();
}

TEST_F(PinnedScreenshotsTest, ThePanelIsTitledAndItsControlsAreNamed) {
    const auto shot = makeShot();
    // Path and name are set separately: the path goes into the key, while the title is expected to
    // show the name.
    shot->setFilePath(QStringLiteral("/pictures/Lecture.png"));
    shot->setFileName(QStringLiteral("Lecture.png"));
    manager->pin(shot);
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Pinned — Lecture.png"));
    EXPECT_EQ(panel->view()->copyButton()->accessibleName(), QStringLiteral("Copy"));
    EXPECT_EQ(panel->view()->closeButton()->accessibleName(), QStringLiteral("Close"));
    EXPECT_EQ(panel->view()->copyButton()->text(), QStringLiteral("Copy"));
    EXPECT_EQ(panel->view()->closeButton()->text(), QStringLiteral("Close"));
    // A floating tool window above the others that never takes the focus.
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->minimumSize(), QSize(100, 100));
    // Our captures leave it out.
    EXPECT_EQ(registry.count(), 1);
}

TEST_F(PinnedScreenshotsTest, ThePanelCannotBeMadeSmallerThan100And100) {
    manager->pin(makeShot(QSize(1200, 800)));
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, test::kEventWaitMs));
    panel->resize(40, 30);
    // Each side is held at the minimum on its own, so 40 x 30 becomes the full 100 x 100.
    EXPECT_EQ(panel->size(), QSize(100, 100));
    // Made wide, the image keeps its aspect ratio inside.
    panel->resize(900, 300);
    // Lets pending layout events run, so that the image view has its new size before it is
    // measured.
    QTest::qWait(0);
    const QRect shown = panel->view()->imageView()->imageRect();
    // 1200 / 800 = 1.5. The tolerance absorbs rounding to whole points: at a height of 250, one
    // point of width changes the ratio by 0.004.
    EXPECT_NEAR(double(shown.width()) / shown.height(), 1.5, 0.02);
    // 900 x 300 is wider than 3:2, so the height is the limit and the image must fill it.
    EXPECT_EQ(shown.height(), panel->view()->imageView()->height());
}

// ---- Pinning again, closing ----

TEST_F(PinnedScreenshotsTest, PinningTheSameScreenshotAgainRaisesItsPanel) {
    const auto shot = makeShot();
    manager->pin(shot);
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    const QRect placed = panel->geometry();
    // Hidden first, so the second pin has to bring the panel back and not merely find it.
    panel->hide();
    manager->pin(shot);
    EXPECT_EQ(onlyPanel(), panel);
    EXPECT_TRUE(panel->isVisible());
    // The panel comes back where it was; pinning again must not place it anew.
    EXPECT_EQ(panel->geometry(), placed);
    expectCollectionsAgree();

    // Saved since, it is another pin.
    shot->setFilePath(QStringLiteral("/pictures/a.png"));
    // The object is the same but its key now names the file, so the lookup misses and the first
    // panel stays beside the new one.
    manager->pin(shot);
    EXPECT_EQ(manager->pinnedWindows().size(), 2);
    expectCollectionsAgree();
}

TEST_F(PinnedScreenshotsTest, ANewCaptureNeverRaisesThePanelOfOneThatIsGone) {
    // A freed screenshot's memory is soon another screenshot's: the new capture gets its own
    // panel showing its own image.
    auto gone = makeShot(QSize(40, 30), Qt::red);
    manager->pin(gone);
    // Gives up the test's reference, so the next screenshot may land at the same address. A lookup
    // by pointer could then find the red panel.
    gone.reset();
    const auto fresh = makeShot(QSize(40, 30), Qt::green);
    manager->pin(fresh);
    ASSERT_EQ(manager->pinnedWindows().size(), 2);
    // New pins are appended, so the last window belongs to the fresh capture; red here would mean
    // the old image.
    const QImage shown = manager->pinnedWindows().back()->view()->imageView()->image();
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::green));
}

TEST_F(PinnedScreenshotsTest, AnEditedImageSavedOverTheFileGetsAPanelOfItsOwn) {
    const auto shot = makeShot(QSize(40, 30), Qt::red);
    shot->setFilePath(QStringLiteral("/pictures/a.png"));
    manager->pin(shot);
    QImage edited(40, 30, QImage::Format_RGB32);
    edited.fill(Qt::blue);
    const auto derived = shot->makeDerivedCopy(edited);
    // Without this precondition the second panel could be explained by a different path instead of
    // by the new generation.
    ASSERT_EQ(derived->filePath(), shot->filePath());
    manager->pin(derived);
    ASSERT_EQ(manager->pinnedWindows().size(), 2);
    EXPECT_EQ(manager->pinnedWindows().back()->view()->imageView()->image().pixelColor(0, 0),
              QColor(Qt::blue));
}

TEST_F(PinnedScreenshotsTest, ClosingForgetsThePanelInEveryCollection) {
    const auto first = makeShot();
    const auto second = makeShot();
    manager->pin(first);
    manager->pin(second);
    ASSERT_EQ(manager->pinnedWindows().size(), 2);
    // QPointer turns null when its panel is destroyed, which makes the later check possible where
    // a raw pointer would dangle.
    QPointer<PinnedScreenshotPanel> byButton = manager->pinnedWindows().front();
    QPointer<PinnedScreenshotPanel> byWindow = manager->pinnedWindows().back();

    // The "Close" button.
    byButton->view()->closeButton()->click();
    // Already forgotten inside the click, before the panel itself has been deleted.
    EXPECT_EQ(manager->pinnedWindows().size(), 1);
    EXPECT_FALSE(manager->panelsByKey().contains(PinnedScreenshotManager::pinKey(*first)));
    expectCollectionsAgree();
    // Any other close of the window (the title bar's button).
    byWindow->close();
    EXPECT_TRUE(manager->pinnedWindows().isEmpty());
    EXPECT_TRUE(manager->panelsByKey().isEmpty());
    EXPECT_EQ(manager->observerCount(), 0);
    // The closed panels are freed, and leave the registry.
    flushDeletes();
    EXPECT_TRUE(byButton.isNull());
    EXPECT_TRUE(byWindow.isNull());
    EXPECT_EQ(registry.count(), 0);

    // Pinned again afterwards: a new panel.
    manager->pin(first);
    // The key was released on closing, so this pin builds a panel instead of finding the old one.
    ASSERT_NE(onlyPanel(), nullptr);
    expectCollectionsAgree();
}

// ---- Copy ----

TEST_F(PinnedScreenshotsTest, CopyPutsTheShownImageOnTheClipboard) {
    manager->pin(makeShot(QSize(1200, 800), Qt::darkCyan));
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    panel->view()->copyButton()->click();
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Copied pinned screenshot"));
    // The copy is the scaled image on display, not the 1200 x 800 original.
    EXPECT_EQ(clipboardBackend.image.size(), QSize(600, 400));
    EXPECT_EQ(clipboardBackend.image.pixelColor(300, 200), QColor(Qt::darkCyan));
}

// A pin opened before a redaction shows the unmasked pixels: once the redaction is saved its Copy
// puts nothing on the clipboard and says why; a pin of the redacted image copies as before.
TEST_F(PinnedScreenshotsTest, APinOpenedBeforeARedactionNoLongerCopies) {
    const auto shot = makeShot(QSize(40, 30), Qt::darkCyan);
    manager->pin(shot);
    PinnedScreenshotPanel* before = onlyPanel();
    ASSERT_NE(before, nullptr);
    // Keeps the original's id but gets a generation of its own; the throwaway black shot supplies
    // the masked pixels.
    const auto redacted =
        shot->makeDerivedCopy(makeShot(QSize(40, 30), Qt::black)->cgImage(), std::nullopt,
                              QStringLiteral("/shots/shot.png"), QStringLiteral("shot.png"));
    // From here on the recorded generation is higher than the open pin's, so its pixels are
    // refused on the next copy.
    redactedAt.insert(shot->id(), redacted->generation());

    before->view()->copyButton()->click();
    EXPECT_EQ(
        state.statusMessage(),
        QStringLiteral("The screenshot was redacted after this window opened; open it again."));
    // A count of 0 shows that the clipboard was not written at all, not even cleared.
    EXPECT_EQ(clipboardBackend.changeCount(), 0u);
    EXPECT_TRUE(clipboardBackend.image.isNull());

    manager->pin(redacted);
    ASSERT_EQ(manager->pinnedWindows().size(), 2);
    // The last window is the redacted pin. Its generation equals the recorded one, which the check
    // accepts.
    manager->pinnedWindows().last()->view()->copyButton()->click();
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Copied pinned screenshot"));
    EXPECT_EQ(clipboardBackend.image.pixelColor(20, 15), QColor(Qt::black));
}

TEST_F(PinnedScreenshotsTest, AFailedCopySaysSoAndChangesNothing) {
    manager->pin(makeShot());
    PinnedScreenshotPanel* panel = onlyPanel();
    ASSERT_NE(panel, nullptr);
    const QImage before = panel->view()->imageView()->image();
    clipboardBackend.refuseAll = true;
    panel->view()->copyButton()->click();
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Could not copy to the clipboard. Try again."));
    EXPECT_EQ(onlyPanel(), panel);
    // QImage compares contents here, so this proves the pixels are unchanged, not just that the
    // panel survived.
    EXPECT_EQ(panel->view()->imageView()->image(), before);

    // Any other failure reads as its own sentence, without a prefix.
    PinnedScreenshotManager failing(PinnedScreenshotManager::Dependencies{
        .appState = state,
        .copyImage = [](const QImage&) { throw std::runtime_error("Out of memory."); },
    });
    // Called directly with an image, so no panel, screen or registry is needed and those
    // dependencies can stay unset. The exception must be caught inside and its text become the
    // status.
    failing.copyPinned(before);
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Out of memory."));
}

}  // namespace
}  // namespace tavrine::test
