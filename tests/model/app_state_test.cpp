/*
 * Checks AppState, the object that holds the screenshot list, status line, capture progress and
 * per-screenshot results, by calling its methods and reading back state, signals and stored data.
 * The fixture gives it a fake clock plus fakes for history writing and embedding storage, so a
 * test decides when a timer fires and when a queued write runs. An edit to the list starts a 500
 * ms save timer; when it fires, the list is encoded, numbered with a revision and queued on the
 * worker, which keeps only the newest revision. Most tests therefore edit, move the clock, then
 * look at the state and the fakes. Tests on saving often let an earlier timer run out first, so
 * that a pending save can only come from the step under test.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QSignalSpy>

#include "FakeTime.h"
#include "LogCapture.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "model/ProcessedScreenshot.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;
using namespace std::chrono_literals;

namespace {

// Builds a capture from a plain white 8 by 6 image, so a width of 8 in a history record can be
// traced back to this helper. The window title is absent unless a test passes one.
std::shared_ptr<ProcessedScreenshot> makeShot(std::optional<QString> app = QStringLiteral("Editor"),
                                              std::optional<QString> window = std::nullopt) {
    CaptureContext context;
    context.mode = CaptureMode::area;
    context.sourceAppName = std::move(app);
    context.sourceWindowTitle = std::move(window);
    context.timestamp = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    QImage image(8, 6, QImage::Format_ARGB32);
    image.fill(Qt::white);
    return ProcessedScreenshot::make(image, context);
}

// Builds a record that can be encoded. The valid timestamp matters:
// EncodingFailureUsesTheRevisionAndWritesNothing replaces it with an empty one to make a save
// fail.
ScreenshotItem makeItem(const QUuid& id = QUuid::createUuid(),
                        const QString& title = QStringLiteral("Untitled")) {
    ScreenshotItem item;
    item.id = id;
    item.timestamp = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // Path and file name come from the id, so two items with different ids never share a file.
    item.filePath =
        QStringLiteral("/p/") + id.toString(QUuid::WithoutBraces) + QStringLiteral(".png");
    item.fileName = id.toString(QUuid::WithoutBraces) + QStringLiteral(".png");
    item.captureMode = QStringLiteral("area");
    item.width = 10;
    item.height = 10;
    item.title = title;
    item.schemaVersion = 2;
    return item;
}

// Gives one email detection tied to the given screenshot. Tests tell results apart by the id
// alone, so the real clock used here does no harm.
PIIDetectionResult piiResult(const QUuid& id) {
    return PIIDetectionResult{
        {PIIDetection{PIIType::email, QStringLiteral("j***@e***.com"), {}, 0.9f}},
        id,
        QDateTime::currentDateTimeUtc()};
}

// Reduces the messages to their texts in stored order, which is newest first, because ids and
// timestamps would get in the way of a plain list comparison.
QStringList recentTexts(const AppState& state) {
    QStringList out;
    for (const RecentStatusMessage& m : state.recentStatusMessages()) out << m.message;
    return out;
}

class AppStateTest : public ::testing::Test {
protected:
    // Both last arguments are the same fake clock, so message timestamps and timers move together
    // when a test advances it.
    AppStateTest()
        : worker(std::make_shared<test::FakeHistoryPersisting>()),
          embeddings(std::make_shared<test::FakeEmbeddingStoring>()),
          state(defaults, QStringLiteral("/data/history.enc"), worker, embeddings, time, time) {}

    // Runs work still waiting in the fake clock while state and the fakes exist; members are
    // destroyed only after this body ends.
    ~AppStateTest() override { time.runPending(); }

    // Adds n fresh records, newest last; returns their ids in insertion order.
    std::vector<QUuid> addItems(int n) {
        std::vector<QUuid> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(QUuid::createUuid());
            // AppState puts a new record at the front, so the ids run opposite to the list: after
            // addItems(2), ids[0] is at index 1 and ids[1] at index 0.
            state.addScreenshot(makeItem(ids.back()));
        }
        return ids;
    }

    // Members are built in this order and destroyed in reverse. state must stay last, since its
    // constructor takes the others and it has to go before them.
    UserDefaults defaults;
    test::FakeTime time;
    std::shared_ptr<test::FakeHistoryPersisting> worker;
    std::shared_ptr<test::FakeEmbeddingStoring> embeddings;
    AppState state;
};

}  // namespace

TEST_F(AppStateTest, FreshState) {
    EXPECT_TRUE(state.recentScreenshots().isEmpty());
    EXPECT_FALSE(state.lastScreenshot());
    EXPECT_FALSE(state.isCapturing() || state.hasScreenRecordingPermission() ||
                 state.isCountingDown());
    EXPECT_FALSE(state.currentCaptureRequestID());
    EXPECT_EQ(state.countdownRemaining(), 0);
    EXPECT_TRUE(state.statusMessage().isEmpty());
    EXPECT_TRUE(state.recentStatusMessages().isEmpty());
    EXPECT_EQ(state.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);
    EXPECT_FALSE(state.lastCapturePreviewScreenshotID() || state.lastCaptureRect() ||
                 state.lastPIIResult());
    EXPECT_EQ(state.lastCaptureScreen(), nullptr);
    EXPECT_TRUE(state.previewPhasesByScreenshotID().isEmpty() &&
                state.piiResultsByScreenshotID().isEmpty());
    EXPECT_FALSE(state.hasPendingSave() || state.hasLastScreenshotTimer());
    EXPECT_EQ(state.historyRevision(), 0u);
    EXPECT_EQ(state.historyFileURL(), QStringLiteral("/data/history.enc"));

    // Without an explicit path, the history file falls back to the application support directory.
    AppState defaultLocation(defaults, std::nullopt, worker, embeddings, time, time);
    EXPECT_EQ(defaultLocation.historyFileURL(),
              paths::applicationSupportDirectory() + "/history.enc");
}

TEST_F(AppStateTest, SettersNotifyOnlyRealChanges) {
    QSignalSpy capturing(&state, &AppState::isCapturingChanged);
    QSignalSpy request(&state, &AppState::currentCaptureRequestIDChanged);
    QSignalSpy countdown(&state, &AppState::countdownRemainingChanged);
    QSignalSpy rect(&state, &AppState::lastCaptureRectChanged);
    QSignalSpy pii(&state, &AppState::lastPIIResultChanged);
    QSignalSpy list(&state, &AppState::recentScreenshotsChanged);

    // Already false, so no signal is expected; only the first of the two calls with true counts.
    // The zero countdown below works the same way.
    state.setIsCapturing(false);
    state.setIsCapturing(true);
    state.setIsCapturing(true);
    const QUuid id = QUuid::createUuid();
    state.setCurrentCaptureRequestID(id);
    state.setCurrentCaptureRequestID(id);
    state.setCountdownRemaining(0);
    state.setCountdownRemaining(3);
    state.setLastCaptureRect(QRectF(1, 2, 3, 4));
    state.setLastCaptureRect(QRectF(1, 2, 3, 4));
    // The height differs by 1e-10, which a double still tells apart from 4, so this is the second
    // change after the first rectangle replaced the empty value.
    state.setLastCaptureRect(QRectF(1, 2, 3, 4.0000000001));  // exact comparison
    state.setLastPIIResult(std::nullopt);
    state.setLastPIIResult(std::nullopt);  // always notifies

    EXPECT_EQ(capturing.count(), 1);
    EXPECT_EQ(request.count(), 1);
    EXPECT_EQ(countdown.count(), 1);
    EXPECT_EQ(rect.count(), 2);
    EXPECT_EQ(pii.count(), 2);

    // A list with the same ids in the same order counts as equal, whatever else differs.
    QList<ScreenshotItem> items{makeItem(), makeItem()};
    // The first set signals; the renamed copy has the same ids in the same order and stays silent;
    // the swap changes the order and brings the count to 2.
    state.setRecentScreenshots(items);
    items[0].title = QStringLiteral("Renamed");
    state.setRecentScreenshots(items);
    EXPECT_EQ(list.count(), 1);
    std::swap(items[0], items[1]);
    state.setRecentScreenshots(items);
    EXPECT_EQ(list.count(), 2);
}

TEST_F(AppStateTest, StatusLineKeepsRecentTrimmedMessages) {
    struct Case {
        const char* description;
        QStringList writes;
        QStringList expectedRecent;  // newest first
        int expectedSignals;
    };
    // The status line keeps the raw text while the recent list holds trimmed text, so the two can
    // disagree. Writing the padded text twice leaves the line unchanged after the first write,
    // hence one signal, yet records "Saved" twice. An empty or blank text changes the line but
    // adds no recent entry, and an empty one in between lets the same message be recorded again.
    const std::vector<Case> cases = {
        {"same text twice", {"Captured!", "Captured!"}, {"Captured!"}, 1},
        {"empty in between", {"Captured!", "", "Captured!"}, {"Captured!", "Captured!"}, 3},
        {"padded text twice", {"  Saved  ", "  Saved  "}, {"Saved", "Saved"}, 1},
        {"only white space", {" \n\t"}, {}, 1},
        {"different texts", {"a", "b"}, {"b", "a"}, 2},
    };
    for (const Case& c : cases) {
        // A new state for each row keeps messages of one case out of the next one's recent list.
        AppState s(defaults, QStringLiteral("/h.enc"), worker, embeddings, time, time);
        QSignalSpy changed(&s, &AppState::statusMessageChanged);
        for (const QString& w : c.writes) s.setStatusMessage(w);
        EXPECT_EQ(recentTexts(s), c.expectedRecent) << c.description;
        EXPECT_EQ(changed.count(), c.expectedSignals) << c.description;
        // Compared with the untrimmed write, since trimming applies to the recent list only.
        EXPECT_EQ(s.statusMessage(), c.writes.last()) << c.description;
    }
}

// An outcome is the status line and is told every time it is reported, the same one again too
// (the user asked again); an empty one tells nothing.
TEST_F(AppStateTest, OutcomesAreToldEachTime) {
    QSignalSpy told(&state, &AppState::outcomeReported);
    state.reportOutcome(QStringLiteral("No PII detected"));
    state.reportOutcome(QStringLiteral("No PII detected"));
    // Blank text still replaces the status line, but it sends no outcome signal and adds no recent
    // entry.
    state.reportOutcome(QStringLiteral(" "));
    EXPECT_EQ(state.statusMessage(), QStringLiteral(" "));
    // The repeated outcome is signalled twice but listed once, because the status line did not
    // change between the two reports.
    EXPECT_EQ(recentTexts(state), QStringList{QStringLiteral("No PII detected")});
    ASSERT_EQ(told.count(), 2);
    EXPECT_EQ(told.at(1).front().toString(), QStringLiteral("No PII detected"));
    // A plain status line tells nothing.
    state.setStatusMessage(QStringLiteral("Captured!"));
    EXPECT_EQ(told.count(), 2);
}

TEST_F(AppStateTest, ElevenMessagesKeepTheNewestTen) {
    for (int i = 1; i <= 11; ++i) state.setStatusMessage(QString::number(i));
    QStringList expected;
    // Counts from 11 down to 2: the list is newest first, and message 1 is the one dropped.
    for (int i = 11; i >= 2; --i) expected << QString::number(i);
    EXPECT_EQ(recentTexts(state), expected);
    // The fake clock has not moved since the messages were written, so the stored timestamp must
    // match it exactly.
    EXPECT_EQ(state.recentStatusMessages().first().timestamp, time.now());
    EXPECT_NE(state.recentStatusMessages()[0].id, state.recentStatusMessages()[1].id);
}

TEST_F(AppStateTest, LastScreenshotIsReleased300SecondsAfterTheLastSet) {
    QSignalSpy changed(&state, &AppState::lastScreenshotChanged);
    auto shot = makeShot();
    state.setLastScreenshot(shot);
    time.advance(200s);
    state.setLastScreenshot(shot);  // restarts the window
    // The second set came at 200 s, which moves the release to 500 s. This step reaches 499 s,
    // where the screenshot is still held, and the next second releases it.
    time.advance(299s);
    EXPECT_EQ(state.lastScreenshot(), shot);
    time.advance(1s);
    EXPECT_FALSE(state.lastScreenshot());
    EXPECT_FALSE(state.hasLastScreenshotTimer());
    // Two sets and the release make three, so setting the same screenshot again also notifies.
    EXPECT_EQ(changed.count(), 3);

    state.setLastScreenshot(shot);
    time.advance(10s);
    // Clearing by hand must cancel the timer too. Otherwise it would fire during the 600 s below
    // and could add a signal beyond the five expected: three from before, one set and one clear.
    state.setLastScreenshot(nullptr);
    EXPECT_FALSE(state.hasLastScreenshotTimer());
    EXPECT_EQ(time.pendingTimers(), 0);
    time.advance(600s);
    EXPECT_EQ(changed.count(), 5);
}

TEST_F(AppStateTest, PreviewPhasesAndPersonalDataResultsFollowTheLatestReport) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
    state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, a);
    state.setPreviewPhase(CapturePreviewPhase::rawPreviewReady, b);
    EXPECT_EQ(state.previewPhasesByScreenshotID().size(), 2);
    EXPECT_EQ(state.previewPhasesByScreenshotID().value(a), CapturePreviewPhase::enrichmentPending);
    // The last preview fields follow the latest call, whichever screenshot it names, while the map
    // keeps a phase for each id.
    EXPECT_EQ(state.lastCapturePreviewScreenshotID(), b);
    EXPECT_EQ(state.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);

    state.setPIIResult(piiResult(a));
    state.setPIIResult(piiResult(b));
    state.forgetScreenshotState(a);
    EXPECT_EQ(state.piiResultsByScreenshotID().keys(), QList<QUuid>{b});
    EXPECT_EQ(state.lastPIIResult()->screenshotID, b);
    // Forgetting another screenshot leaves the last preview fields alone.
    EXPECT_EQ(state.lastCapturePreviewScreenshotID(), b);

    // Moves b away from the default phase first, so that finding rawPreviewReady after the forget
    // shows a real reset.
    state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, b);
    state.forgetScreenshotState(b);
    EXPECT_FALSE(state.lastCapturePreviewScreenshotID());
    EXPECT_EQ(state.lastCapturePreviewPhase(), CapturePreviewPhase::rawPreviewReady);
    EXPECT_FALSE(state.lastPIIResult());
}

TEST_F(AppStateTest, FiftyFirstScreenshotPushesTheOldestOut) {
    const std::vector<QUuid> ids = addItems(50);
    // The oldest record is also made the latest preview and the latest PII result, so pushing it
    // out has to clear those single fields as well as the map entries.
    state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, ids.front());
    state.setPIIResult(piiResult(ids.front()));
    // Exactly 50 records fit; nothing has been pushed out yet.
    EXPECT_TRUE(embeddings->removals.empty());

    const QUuid newest = QUuid::createUuid();
    state.addScreenshot(makeItem(newest));
    time.runPending();
    ASSERT_EQ(state.recentScreenshots().size(), 50);
    EXPECT_EQ(state.recentScreenshots().first().id, newest);
    // With ids[0] gone, the second record added becomes the last in the list.
    EXPECT_EQ(state.recentScreenshots().last().id, ids[1]);
    EXPECT_FALSE(state.previewPhasesByScreenshotID().contains(ids.front()));
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(ids.front()));
    EXPECT_FALSE(state.lastCapturePreviewScreenshotID());
    EXPECT_FALSE(state.lastPIIResult());
    ASSERT_EQ(embeddings->removals.size(), 1u);
    EXPECT_EQ(embeddings->removals[0], QSet<QUuid>{ids.front()});
}

TEST_F(AppStateTest, LoadedLongListIsCutOnlyByTheNextNewScreenshot) {
    QList<ScreenshotItem> loaded;
    for (int i = 0; i < 60; ++i) loaded << makeItem();
    state.setRecentScreenshots(loaded);
    // Renames the last of 60 records, which lies beyond the limit of 50, to show that an edit does
    // not cut the list.
    state.renameScreenshot(loaded[59].id, QStringLiteral("x"));
    EXPECT_EQ(state.recentScreenshots().size(), 60);
    state.addScreenshot(makeItem());
    EXPECT_EQ(state.recentScreenshots().size(), 50);
    ASSERT_EQ(embeddings->removals.size(), 1u);
    // 60 loaded plus 1 new makes 61; keeping 50 drops 11, and they are removed from the embedding
    // store in a single call.
    EXPECT_EQ(embeddings->removals[0].size(), 11);
}

TEST_F(AppStateTest, ReAddingAScreenshotMergesIntoItsRecord) {
    const QUuid id = QUuid::createUuid();
    ScreenshotItem first = makeItem(id, QStringLiteral("Editor"));
    first.ocrText = QStringLiteral("stored text");
    first.presetName = QStringLiteral("Quick Capture");
    // Adding one record before and one after puts the tested record at index 1 of 3, so a merge
    // that moved it to either end would be noticed.
    state.addScreenshot(makeItem());
    state.addScreenshot(first);
    state.addScreenshot(makeItem());
    state.renameScreenshot(id, QStringLiteral("My title"));
    state.addTag(id, QStringLiteral("work"));
    state.applyMetadata(
        ScreenshotMetadata{QStringLiteral("smart"), QStringLiteral("sum"), {QStringLiteral("t")}},
        id);
    state.setEmbeddingVersion(1, id);

    // Differs from the stored record in time, place, size, recognized text, preset and source app,
    // so each check below shows which side won.
    ScreenshotItem fresh = makeItem(id, QStringLiteral("Editor"));
    fresh.timestamp = first.timestamp.addSecs(60);
    fresh.filePath = QStringLiteral("/new/place.png");
    fresh.fileName = QStringLiteral("place.png");
    fresh.width = 1920;
    fresh.height = 1080;
    fresh.ocrText = QStringLiteral("fresh text");
    fresh.presetName = std::nullopt;
    fresh.sourceAppName = QStringLiteral("Other");
    state.addScreenshot(fresh);

    ASSERT_EQ(state.recentScreenshots().size(), 3);
    const ScreenshotItem& merged = state.recentScreenshots()[1];
    EXPECT_EQ(merged.id, id);
    // The new capture supplies path, file name and size. Time, recognized text and the missing
    // source app stay as stored, so a merge does not fill in an app name the record lacked.
    EXPECT_EQ(merged.timestamp, first.timestamp);
    EXPECT_EQ(merged.filePath, QStringLiteral("/new/place.png"));
    EXPECT_EQ(merged.fileName, QStringLiteral("place.png"));
    EXPECT_EQ(merged.width, 1920);
    EXPECT_EQ(merged.height, 1080);
    EXPECT_EQ(merged.ocrText, QStringLiteral("stored text"));
    EXPECT_EQ(merged.presetName, QStringLiteral("Quick Capture"));  // fresh had none
    EXPECT_EQ(merged.sourceAppName, std::nullopt);
    EXPECT_EQ(merged.title, QStringLiteral("My title"));  // the user's title survives
    EXPECT_EQ(merged.tags, QStringList{QStringLiteral("work")});
    EXPECT_EQ(merged.smartFileName, QStringLiteral("smart"));
    EXPECT_EQ(merged.embeddingVersion, 1);

    // The preset follows the new record only when it has one: absent above, the stored name
    // stayed; given here, it replaces the stored name.
    fresh.presetName = QStringLiteral("Lecture Notes");
    state.addScreenshot(fresh);
    EXPECT_EQ(state.recentScreenshots()[1].presetName, QStringLiteral("Lecture Notes"));
}

TEST_F(AppStateTest, ProcessedScreenshotEntersAndUpdatesTheHistory) {
    auto shot = makeShot(QStringLiteral("Editor"), QStringLiteral("notes.txt"));
    shot->setPresetName(QStringLiteral("Code Snippet"));
    state.addScreenshot(*shot);
    ASSERT_EQ(state.recentScreenshots().size(), 1);
    // The window title is preferred over the app name "Editor" when the title is chosen.
    EXPECT_EQ(state.recentScreenshots()[0].title, QStringLiteral("notes.txt"));
    EXPECT_EQ(state.recentScreenshots()[0].filePath, QString());

    // Renamed between the two adds, to show that the second one updates the file fields without
    // bringing "notes.txt" back.
    state.renameScreenshot(shot->id(), QStringLiteral("Renamed"));
    shot->setFilePath(QStringLiteral("/pics/a.png"));
    shot->setFileName(QStringLiteral("a.png"));
    state.addScreenshot(*shot);  // enrichment adds it again
    ASSERT_EQ(state.recentScreenshots().size(), 1);
    EXPECT_EQ(state.recentScreenshots()[0].filePath, QStringLiteral("/pics/a.png"));
    EXPECT_EQ(state.recentScreenshots()[0].title, QStringLiteral("Renamed"));
    EXPECT_EQ(state.recentScreenshots()[0].width, 8);
}

TEST_F(AppStateTest, EditsTrimAndMatchAsTheUserExpects) {
    const QUuid id = addItems(1).front();
    // Returns a fresh copy on each call, so every check sees the record as it is after the latest
    // edit.
    auto item = [&] { return state.recentScreenshots().first(); };

    struct Step {
        const char* description;
        std::function<void()> action;
        bool schedulesSave;
    };
    // The steps build on one another. An unknown id or text that trims to nothing must not
    // schedule a save. For titles, only spaces and tabs at the ends count: "  Title\n" becomes
    // "Title\n".
    const std::vector<Step> steps = {
        {"rename with spaces only", [&] { state.renameScreenshot(id, QStringLiteral(" \t ")); },
         false},
        {"rename unknown",
         [&] { state.renameScreenshot(QUuid::createUuid(), QStringLiteral("x")); }, false},
        {"rename keeps a trailing line break",
         [&] { state.renameScreenshot(id, QStringLiteral("  Title\n")); }, true},
        {"tag padded", [&] { state.addTag(id, QStringLiteral("  Work ")); }, true},
        {"tag again in lower case", [&] { state.addTag(id, QStringLiteral("work")); }, true},
        {"empty tag", [&] { state.addTag(id, QStringLiteral("   ")); }, false},
        {"tag unknown", [&] { state.addTag(QUuid::createUuid(), QStringLiteral("a")); }, false},
        {"remove by lower case", [&] { state.removeTag(id, QStringLiteral("work")); }, true},
        {"remove unknown", [&] { state.removeTag(QUuid::createUuid(), QStringLiteral("a")); },
         false},
        {"delete unknown", [&] { state.deleteScreenshot(QUuid::createUuid()); }, false},
        {"ocr unknown", [&] { state.updateOCRText(QUuid::createUuid(), QStringLiteral("a")); },
         false},
    };
    for (const Step& s : steps) {
        // Longer than the 500 ms delay, so a save from setup is finished and the pending flag
        // below can only come from this step.
        time.advance(1s);  // let any pending save run
        const quint64 before = state.historyRevision();
        s.action();
        EXPECT_EQ(state.hasPendingSave(), s.schedulesSave) << s.description;
        time.advance(500ms);
        // One write raises the revision by one; a step that changes nothing leaves it as it was.
        EXPECT_EQ(state.historyRevision(), before + (s.schedulesSave ? 1 : 0)) << s.description;
    }
    EXPECT_EQ(item().title, QStringLiteral("Title\n"));
    // Removing "work" leaves "Work" in place, so removal respects case.
    EXPECT_EQ(item().tags, QStringList{QStringLiteral("Work")});

    state.addTag(id, QStringLiteral("dup"));
    state.addTag(id, QStringLiteral("x"));
    QList<ScreenshotItem> list = state.recentScreenshots();
    // This copy now carries Work, dup, x, dup. After the removal below no dup may remain, and the
    // other tags keep their order.
    list[0].tags << QStringLiteral("dup");
    state.setRecentScreenshots(list);
    state.removeTag(id, QStringLiteral("dup"));
    EXPECT_EQ(item().tags, (QStringList{QStringLiteral("Work"), QStringLiteral("x")}));

    state.applyMetadata(ScreenshotMetadata{std::nullopt, QStringLiteral("s"), {}}, id);
    EXPECT_EQ(item().smartFileName, std::nullopt);
    state.updateOCRText(id, QStringLiteral("text"));
    EXPECT_EQ(item().ocrText, QStringLiteral("text"));
}

TEST_F(AppStateTest, DeleteForgetsStateAndRemovesEmbeddings) {
    const std::vector<QUuid> ids = addItems(2);
    // Lets the save from addItems run, so the pending save checked at the end belongs to the
    // deletion.
    time.advance(1s);
    state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, ids[0]);
    state.deleteScreenshot(ids[0]);
    time.runPending();
    EXPECT_EQ(state.recentScreenshots().size(), 1);
    EXPECT_FALSE(state.previewPhasesByScreenshotID().contains(ids[0]));
    EXPECT_FALSE(state.lastCapturePreviewScreenshotID());
    ASSERT_EQ(embeddings->removals.size(), 1u);
    EXPECT_EQ(embeddings->removals[0], QSet<QUuid>{ids[0]});
    // The clock has not advanced since the deletion, so its save is still waiting for the 500 ms.
    EXPECT_TRUE(state.hasPendingSave());
}

TEST_F(AppStateTest, ClearingRecognizedContentKeepsOnlyWhatTheUserGave) {
    const std::vector<QUuid> ids = addItems(2);
    state.updateOCRText(ids[0], QStringLiteral("Card 4111 1111 1111 1111"));
    state.applyMetadata(
        ScreenshotMetadata{
            QStringLiteral("card-4111"), QStringLiteral("A card."), {QStringLiteral("card")}},
        ids[0]);
    state.setEmbeddingVersion(1, ids[0]);
    state.addTag(ids[0], QStringLiteral("Receipts"));
    state.setPIIResult(piiResult(ids[0]));
    // A result for the other screenshot shows that clearing touches only the given id.
    state.setPIIResult(piiResult(ids[1]));
    state.setPreviewPhase(CapturePreviewPhase::enrichmentComplete, ids[0]);
    time.runPending();
    // Removals are counted from here, so whatever the setup caused does not affect the check.
    const auto before = embeddings->removals.size();

    state.clearRecognizedContent(ids[0]);
    time.runPending();
    // ids[0] was added first of two and so sits at index 1.
    const ScreenshotItem& item = state.recentScreenshots().at(1);
    ASSERT_EQ(item.id, ids[0]);
    EXPECT_FALSE(item.ocrText);
    EXPECT_FALSE(item.smartFileName);
    EXPECT_FALSE(item.summary);
    EXPECT_TRUE(item.autoTags.isEmpty());
    EXPECT_FALSE(item.embeddingVersion);
    EXPECT_EQ(item.title, std::optional<QString>(QStringLiteral("Untitled")));
    EXPECT_EQ(item.tags, QStringList{QStringLiteral("Receipts")});
    EXPECT_FALSE(state.piiResultsByScreenshotID().contains(ids[0]));
    EXPECT_TRUE(state.piiResultsByScreenshotID().contains(ids[1]));
    // Clearing keeps the preview phase, unlike deletion, because the screenshot itself stays in
    // the history.
    EXPECT_EQ(state.previewPhasesByScreenshotID().value(ids[0]),
              CapturePreviewPhase::enrichmentComplete);
    ASSERT_EQ(embeddings->removals.size(), before + 1);
    EXPECT_EQ(embeddings->removals.back(), QSet<QUuid>{ids[0]});
    EXPECT_TRUE(state.hasPendingSave());
}

TEST_F(AppStateTest, ChangesAreWrittenOnce500msAfterTheLastWithRisingRevisions) {
    const std::vector<QUuid> ids = addItems(1);
    time.advance(500ms);
    // The worker only queues writes; nothing reaches its file until a test runs the queue.
    ASSERT_EQ(worker->queued.size(), 1u);
    EXPECT_EQ(worker->queued[0].revision, 1u);
    EXPECT_EQ(worker->queued[0].path, QStringLiteral("/data/history.enc"));

    state.addTag(ids[0], QStringLiteral("a"));
    time.advance(100ms);
    state.addTag(ids[0], QStringLiteral("b"));
    // The second tag restarts the delay at 100 ms, so the write is due at 600 ms. This step stops
    // at 599 ms and the next millisecond queues it.
    time.advance(499ms);
    EXPECT_EQ(worker->queued.size(), 1u);
    time.advance(1ms);
    ASSERT_EQ(worker->queued.size(), 2u);
    // Both tags share one write and one revision.
    EXPECT_EQ(worker->queued[1].revision, 2u);
    worker->runQueued();
    EXPECT_EQ(worker->fileItems().first().tags,
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // With no further edit, the clock alone must not cause another write.
    time.advance(10s);
    EXPECT_TRUE(worker->queued.empty());
}

TEST_F(AppStateTest, AnOlderWriteArrivingLateIsDropped) {
    addItems(1);
    // Queues a write at once and ends the pending save, so two calls give two writes with
    // consecutive revisions.
    state.saveHistory();
    addItems(1);
    state.saveHistory();
    ASSERT_EQ(worker->queued.size(), 2u);
    EXPECT_EQ(worker->queued[0].revision + 1, worker->queued[1].revision);
    worker->run(1);  // the newer one reaches the worker first
    worker->run(0);
    EXPECT_EQ(worker->writtenRevisions, std::vector<quint64>{state.historyRevision()});
    // Two records prove that the newer list survived; the older write carried just one.
    EXPECT_EQ(worker->fileItems().size(), 2);
    EXPECT_FALSE(state.hasPendingSave());
}

TEST_F(AppStateTest, FlushWritesThePendingChangeAfterEveryQueuedWrite) {
    const std::vector<QUuid> ids = addItems(2);
    state.saveHistory();  // queued, not yet run by the worker
    // Starts a new save timer after the queued write, so the flush finds both an older write
    // waiting and a change not yet queued.
    state.renameScreenshot(ids[0], QStringLiteral("Last words"));
    EXPECT_TRUE(state.hasPendingSave());
    const quint64 revision = state.historyRevision();

    state.flushHistoryOnTermination();
    EXPECT_FALSE(state.hasPendingSave());
    // The synchronous write leaves the history revision where it was.
    EXPECT_EQ(state.historyRevision(), revision);
    EXPECT_EQ(worker->synchronousWrites, 1);
    EXPECT_TRUE(worker->queued.empty());
    // The older queued write ran first; the file holds the flushed list with the rename.
    ASSERT_EQ(worker->fileItems().size(), 2);
    EXPECT_EQ(worker->fileItems()[1].title, QStringLiteral("Last words"));
    // A timer left running by the flush would queue another write here.
    time.advance(10s);
    EXPECT_TRUE(worker->queued.empty());
}

TEST_F(AppStateTest, FailedFlushIsLogged) {
    test::LogCapture logs;
    // Makes the fake refuse the synchronous write; the flush has to log the reason and return
    // normally.
    worker->failSynchronous = true;
    state.flushHistoryOnTermination();
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to flush history on termination: disk full")));
}

TEST_F(AppStateTest, EncodingFailureUsesTheRevisionAndWritesNothing) {
    test::LogCapture logs;
    ScreenshotItem broken = makeItem();
    // An invalid date cannot be encoded, so the save fails before anything is handed to the
    // worker.
    broken.timestamp = QDateTime();
    state.addScreenshot(broken);
    time.advance(500ms);
    // The revision number is spent although nothing was queued, so revisions can have gaps; the
    // worker needs them only to rise.
    EXPECT_EQ(state.historyRevision(), 1u);
    EXPECT_TRUE(worker->queued.empty());
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to encode screenshot history:")));
}

TEST_F(AppStateTest, ClearHistoryWritesAnEmptyListAtOnce) {
    const std::vector<QUuid> ids = addItems(3);
    state.setPreviewPhase(CapturePreviewPhase::enrichmentPending, ids[1]);
    state.setPIIResult(piiResult(ids[1]));
    state.setStatusMessage(QStringLiteral("Captured!"));
    auto shot = makeShot();
    state.setLastScreenshot(shot);
    // The save from addItems is still waiting, so clearing has to cancel it as well as write its
    // own list.
    EXPECT_TRUE(state.hasPendingSave());

    state.clearHistory();
    time.runPending();
    EXPECT_FALSE(state.hasPendingSave());
    EXPECT_TRUE(state.recentScreenshots().isEmpty());
    EXPECT_TRUE(state.previewPhasesByScreenshotID().isEmpty());
    EXPECT_TRUE(state.piiResultsByScreenshotID().isEmpty());
    EXPECT_FALSE(state.lastPIIResult() || state.lastCapturePreviewScreenshotID());
    // The embedding store is reset as a whole, once, instead of being told about each id.
    EXPECT_EQ(embeddings->resets, 1);
    ASSERT_EQ(worker->queued.size(), 1u);
    EXPECT_EQ(worker->queued[0].payload, QByteArray("[]"));
    // Clearing the history leaves the last screenshot and the status line alone.
    EXPECT_EQ(state.lastScreenshot(), shot);
    EXPECT_EQ(state.statusMessage(), QStringLiteral("Captured!"));
    // Well past the old save's delay: a second queued write would mean its timer had not been
    // cancelled.
    time.advance(10s);
    EXPECT_EQ(worker->queued.size(), 1u);
}

TEST_F(AppStateTest, LoaderAppendIsOneChangeWithoutLimitOrSave) {
    addItems(1);
    // Lets the save from addItems finish, so the final check shows that appending schedules none.
    time.advance(1s);
    QSignalSpy list(&state, &AppState::recentScreenshotsChanged);
    QList<ScreenshotItem> loaded;
    for (int i = 0; i < 55; ++i) loaded << makeItem();
    state.appendScreenshots(loaded);
    EXPECT_EQ(list.count(), 1);
    // 1 existing plus 55 loaded is above the limit of 50, yet all stay; the limit is applied by
    // addScreenshot.
    EXPECT_EQ(state.recentScreenshots().size(), 56);
    EXPECT_FALSE(state.hasPendingSave());
}
