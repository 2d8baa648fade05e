// The distribution service with fakes for the clipboard, the file save, the command sink, the
// tips, the panel and the enrichment queue.
#include <gtest/gtest.h>

#include <QImage>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "FakeTime.h"
#include "StateOverFakes.h"
#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "capture/output/FileOrganizer.h"
#include "editing/CaptureDistributionService.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/ThreadPriority.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {
namespace {

using A = CaptureQuickAction;
using Phase = CapturePreviewPhase;

// Builds a small capture with a fresh id on each call, so two shots are different captures even
// though their pixels are the same. Without an argument the text is absent, which is not the same
// value as an empty string; the save rules below try both.
std::shared_ptr<ProcessedScreenshot> makeShot(std::optional<QString> ocrText = std::nullopt) {
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    CaptureContext context;
    context.sourceAppName = QStringLiteral("Editor");
    auto shot = std::make_shared<ProcessedScreenshot>(QUuid::createUuid(), image, context,
                                                      std::move(ocrText));
    (void)shot->pngData();  // cached, so that a release shows
    return shot;
}

// Holds the fake time, the state and the service, in that order, because each is built from the
// ones before it. The fakes passed to the service capture this object's address, so a fixture has
// to stay where it was constructed; the service's calls land in the vectors and counters below,
// and the failure flags are read at the moment of each call. A test can therefore set a flag after
// the service exists.
struct Fixture {
    FakeTime time;
    test::StateOverFakes fakes{time};
    AppState& state = fakes.state;

    // What the fakes saw.
    std::vector<std::pair<std::shared_ptr<ProcessedScreenshot>, CopyMode>> copies;
    // Counts attempts, not successes: the fake notes the capture before it looks at the failure
    // flag. The copies above work the same way.
    std::vector<std::shared_ptr<ProcessedScreenshot>> saves;
    std::vector<std::shared_ptr<ProcessedScreenshot>> enqueued;
    std::vector<AppCommand> commands;
    std::vector<ContextualOnboardingTip> tips;
    QStringList copiedTexts;
    int dismissals = 0;
    int sounds = 0;
    // How the fakes fail.
    bool copyFails = false;
    bool saveFails = false;
    bool textCopyFails = false;
    // The captures whose image as taken a saved redaction has superseded.
    QSet<QUuid> superseded;

    // Designated initialisers must follow the order in which the dependencies are declared. Two of
    // them, the text recogniser and the report of a failed save, are left out here; the tests that
    // need them take a copy of the dependencies, fill them in and make another service.
    std::shared_ptr<CaptureDistributionService> service = CaptureDistributionService::make({
        .appState = state,
        .clock = time,
        .copyToClipboard = [this](std::shared_ptr<ProcessedScreenshot> shot,
                                  CopyMode mode) -> QCoro::Task<void> {
            copies.emplace_back(shot, mode);
            if (copyFails)
                throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("image"));
            // Makes the lambda a coroutine. The exception above is thus stored in the task and
            // comes out where the task is awaited, not from the call that started it.
            co_return;
        },
        .saveCapture = [this](std::shared_ptr<ProcessedScreenshot> shot) -> QCoro::Task<QString> {
            saves.push_back(shot);
            // The text given here ends in a full stop. The status line is expected to show one
            // after the reason, while reason() is expected to return the sentence without it.
            if (saveFails) throw FileSystemError(28, QStringLiteral("No space left on device."));
            const QString path = QStringLiteral("/pictures/Tavrine/shot.png");
            shot->setFilePath(path);
            co_return path;
        },
        .playSound = [this] { ++sounds; },
        .enqueueEnrichment =
            [this](std::shared_ptr<ProcessedScreenshot> shot) { enqueued.push_back(shot); },
        .dispatchCommand = [this](const AppCommand& command) { commands.push_back(command); },
        .showTip = [this](ContextualOnboardingTip tip) { tips.push_back(tip); },
        .dismissQuickAccess = [this] { ++dismissals; },
        .copyText =
            [this](const QString& text) {
                // Checked before anything is noted, unlike in the image copy and the save, so a
                // refused text copy leaves copiedTexts empty. This is a plain function, so the
                // exception leaves the call directly.
                if (textCopyFails)
                    throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("OCR text"));
                copiedTexts << text;
            },
        .acceptsPixelsOf =
            [this](const ProcessedScreenshot& shot) {
                // An id in the superseded set turns away only generation 0, the image as taken. A
                // shot of a later generation passes even if its id is in the set.
                return shot.generation() > 0 || !superseded.contains(shot.id());
            },
    });

    // Runs the work waiting on the fake time. Copies and saves are coroutines, so tests call this
    // between an action and the expectations about its result.
    void settle() { time.runPending(); }

    // The service again, reading on demand with `recognizer`.
    void useRecognizer(std::shared_ptr<const TextLineRecognizing> recognizer) {
        // Takes a copy of the current dependencies, changes one and replaces the service. The
        // copied fakes still point at this fixture, so what they see goes into the same vectors.
        // Call it before the action under test, as what the earlier service object holds itself
        // does not carry over.
        CaptureDistributionService::Dependencies dependencies = service->dependencies();
        dependencies.textRecognizer = std::move(recognizer);
        service = CaptureDistributionService::make(std::move(dependencies));
    }
};

// Reads the lines it is given (or fails) and notes where it was called.
class FakeLineRecognizer final : public TextLineRecognizing {
public:
    explicit FakeLineRecognizer(QStringList lines, bool fails = false)
        : m_lines(std::move(lines)), m_fails(fails) {}
    QList<RecognizedTextLine> recognizeLines(const QImage& image) const override {
        // Counted first, so a reading that fails still counts as one: the row in which the
        // recogniser fails expects 1 call and no copied text.
        ++calls;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ranOnMainThread = true;
        // The pool reports whether the calling thread is one of its own, which tells the idle
        // threads apart from other worker threads.
        if (idlePriorityPool().contains(QThread::currentThread())) ranOnIdlePool = true;
        if (image.isNull()) throw std::invalid_argument("no image");
        if (m_fails) throw std::runtime_error("the recognition model is missing");
        QList<RecognizedTextLine> out;
        for (const QString& line : m_lines)
            out.append({OCRObservation{line, QRectF(), 0.9f, {}}, {}});
        return out;
    }
    // Mutable because recognizeLines is const, and atomic because it runs on a worker thread while
    // the test reads these values from the main thread.
    mutable std::atomic<int> calls{0};
    mutable std::atomic<bool> ranOnMainThread{false};
    mutable std::atomic<bool> ranOnIdlePool{false};

private:
    QStringList m_lines;
    bool m_fails;
};

// ---- handle: every quick action ----

struct HandleCase {
    A action;
    // An empty optional is an expectation too: the test then requires that no copy was made. The
    // command below works the same way.
    std::optional<CopyMode> copyMode;
    bool saves;
    std::optional<AppCommand> command;
    bool dismisses;
    QString status;  // empty: the status line is left alone
};

class HandleTable : public ::testing::TestWithParam<HandleCase> {};

// Runs one row of the table through the panel's entry point. The shot handed to handle differs
// from the last screenshot, so the test can tell which of the two was acted on.
TEST_P(HandleTable, MakesThePanelsScreenshotTheLastOneThenActs) {
    const HandleCase& c = GetParam();
    Fixture f;
    f.state.setLastScreenshot(makeShot());  // a newer capture became the last screenshot
    // A marker: for an action that has no status of its own, this text must still be there
    // afterwards.
    f.state.setStatusMessage(QStringLiteral("Captured!"));
    const auto panelShot = makeShot();

    f.service->handle(c.action, panelShot);
    f.settle();

    // Holds for every row, including the one that only dismisses the panel.
    EXPECT_EQ(f.state.lastScreenshot(), panelShot);
    if (c.copyMode) {
        ASSERT_EQ(f.copies.size(), 1u);
        EXPECT_EQ(f.copies[0].first, panelShot);
        EXPECT_EQ(f.copies[0].second, *c.copyMode);
    } else {
        EXPECT_TRUE(f.copies.empty());
    }
    EXPECT_EQ(f.saves.size(), c.saves ? 1u : 0u);
    if (c.command) {
        ASSERT_EQ(f.commands.size(), 1u);
        EXPECT_EQ(f.commands[0], *c.command);
    } else {
        EXPECT_TRUE(f.commands.empty());
    }
    EXPECT_EQ(f.dismissals, c.dismisses ? 1 : 0);
    const bool copiedOrSaved = c.copyMode || c.saves;
    // Every copy or save from the panel shows the share tip and drops the cached PNG bytes.
    EXPECT_EQ(f.tips, copiedOrSaved ? std::vector{ContextualOnboardingTip::share}
                                    : std::vector<ContextualOnboardingTip>{});
    // The cached bytes must be gone exactly when something was copied or saved. For the copy row
    // copiedOrSaved is true and no bytes may remain; for the pin row it is false and the bytes put
    // there by makeShot must still be present.
    EXPECT_EQ(panelShot->cachedPNGData().has_value(), !copiedOrSaved);
    EXPECT_EQ(f.state.statusMessage(), c.status.isEmpty() ? QStringLiteral("Captured!") : c.status);
    // The service is given a sound to play, but no action from the panel may use it.
    EXPECT_EQ(f.sounds, 0);
}

// The rows are written out by hand, so a new quick action is not covered until it gets a row here.
// Each row expects one effect: a copy, a save, a command or a dismissal. Only copies and saves
// have a status text.
INSTANTIATE_TEST_SUITE_P(
    EveryAction, HandleTable,
    ::testing::Values(
        HandleCase{A::copy, CopyMode::image, false, {}, false, QStringLiteral("Copied image")},
        HandleCase{A::save, {}, true, {}, false, QStringLiteral("Saved to disk")},
        HandleCase{A::markdown,
                   CopyMode::markdown,
                   false,
                   {},
                   false,
                   QStringLiteral("Copied as Markdown")},
        HandleCase{A::citation,
                   CopyMode::citation,
                   false,
                   {},
                   false,
                   QStringLiteral("Copied with citation")},
        HandleCase{A::annotate, {}, false, AppCommand::annotateLastCapture, false, {}},
        HandleCase{A::pin, {}, false, AppCommand::pinScreenshot, false, {}},
        HandleCase{A::beautify, {}, false, AppCommand::beautifyLastCapture, false, {}},
        HandleCase{A::redact, {}, false, AppCommand::redactLastCapture, false, {}},
        HandleCase{A::dismiss, {}, false, {}, true, {}}));

TEST(DistributionHandle, PinSendsItsCommandAfterTheScreenshotBecameTheLastOne) {
    Fixture f;
    const auto panelShot = makeShot();
    std::shared_ptr<ProcessedScreenshot> lastWhenSent;
    // Swaps in a sink that looks at the state at the very moment the command arrives. A check
    // after handle returned could not tell whether the screenshot was set before or after the
    // command went out.
    f.service = CaptureDistributionService::make([&] {
        auto d = f.service->dependencies();
        d.dispatchCommand = [&](const AppCommand&) { lastWhenSent = f.state.lastScreenshot(); };
        return d;
    }());
    f.state.setLastScreenshot(makeShot());
    f.service->handle(A::pin, panelShot);
    // There is no settle before this line, so the command has to be sent within handle itself.
    EXPECT_EQ(lastWhenSent, panelShot);
}

// The panel still holds the capture as taken; once a redacted image of it has replaced its file
// and is the last screenshot, every action is on the redacted one: a copy, a save or a window
// never brings the unmasked pixels back.
TEST(DistributionHandle, ActsOnTheEditedImageThatReplacedThePanelsCapture) {
    // One action for each route out of the service: a copy, a save and a command.
    for (A action : {A::copy, A::save, A::beautify}) {
        Fixture f;
        const auto panelShot = makeShot();
        QImage masked(8, 6, QImage::Format_RGB32);
        masked.fill(QColor(38, 38, 38));
        // Deriving the copy from the panel's capture is what relates the two; the unrelated shot
        // made further down has no such tie and must not be used in its place.
        const auto redacted = panelShot->makeDerivedCopy(
            masked, std::nullopt, QStringLiteral("/pictures/shot.png"), QStringLiteral("shot.png"));
        f.state.setLastScreenshot(redacted);
        f.service->handle(action, panelShot);
        f.settle();
        // A command carries no screenshot, so for beautify this is the check that the window will
        // find the redacted image.
        EXPECT_EQ(f.state.lastScreenshot(), redacted);
        for (const auto& copy : f.copies) EXPECT_EQ(copy.first, redacted);
        for (const auto& save : f.saves) EXPECT_EQ(save, redacted);
        // The two loops above pass when their vectors are empty. This sum makes sure that exactly
        // one route was taken, so at least one of the three checks had something to look at.
        EXPECT_EQ(f.copies.size() + f.saves.size() + f.commands.size(), 1u);

        // Another capture as the last screenshot changes nothing of the rule that the panel's
        // own capture is acted on.
        const auto other = makeShot();
        // The superseded set is empty in this test, so the capture as taken is still accepted. The
        // next test covers the case in which it is not.
        f.state.setLastScreenshot(other);
        f.service->handle(action, panelShot);
        f.settle();
        EXPECT_EQ(f.state.lastScreenshot(), panelShot);
    }
}

// When the redacted image is not at hand (another capture is the last screenshot), the panel's
// unmasked capture is neither written nor made the last screenshot; the status line says why.
// Dismissing still closes the panel.
TEST(DistributionHandle, RefusesTheCaptureARedactionHasSuperseded) {
    const QString why =
        QStringLiteral("The screenshot was redacted after this window opened; open it again.");
    // Every action of the table above except dismiss, each with a new fixture so that nothing
    // recorded for one action can hide a fault in the next.
    for (A action : {A::copy, A::save, A::markdown, A::citation, A::annotate, A::pin, A::beautify,
                     A::redact}) {
        SCOPED_TRACE(int(action));
        Fixture f;
        const auto panelShot = makeShot();
        f.superseded.insert(panelShot->id());
        const auto other = makeShot();
        f.state.setLastScreenshot(other);
        f.service->handle(action, panelShot);
        f.settle();
        // The refusal has to come before the panel's shot is made the last screenshot, otherwise
        // later commands would work on the unmasked image.
        EXPECT_EQ(f.state.lastScreenshot(), other);
        EXPECT_TRUE(f.copies.empty());
        EXPECT_TRUE(f.saves.empty());
        EXPECT_TRUE(f.commands.empty());
        EXPECT_EQ(f.state.statusMessage(), why);
    }
    Fixture f;
    const auto panelShot = makeShot();
    f.superseded.insert(panelShot->id());
    f.service->handle(A::dismiss, panelShot);
    EXPECT_EQ(f.dismissals, 1);

    // A superseded last screenshot (however it became the last) is not copied by the commands.
    for (auto run : {&CaptureDistributionService::copyLastImage,
                     &CaptureDistributionService::copyLastAsMarkdown,
                     &CaptureDistributionService::copyLastWithCitation}) {
        Fixture g;
        const auto shot = makeShot();
        g.superseded.insert(shot->id());
        // The state takes the superseded shot without objection, so the refusal must come from the
        // command when it runs.
        g.state.setLastScreenshot(shot);
        ((*g.service).*run)();
        g.settle();
        EXPECT_TRUE(g.copies.empty());
        EXPECT_EQ(g.state.statusMessage(), why);
    }
}

// ---- The commands of the last screenshot ----

struct CommandCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // characters that GoogleTest accepts in a name.
    const char* name;
    void (CaptureDistributionService::*run)();
    // Empty for the save command; the test then expects one save instead of a copy.
    std::optional<CopyMode> copyMode;
    bool showsTip;
    QString status;
};

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

// These commands share the copy and save results of the panel's actions but not all of the tips:
// copying the image by command shows none, while the copy action of the panel shows the share tip.
TEST_P(CommandTable, ActsOnTheLastScreenshot) {
    const CommandCase& c = GetParam();
    Fixture f;
    const auto shot = makeShot();
    f.state.setLastScreenshot(shot);
    ((*f.service).*c.run)();
    f.settle();
    if (c.copyMode) {
        ASSERT_EQ(f.copies.size(), 1u);
        EXPECT_EQ(f.copies[0].second, *c.copyMode);
    } else {
        EXPECT_EQ(f.saves.size(), 1u);
    }
    EXPECT_EQ(f.tips.size(), c.showsTip ? 1u : 0u);
    EXPECT_EQ(f.state.statusMessage(), c.status);
    EXPECT_FALSE(shot->cachedPNGData().has_value());
}

// A new fixture has no last screenshot. Since this belongs to the same suite, it runs for every
// command in the table.
TEST_P(CommandTable, WithoutALastScreenshotSaysSoAndStartsNothing) {
    const CommandCase& c = GetParam();
    Fixture f;
    ((*f.service).*c.run)();
    f.settle();
    EXPECT_TRUE(f.copies.empty());
    EXPECT_TRUE(f.saves.empty());
    EXPECT_TRUE(f.tips.empty());
    EXPECT_EQ(f.state.statusMessage(), QStringLiteral("No screenshot available"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTable,
    ::testing::Values(CommandCase{"copyLastImage", &CaptureDistributionService::copyLastImage,
                                  CopyMode::image, false, QStringLiteral("Copied image")},
                      CommandCase{"copyLastAsMarkdown",
                                  &CaptureDistributionService::copyLastAsMarkdown,
                                  CopyMode::markdown, true, QStringLiteral("Copied as Markdown")},
                      CommandCase{"copyLastWithCitation",
                                  &CaptureDistributionService::copyLastWithCitation,
                                  CopyMode::citation, true, QStringLiteral("Copied with citation")},
                      CommandCase{"saveLastCapture", &CaptureDistributionService::saveLastCapture,
                                  std::nullopt, true, QStringLiteral("Saved to disk")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures ----

TEST(DistributionFailures, AFailedCopyShowsTheSentenceAloneAndKeepsThePNG) {
    // The error is created with the word "image", which must not reach the status line. The share
    // tip and the release of the cached bytes belong to a successful copy, so neither may happen
    // here.
    Fixture f;
    f.copyFails = true;
    const auto shot = makeShot();
    f.service->handle(A::copy, shot);
    f.settle();
    EXPECT_EQ(f.state.statusMessage(),
              QStringLiteral("Could not copy to the clipboard. Try again."));
    EXPECT_TRUE(shot->cachedPNGData().has_value());
    EXPECT_TRUE(f.tips.empty());
}

TEST(DistributionFailures, AFailedSaveChangesNeitherPhaseNorQueue) {
    Fixture f;
    f.saveFails = true;
    const auto shot = makeShot();
    // This phase without any text is a combination for which a successful save queues enrichment
    // and moves the phase to pending. An unchanged phase and an empty queue therefore show that
    // the failure stopped both steps.
    f.state.setPreviewPhase(Phase::rawPreviewReady, shot->id());
    f.service->handle(A::save, shot);
    f.settle();
    EXPECT_EQ(f.state.statusMessage(), QStringLiteral("Save failed: No space left on device."));
    EXPECT_EQ(f.state.previewPhasesByScreenshotID().value(shot->id()), Phase::rawPreviewReady);
    EXPECT_TRUE(f.enqueued.empty());
    EXPECT_TRUE(f.tips.empty());
    EXPECT_TRUE(shot->cachedPNGData().has_value());
}

// A Save the user picked (the panel's, the menu's) that fails is handed on to be told where they
// look, with the screenshot and the error; a save that works is not.
TEST(DistributionFailures, APickedSaveThatFailsIsHandedOnToBeTold) {
    Fixture f;
    std::vector<std::pair<std::shared_ptr<ProcessedScreenshot>, QString>> told;
    auto d = f.service->dependencies();
    // The error arrives as an exception_ptr, so the receiver has to rethrow it to learn its type.
    // Any other type than FileSystemError would leave the reason empty and fail the comparison
    // below.
    d.reportSaveFailure = [&told](std::shared_ptr<ProcessedScreenshot> shot,
                                  std::exception_ptr error) {
        QString why;
        try {
            std::rethrow_exception(error);
        } catch (const FileSystemError& e) {
            why = e.reason();
        } catch (...) {
        }
        told.emplace_back(std::move(shot), why);
    };
    // A second service beside the fixture's own. Both work on the same state and the same fakes,
    // so saveFails and settle apply to this one as well.
    const auto service = CaptureDistributionService::make(d);
    f.saveFails = true;
    const auto shot = makeShot();
    service->handle(A::save, shot);
    f.settle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, shot);
    EXPECT_EQ(told[0].second, QStringLiteral("No space left on device"));
    EXPECT_EQ(f.state.statusMessage(), QStringLiteral("Save failed: No space left on device."));
    f.state.setLastScreenshot(shot);
    service->saveLastCapture();
    f.settle();
    // The save command reports its failure the same way as the panel, which makes the second
    // entry.
    EXPECT_EQ(told.size(), 2u);

    f.saveFails = false;
    service->handle(A::save, makeShot());
    f.settle();
    // Still two: the save that worked added nothing.
    EXPECT_EQ(told.size(), 2u);
}

TEST(DistributionFailures, NeedsEveryOperation) {
    Fixture f;
    auto d = f.service->dependencies();
    // An empty operation has to be refused when the service is made, not when it is first called.
    // This does not hold for every dependency, as the fixture leaves out the recogniser and the
    // failure report and still gets its service.
    d.copyText = nullptr;
    EXPECT_THROW(CaptureDistributionService::make(d), std::invalid_argument);
}

// ---- Enrichment after a save by the user ----

struct SaveRuleCase {
    const char* name;
    std::optional<Phase> phase;  // none: no entry for the screenshot
    // Absent and empty both count as having no text: the rows rawNoText and rawEmptyText both
    // expect enrichment.
    std::optional<QString> text;
    bool enriches;
};

class SaveRule : public ::testing::TestWithParam<SaveRuleCase> {};

// Two conditions have to hold together. The phase must be missing, raw or failed, and there must
// be no text. A row that breaks either one expects the save to succeed and the queue to stay
// empty.
TEST_P(SaveRule, QueuesEnrichmentOnlyWhenItHasNotRunAndThereIsNoText) {
    const SaveRuleCase& c = GetParam();
    Fixture f;
    const auto shot = makeShot(c.text);
    if (c.phase) f.state.setPreviewPhase(*c.phase, shot->id());
    f.state.setLastScreenshot(shot);
    f.service->saveLastCapture();
    f.settle();
    EXPECT_EQ(f.state.statusMessage(), QStringLiteral("Saved to disk"));
    if (c.enriches) {
        ASSERT_EQ(f.enqueued.size(), 1u);
        EXPECT_EQ(f.enqueued[0], shot);
        // The save moves the phase to pending as it queues the shot. The row pendingNoText shows
        // why this matters: a capture already pending is not queued again.
        EXPECT_EQ(f.state.previewPhasesByScreenshotID().value(shot->id()),
                  Phase::enrichmentPending);
    } else {
        EXPECT_TRUE(f.enqueued.empty());
        // A save that queues nothing must not create a phase entry either. With no phase in the
        // row the id has to be missing from the map; with one, the entry must be there unchanged.
        EXPECT_EQ(f.state.previewPhasesByScreenshotID().contains(shot->id()), c.phase.has_value());
        if (c.phase) {
            EXPECT_EQ(f.state.previewPhasesByScreenshotID().value(shot->id()), *c.phase);
        }
    }
}

// The text decides between rows of the same phase: raw without text is queued, raw with "x" is
// not. Pending, complete and a failed scan are not queued even though their text is missing.
INSTANTIATE_TEST_SUITE_P(
    Phases, SaveRule,
    ::testing::Values(
        SaveRuleCase{"noEntryNoText", std::nullopt, std::nullopt, true},
        SaveRuleCase{"noEntryWithText", std::nullopt, QStringLiteral("Invoice 42"), false},
        SaveRuleCase{"rawNoText", Phase::rawPreviewReady, std::nullopt, true},
        SaveRuleCase{"rawEmptyText", Phase::rawPreviewReady, QString(), true},
        SaveRuleCase{"rawWithText", Phase::rawPreviewReady, QStringLiteral("x"), false},
        SaveRuleCase{"failedNoText", Phase::enrichmentFailed, std::nullopt, true},
        SaveRuleCase{"pendingNoText", Phase::enrichmentPending, std::nullopt, false},
        SaveRuleCase{"completeNoText", Phase::enrichmentComplete, std::nullopt, false},
        SaveRuleCase{"scanFailedNoText", Phase::piiScanFailed, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The recognised text of the newest history item ----

struct TextCase {
    const char* name;
    bool hasItem;
    std::optional<QString> text;
    // The age of the newest item, measured back from the fake time. It matters only when the item
    // has no text: below 10 seconds the user is told to wait, from 10 seconds on that there is
    // none.
    double ageSeconds;
    bool copyFails;
    QString status;
    QStringList copied;
};

class OCRTextCopy : public ::testing::TestWithParam<TextCase> {};

// Without a recogniser the whole command finishes inside the call, so the expectations follow with
// no settle and no waiting.
TEST_P(OCRTextCopy, ReadsTheNewestHistoryItemWithoutARecogniser) {
    const TextCase& c = GetParam();
    Fixture f;
    f.textCopyFails = c.copyFails;
    // The last screenshot has text, but without a recogniser only the history counts.
    f.state.setLastScreenshot(makeShot(QStringLiteral("unsaved text")));
    if (c.hasItem) {
        ScreenshotItem older;
        older.id = QUuid::createUuid();
        older.timestamp = f.time.now().addSecs(-600);
        // This item always has text. If the service fell back to it when the newest item has none,
        // "older text" would turn up among the copied texts.
        older.ocrText = QStringLiteral("older text");
        ScreenshotItem newest;
        newest.id = QUuid::createUuid();
        // Milliseconds keep the fraction: 9.9 becomes 9900 ms, just under the limit, where whole
        // seconds could not express it.
        newest.timestamp = f.time.now().addMSecs(-qint64(c.ageSeconds * 1000));
        newest.ocrText = c.text;
        f.state.setRecentScreenshots({newest, older});
    }
    f.service->copyLastOCRText();
    EXPECT_EQ(f.state.statusMessage(), c.status);
    EXPECT_EQ(f.copiedTexts, c.copied);
    EXPECT_TRUE(f.tips.empty());
}

// The rows at 9.9 and 10 seconds fix the two sides of the age limit. Text made of white space
// counts as text and is copied unchanged, while an empty string is treated as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, OCRTextCopy,
    ::testing::Values(
        TextCase{"emptyHistory", false, {}, 0, false, QStringLiteral("No OCR text available"), {}},
        TextCase{"text",
                 true,
                 QStringLiteral("Invoice 42"),
                 60,
                 false,
                 QStringLiteral("Copied OCR text"),
                 {QStringLiteral("Invoice 42")}},
        TextCase{"whiteSpaceOnly",
                 true,
                 QStringLiteral("  \n"),
                 60,
                 false,
                 QStringLiteral("Copied OCR text"),
                 {QStringLiteral("  \n")}},
        TextCase{"noTextYoung",
                 true,
                 std::nullopt,
                 9.9,
                 false,
                 QStringLiteral("OCR is still processing — try again in a moment."),
                 {}},
        TextCase{"emptyTextYoung",
                 true,
                 QString(),
                 3,
                 false,
                 QStringLiteral("OCR is still processing — try again in a moment."),
                 {}},
        TextCase{"noTextAtTenSeconds",
                 true,
                 std::nullopt,
                 10,
                 false,
                 QStringLiteral("No OCR text available"),
                 {}},
        TextCase{"clipboardRefuses",
                 true,
                 QStringLiteral("Invoice 42"),
                 60,
                 true,
                 QStringLiteral("Could not copy to the clipboard. Try again."),
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The text of the last capture, read on demand ----

struct OnDemandCase {
    const char* name;
    std::optional<QString> ownText;      // the capture's own
    std::optional<QString> historyText;  // its saved record's
    QStringList read;                    // what the recogniser reads in it
    bool readFails;
    bool superseded;  // a saved redaction has replaced this version
    // The number of calls the recogniser must have seen. Zero proves that the text came from
    // somewhere else or that the request was refused before reading.
    int reads;
    QStringList copied;
    QString outcome;
};

class OnDemandTextCopy : public ::testing::TestWithParam<OnDemandCase> {};

// The capture that was not saved (auto-save off) is read when its text is asked for; every
// outcome is told where the user looks, not only in the status line.
TEST_P(OnDemandTextCopy, CopiesTheLastCapturesText) {
    const OnDemandCase& c = GetParam();
    Fixture f;
    auto recognizer = std::make_shared<FakeLineRecognizer>(c.read, c.readFails);
    f.useRecognizer(recognizer);
    const auto shot = makeShot(c.ownText);
    f.state.setLastScreenshot(shot);
    if (c.historyText) {
        ScreenshotItem saved;
        // The record carries the id of the capture, which is what links its text to the last
        // screenshot.
        saved.id = shot->id();
        saved.timestamp = f.time.now().addSecs(-60);
        saved.ocrText = c.historyText;
        f.state.setRecentScreenshots({saved});
    }
    if (c.superseded) f.superseded.insert(shot->id());
    // Created before the request, so that an outcome reported during the call itself is caught
    // too.
    QSignalSpy outcomes(&f.state, &AppState::outcomeReported);

    f.service->copyLastOCRText();
    // The reading happens on a real worker thread, which the fake time does not drive. Waiting
    // here keeps the event loop running so that the result can come back to the main thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.isEmpty(); }, test::kEventWaitMs));
    EXPECT_EQ(outcomes.size(), 1);
    EXPECT_EQ(outcomes.front().front().toString(), c.outcome);
    EXPECT_EQ(f.state.statusMessage(), c.outcome);
    EXPECT_EQ(f.copiedTexts, c.copied);
    EXPECT_EQ(recognizer->calls.load(), c.reads);
    // Never on the main thread, never among the enrichment's threads of idle priority.
    EXPECT_FALSE(recognizer->ranOnMainThread.load());
    EXPECT_FALSE(recognizer->ranOnIdlePool.load());
    // What was read stays the screenshot's to read again later: a save still enriches it.
    EXPECT_EQ(shot->ocrText(), c.ownText);
}

// The first row shows how lines are joined: two lines read become one text with a line break
// between them. Where the capture or its record has text, the recogniser is set to read "other",
// so using it by mistake would change the copied text as well as the count.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnDemandTextCopy,
    ::testing::Values(
        OnDemandCase{"unsavedWithoutText",
                     std::nullopt,
                     std::nullopt,
                     {QStringLiteral("Card 4111 1111 1111 1111"), QStringLiteral("exp 12/29")},
                     false,
                     false,
                     1,
                     {QStringLiteral("Card 4111 1111 1111 1111\nexp 12/29")},
                     QStringLiteral("Copied OCR text")},
        OnDemandCase{"nothingReadable",
                     std::nullopt,
                     std::nullopt,
                     {},
                     false,
                     false,
                     1,
                     {},
                     QStringLiteral("No OCR text available")},
        OnDemandCase{"recogniserFails",
                     std::nullopt,
                     std::nullopt,
                     {},
                     true,
                     false,
                     1,
                     {},
                     QStringLiteral("Text recognition failed")},
        OnDemandCase{"itsOwnText",
                     QStringLiteral("Invoice 42"),
                     std::nullopt,
                     {QStringLiteral("other")},
                     false,
                     false,
                     0,
                     {QStringLiteral("Invoice 42")},
                     QStringLiteral("Copied OCR text")},
        OnDemandCase{"itsRecordsText",
                     std::nullopt,
                     QStringLiteral("Invoice 42"),
                     {QStringLiteral("other")},
                     false,
                     false,
                     0,
                     {QStringLiteral("Invoice 42")},
                     QStringLiteral("Copied OCR text")},
        OnDemandCase{"supersededByARedaction",
                     std::nullopt,
                     std::nullopt,
                     {QStringLiteral("4111 1111 1111 1111")},
                     false,
                     true,
                     0,
                     {},
                     QStringLiteral("The screenshot was redacted after this window opened; "
                                    "open it again.")}),
    [](const auto& info) { return std::string(info.param.name); });

// Asked again for the same capture, the text read before is copied without reading it anew; a
// new capture is read.
TEST(OnDemandTextCopyAgain, ReadsEachCaptureOnce) {
    Fixture f;
    auto recognizer = std::make_shared<FakeLineRecognizer>(QStringList{QStringLiteral("Total 12")});
    f.useRecognizer(recognizer);
    QSignalSpy outcomes(&f.state, &AppState::outcomeReported);
    f.state.setLastScreenshot(makeShot());
    for (int round = 1; round <= 2; ++round) {
        f.service->copyLastOCRText();
        // Each request has to report its own outcome, including the second one, which is answered
        // from the text read before. Waiting for the exact count keeps the rounds from
        // overlapping.
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == round; }, test::kEventWaitMs));
    }
    EXPECT_EQ(recognizer->calls.load(), 1);
    // The same pixels under a new id. The second reading shows that text is remembered for a
    // capture and not for an equal image.
    f.state.setLastScreenshot(makeShot());
    f.service->copyLastOCRText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 3; }, test::kEventWaitMs));
    EXPECT_EQ(recognizer->calls.load(), 2);
    EXPECT_EQ(f.copiedTexts, QStringList(3, QStringLiteral("Total 12")));
}

// The user waits for the text: it is read while the enrichment's recognitions hold every thread
// of the idle pool.
TEST(OnDemandTextCopyAgain, IsNotQueuedBehindTheEnrichment) {
    Fixture f;
    auto recognizer = std::make_shared<FakeLineRecognizer>(QStringList{QStringLiteral("Total 12")});
    f.useRecognizer(recognizer);
    QThreadPool& pool = idlePriorityPool();
    // Starts with no permits, so each task blocks in acquire until the test releases it. The tasks
    // hold the semaphore and the counter through shared pointers of their own.
    auto gate = std::make_shared<QSemaphore>(0);
    auto running = std::make_shared<std::atomic<int>>(0);
    const int threads = pool.maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool.start([gate, running] {
            ++*running;
            gate->acquire();
        });
    // The request may be made only once every thread of the pool is occupied. Before that a free
    // thread could take the reading, and the test would pass even if the service used this pool.
    ASSERT_TRUE(QTest::qWaitFor([&] { return running->load() == threads; }, test::kEventWaitMs));

    f.state.setLastScreenshot(makeShot());
    f.service->copyLastOCRText();
    // An EXPECT and not an ASSERT, because the lines below must run even if the wait fails:
    // returning here would leave the pool's threads blocked for the tests that follow.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.copiedTexts.isEmpty(); }, test::kEventWaitMs));
    // One permit for each blocked task; with fewer, waitForDone would not return.
    gate->release(threads);
    pool.waitForDone();
    EXPECT_EQ(f.copiedTexts, QStringList{QStringLiteral("Total 12")});
}

}  // namespace
}  // namespace tavrine::test
