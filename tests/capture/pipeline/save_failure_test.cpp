// The reporter of failed saves over a desktop of notifications in a list and a window that
// records what it was asked: what a notice keeps of its capture, Save As that stays usable, the
// window where no notification is shown, and the window for a Save the user picked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <memory>

#include "TestEnvironment.h"
#include "capture/output/CaptureTestSupport.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "capture/pipeline/SaveFailureReporter.h"
#include "fakes/FakeDesktopNotifications.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/imaging/ImageCodecs.h"

namespace tavrine {
namespace {

// What the reporter asked of its window.
struct WindowLog {
    int made = 0;
    int presented = 0;
    bool saveAsEnabled = true;
    QString folder;
    QString reason;
    QString outcome;
    QString note;
    bool alive = false;
    SaveFailureNoticeWindow::Actions actions;
};

class RecordingWindow final : public SaveFailureNoticeWindow {
public:
    explicit RecordingWindow(WindowLog& log) : m_log(log) { m_log.alive = true; }
    ~RecordingWindow() override { m_log.alive = false; }
    void present(const QString& folder, const QString& reason) override {
        ++m_log.presented;
        m_log.folder = folder;
        m_log.reason = reason;
    }
    void setOutcome(const QString& text) override { m_log.outcome = text; }
    void setNote(const QString& text) override { m_log.note = text; }
    void setSaveAsEnabled(bool enabled) override { m_log.saveAsEnabled = enabled; }

private:
    WindowLog& m_log;
};

class SaveFailureReporterTest : public ::testing::Test {
protected:
    std::unique_ptr<SaveFailureReporter> makeReporter() {
        return std::make_unique<SaveFailureReporter>(SaveFailureReporter::Dependencies{
            .notifier = desktop,
            .saveDirectory = [] { return QStringLiteral("/proc/tavrine-shots"); },
            .saveAs = [this](std::shared_ptr<ProcessedScreenshot> s) -> QCoro::Task<QString> {
                savedByHand.push_back(s);
                // The dialog is up until the test answers it.
                if (dialogGate) co_await *dialogGate;
                if (saveAsCancels) throw CancellationError();
                if (saveAsFails) throw std::runtime_error("disk full");
                QString path = QStringLiteral("/home/sam/Desktop/Kept.png");
                co_return path;
            },
            .saved = [this](std::shared_ptr<ProcessedScreenshot> s) { enriched.push_back(s); },
            .setStatus = [this](const QString& text) { statuses << text; },
            .makeWindow =
                [this](SaveFailureNoticeWindow::Actions actions) {
                    ++window.made;
                    window.actions = std::move(actions);
                    return std::make_unique<RecordingWindow>(window);
                },
            .keptFolder = [this] { return keptFolder; },
            .acceptsPixelsOf =
                [this](const ProcessedScreenshot& s) {
                    return s.generation() >= redactedGeneration;
                },
            .maxKeptCaptures = maxKeptCaptures,
            .maxKeptBytes = maxKeptBytes,
        });
    }
    static std::exception_ptr procFolder() {
        return std::make_exception_ptr(FileSystemError::aboutFolder(
            ENOENT, QStringLiteral("create the save folder"), QStringLiteral("/proc/tavrine-shots"),
            QStringLiteral("No such file or directory")));
    }
    static std::shared_ptr<ProcessedScreenshot> makeShot(QColor colour = Qt::darkCyan) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(colour);
        return ProcessedScreenshot::make(image, CaptureContext{});
    }
    // Runs the event loop (and the work on the pool) until done() holds.
    template <typename Done>
    bool waitFor(Done done) {
        QElapsedTimer guard;
        guard.start();
        while (!done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (guard.elapsed() > test::kEventWaitMs) return false;
        }
        return true;
    }
    void settle() {
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }

    FakeDesktopNotifications desktop;
    WindowLog window;
    QString keptFolder = test::makeTempFolder(QStringLiteral("runtime"));
    std::vector<std::shared_ptr<ProcessedScreenshot>> savedByHand;
    std::vector<std::shared_ptr<ProcessedScreenshot>> enriched;
    QStringList statuses;
    bool saveAsCancels = false;
    bool saveAsFails = false;
    // The generation of the capture's last saved redaction: older pixels are not to be written.
    quint64 redactedGeneration = 0;
    int maxKeptCaptures = SaveFailureReporter::kDefaultMaxKeptCaptures;
    qint64 maxKeptBytes = SaveFailureReporter::kDefaultMaxKeptBytes;
    std::optional<test::Gate> dialogGate;
};

// The notice keeps the capture as PNG in the private folder, owner-only, and no longer holds it
// in memory. The file goes only when the user puts the capture away (its window's Close); a
// notification gone without a choice moves into the window, and an ending application (or
// reporter) leaves the file where it is, with what the notice says beside it, for the next start.
TEST_F(SaveFailureReporterTest, ANoticeKeepsItsCaptureAsAPrivateFileUntilTheUserPutsItAway) {
    enum class Ending { dismissedThenClosed, quit, reporterGone };
    for (Ending ending : {Ending::dismissedThenClosed, Ending::quit, Ending::reporterGone}) {
        SCOPED_TRACE(int(ending));
        desktop = FakeDesktopNotifications();
        window = WindowLog();
        const QString folder = test::makeTempFolder(QStringLiteral("kept"));
        keptFolder = folder;
        auto reporter = makeReporter();
        auto shot = makeShot();
        const QUuid id = shot->id();
        const QImage pixels = shot->cgImage();
        std::weak_ptr<ProcessedScreenshot> kept = shot;
        reporter->report(shot, procFolder());
        shot.reset();
        ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(id).isEmpty(); }));
        const QString file = reporter->keptFile(id);
        EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(folder).absolutePath());
        EXPECT_TRUE(QFileInfo(file).fileName().startsWith(QStringLiteral("tavrine-")));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(imaging::decodeImageFile(file).convertToFormat(QImage::Format_RGB32), pixels);
        EXPECT_TRUE(kept.expired()) << "the notice holds no pixels in memory";

        if (ending == Ending::dismissedThenClosed) {
            desktop.dismiss(0);
            EXPECT_EQ(reporter->noticeCount(), 1) << "a dismissed notification is no choice";
            EXPECT_TRUE(window.alive);
            EXPECT_TRUE(QFile::exists(file));
            window.actions.closed();
            EXPECT_EQ(reporter->noticeCount(), 0);
            EXPECT_FALSE(QFile::exists(file));
            EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
            continue;
        }
        if (ending == Ending::quit) {
            reporter->keepForNextStart();
            EXPECT_EQ(reporter->noticeCount(), 0);
            EXPECT_EQ(desktop.closedByUs, 1) << "the notification goes at quit";
        } else {
            reporter.reset();
            EXPECT_EQ(desktop.closedByUs, 1) << "the notification goes with the reporter";
        }
        EXPECT_TRUE(QFile::exists(file));
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2) << "the file and what it is";
    }
}

// A quit that comes after the kept file is written on the pool and before the main thread has
// taken it in writes the capture once more for the next start and leaves nothing else behind:
// the event loop runs no more, so a file left then would be offered again beside it.
TEST_F(SaveFailureReporterTest, AQuitBeforeTheKeptFileIsTakenInLeavesOneCopy) {
    auto reporter = makeReporter();
    const QImage pixels = makeShot()->cgImage();
    reporter->report(makeShot(), procFolder());
    // The write ends on the pool while this thread runs no events.
    QElapsedTimer clock;
    clock.start();
    const QStringList pngs = {QStringLiteral("tavrine-*.png")};
    while (QDir(keptFolder).entryList(pngs, QDir::Files).isEmpty() &&
           clock.elapsed() < test::kEventWaitMs)
        QThread::msleep(5);
    ASSERT_EQ(QDir(keptFolder).entryList(pngs, QDir::Files).size(), 1);

    reporter->keepForNextStart();
    const QStringList kept = QDir(keptFolder).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), 2) << kept.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(kept[0].endsWith(QStringLiteral(".json")));
    EXPECT_EQ(imaging::decodeImageFile(QDir(keptFolder).filePath(kept[1]))
                  .convertToFormat(QImage::Format_RGB32),
              pixels);
    settle();
    EXPECT_EQ(QDir(keptFolder).entryList(QDir::Files, QDir::Name), kept);
}

// Once the capture has left memory, Save As saves it from the kept file: same screenshot, same
// pixels.
TEST_F(SaveFailureReporterTest, SaveAsAfterTheCaptureLeftMemoryReadsTheKeptFile) {
    auto reporter = makeReporter();
    auto shot = makeShot();
    const QUuid id = shot->id();
    const QImage pixels = shot->cgImage();
    reporter->report(shot, procFolder());
    shot.reset();
    ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(id).isEmpty(); }));
    const QString file = reporter->keptFile(id);

    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
    ASSERT_EQ(savedByHand.size(), 1u);
    EXPECT_EQ(savedByHand[0]->id(), id);
    EXPECT_EQ(savedByHand[0]->generation(), 0u);
    EXPECT_EQ(savedByHand[0]->cgImage().convertToFormat(QImage::Format_RGB32), pixels);
    ASSERT_EQ(enriched.size(), 1u);
    EXPECT_EQ(enriched[0], savedByHand[0]);
    // Saved: the notification is taken down and the kept file removed.
    EXPECT_FALSE(desktop.isOpen(0));
    EXPECT_EQ(reporter->noticeCount(), 0);
    EXPECT_FALSE(QFile::exists(file));
}

// An edited image saved over the capture (a redaction) replaces what the notice keeps: Save As
// writes those pixels, as the version they are, never the first ones.
TEST_F(SaveFailureReporterTest, AfterARedactionTheNoticeKeepsAndSavesTheRedactedVersion) {
    for (bool stillInMemory : {true, false}) {
        SCOPED_TRACE(stillInMemory);
        desktop = FakeDesktopNotifications();
        savedByHand.clear();
        auto reporter = makeReporter();
        auto shot = makeShot(Qt::red);
        const QUuid id = shot->id();
        reporter->report(shot, procFolder());
        ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(id).isEmpty(); }));
        const QString firstFile = reporter->keptFile(id);

        QImage masked = shot->cgImage();
        masked.fill(Qt::black);
        auto redacted =
            shot->makeDerivedCopy(masked, std::nullopt, QStringLiteral("/home/sam/Desktop/r.png"));
        reporter->imageReplaced(redacted);
        ASSERT_TRUE(waitFor([&] {
            return !reporter->keptFile(id).isEmpty() && reporter->keptFile(id) != firstFile;
        }));
        EXPECT_FALSE(QFile::exists(firstFile)) << "the unmasked pixels are not kept";
        EXPECT_EQ(
            imaging::decodeImageFile(reporter->keptFile(id)).convertToFormat(QImage::Format_RGB32),
            masked.convertToFormat(QImage::Format_RGB32));
        // An older version reported later changes nothing.
        reporter->imageReplaced(shot);
        if (!stillInMemory) redacted.reset();
        shot.reset();

        ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
        ASSERT_TRUE(waitFor([&] { return !savedByHand.empty(); }));
        EXPECT_EQ(savedByHand[0]->id(), id);
        EXPECT_GT(savedByHand[0]->generation(), 0u);
        EXPECT_EQ(savedByHand[0]->cgImage().convertToFormat(QImage::Format_RGB32),
                  masked.convertToFormat(QImage::Format_RGB32));
        if (stillInMemory) {
            EXPECT_EQ(savedByHand[0], redacted);
        }
        settle();
    }
}

// A Save As that is cancelled or fails leaves the notice and its action as they were: picked
// again, it asks again; a Save As under way is not started twice.
TEST_F(SaveFailureReporterTest, SaveAsStaysUsableUntilTheCaptureIsSaved) {
    auto reporter = makeReporter();
    auto shot = makeShot();
    reporter->report(shot, procFolder());
    saveAsCancels = true;
    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    ASSERT_TRUE(waitFor([&] { return savedByHand.size() == 1; }));
    settle();
    EXPECT_TRUE(statuses.isEmpty()) << "a cancel says nothing";
    saveAsCancels = false;
    saveAsFails = true;
    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Save failed: disk full"));
    EXPECT_TRUE(desktop.isOpen(0));
    saveAsFails = false;
    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    ASSERT_TRUE(waitFor([&] { return statuses.last() == QStringLiteral("Saved to disk"); }));
    EXPECT_EQ(savedByHand.size(), 3u);
    EXPECT_FALSE(desktop.isOpen(0));
    EXPECT_FALSE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    EXPECT_EQ(desktop.shown.size(), 1u);
}

// A service that takes the notification down when its action is picked: after a cancelled Save
// As the notification comes back, still offering Save As.
TEST_F(SaveFailureReporterTest, ANotificationTakenDownByItsActionComesBackAfterACancel) {
    auto reporter = makeReporter();
    auto shot = makeShot();
    reporter->report(shot, procFolder());
    saveAsCancels = true;
    dialogGate.emplace();
    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
    desktop.dismiss(0);
    EXPECT_EQ(reporter->noticeCount(), 1) << "closed by its own action, not by the user";
    dialogGate->open();
    ASSERT_TRUE(waitFor([&] { return desktop.shown.size() == 2; }));
    EXPECT_TRUE(desktop.isOpen(1));
    EXPECT_EQ(desktop.shown[1].summary, QStringLiteral("Screenshot not saved"));
    EXPECT_EQ(reporter->noticeCount(), 1);
    saveAsCancels = false;
    ASSERT_TRUE(desktop.pick(1, SaveFailureReporter::saveAsActionKey));
    ASSERT_TRUE(waitFor([&] { return reporter->noticeCount() == 0; }));
    EXPECT_EQ(savedByHand.size(), 2u);
}

// No notification service: our window tells it, with the folder and why; its Save As saves, its
// close puts the notice away with what it kept.
TEST_F(SaveFailureReporterTest, WithoutANotificationServiceTheWindowTellsIt) {
    desktop.showsNone = true;
    auto reporter = makeReporter();
    auto shot = makeShot();
    const QUuid id = shot->id();
    reporter->report(shot, procFolder());
    ASSERT_TRUE(waitFor([&] { return window.made == 1; }));
    EXPECT_EQ(window.presented, 1);
    EXPECT_EQ(window.folder, QStringLiteral("/proc/tavrine-shots"));
    EXPECT_EQ(window.reason, QStringLiteral("No such file or directory"));
    ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(id).isEmpty(); }));
    const QString file = reporter->keptFile(id);

    saveAsFails = true;
    dialogGate.emplace();
    window.actions.saveAs();
    EXPECT_FALSE(window.saveAsEnabled) << "one Save As at a time";
    window.actions.saveAs();
    EXPECT_EQ(savedByHand.size(), 1u);
    dialogGate->open();
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_TRUE(window.saveAsEnabled);
    EXPECT_EQ(window.outcome, QStringLiteral("Save failed: disk full"));
    EXPECT_TRUE(window.alive);

    window.actions.closed();
    EXPECT_FALSE(window.alive);
    EXPECT_EQ(reporter->noticeCount(), 0);
    EXPECT_FALSE(QFile::exists(file));
}

// A Save the user picked that fails is told in the window at once, which replaces a notification
// of the same capture; a second failure updates the same window.
TEST_F(SaveFailureReporterTest, APickedSaveThatFailsIsToldInTheWindow) {
    auto reporter = makeReporter();
    auto shot = makeShot();
    reporter->report(shot, procFolder());
    ASSERT_EQ(desktop.shown.size(), 1u);
    reporter->reportPickedSave(shot, std::make_exception_ptr(std::runtime_error("disk full")));
    EXPECT_FALSE(desktop.isOpen(0)) << "one notice per capture";
    EXPECT_EQ(window.made, 1);
    EXPECT_EQ(window.reason, QStringLiteral("disk full"));
    EXPECT_EQ(window.folder, QStringLiteral("/proc/tavrine-shots"));
    reporter->reportPickedSave(shot, procFolder());
    EXPECT_EQ(window.made, 1);
    EXPECT_EQ(window.presented, 2);
    EXPECT_EQ(window.reason, QStringLiteral("No such file or directory"));
    EXPECT_EQ(reporter->noticeCount(), 1);
    EXPECT_EQ(desktop.shown.size(), 1u);

    window.actions.saveAs();
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Saved to disk"));
    EXPECT_FALSE(window.alive) << "saved: the window goes";
    EXPECT_EQ(reporter->noticeCount(), 0);
}

// A failed save of pixels that a saved redaction has masked since (a late automatic save, or a
// Save picked on the panel's older version) is not told: the capture is on disk as its
// redaction, and the unmasked pixels are neither kept nor offered to Save As. The redacted
// version's own failure is.
TEST_F(SaveFailureReporterTest, AVersionARedactionReplacedIsNeitherKeptNorOffered) {
    for (bool picked : {false, true}) {
        for (bool toldByTheError : {false, true}) {
            SCOPED_TRACE(std::to_string(picked) + std::to_string(toldByTheError));
            desktop = FakeDesktopNotifications();
            window = WindowLog();
            // The captures of an earlier round stay for a next start: a folder of its own.
            keptFolder = test::makeTempFolder(QStringLiteral("kept"));
            auto reporter = makeReporter();
            auto shot = makeShot(Qt::red);
            QImage masked = shot->cgImage();
            masked.fill(Qt::black);
            auto redacted = shot->makeDerivedCopy(masked, std::nullopt,
                                                  QStringLiteral("/home/sam/Desktop/r.png"));
            redactedGeneration = toldByTheError ? 0 : redacted->generation();
            const std::exception_ptr error =
                toldByTheError ? std::make_exception_ptr(SupersededImageError()) : procFolder();
            if (picked)
                reporter->reportPickedSave(shot, error);
            else
                reporter->report(shot, error);
            settle();
            EXPECT_EQ(reporter->noticeCount(), 0);
            EXPECT_TRUE(desktop.shown.empty());
            EXPECT_EQ(window.made, 0);
            EXPECT_TRUE(QDir(keptFolder).entryList(QDir::Files).isEmpty());

            redactedGeneration = redacted->generation();
            reporter->report(redacted, procFolder());
            EXPECT_EQ(reporter->noticeCount(), 1);
            ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(shot->id()).isEmpty(); }));
            EXPECT_EQ(imaging::decodeImageFile(reporter->keptFile(shot->id()))
                          .convertToFormat(QImage::Format_RGB32),
                      masked.convertToFormat(QImage::Format_RGB32));
        }
    }
}

// The notices keep at most the newest 20 captures, and no more bytes than their bound (the
// newest always): a new notice lets the oldest go, notice and kept file, and says so. A notice
// whose Save As is under way is not let go.
TEST_F(SaveFailureReporterTest, NoticesKeepTheNewestCapturesWithinTheirBoundsAndSaySo) {
    {
        SCOPED_TRACE("at most 20");
        auto reporter = makeReporter();
        std::vector<QUuid> ids;
        for (int i = 0; i < 21; ++i) {
            auto shot = makeShot(QColor::fromHsv(i * 15, 200, 200));
            ids.push_back(shot->id());
            reporter->report(shot, procFolder());
            ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(shot->id()).isEmpty(); }));
        }
        EXPECT_EQ(reporter->noticeCount(), 20);
        EXPECT_TRUE(reporter->keptFile(ids[0]).isEmpty());
        EXPECT_FALSE(desktop.isOpen(0));
        EXPECT_EQ(desktop.closedByUs, 1);
        EXPECT_EQ(QDir(keptFolder).entryList(QDir::Files).size(), 20);
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(desktop.shown[i].body.contains(QStringLiteral("discarded"))) << i;
        EXPECT_TRUE(desktop.shown[20].body.endsWith(
            QStringLiteral(" The oldest screenshot that could not be saved was discarded to make "
                           "room.")))
            << desktop.shown[20].body.toStdString();
        EXPECT_TRUE(
            desktop.shown[20].bodyWithoutActions.endsWith(SaveFailureReporter::discardedNote(1)));
    }
    {
        SCOPED_TRACE("bytes, told in the window");
        desktop = FakeDesktopNotifications();
        desktop.showsNone = true;
        window = WindowLog();
        std::vector<std::shared_ptr<ProcessedScreenshot>> shots;
        qint64 bytes = 0;
        for (int i = 0; i < 3; ++i) {
            shots.push_back(
                ProcessedScreenshot::make(test::busyPicture(QSize(90 + i, 70)), CaptureContext{}));
            bytes += shots.back()->pngData().size();  // what its kept file will take
        }
        maxKeptBytes = bytes - 1;
        auto reporter = makeReporter();
        for (int i = 0; i < 2; ++i) {
            reporter->report(shots[i], procFolder());
            ASSERT_TRUE(waitFor([&] {
                return !reporter->keptFile(shots[i]->id()).isEmpty() && window.made == i + 1;
            }));
            EXPECT_TRUE(window.note.isEmpty());
        }
        EXPECT_EQ(reporter->noticeCount(), 2);
        reporter->report(shots[2], procFolder());
        EXPECT_EQ(reporter->noticeCount(), 2);
        EXPECT_TRUE(reporter->keptFile(shots[0]->id()).isEmpty());
        ASSERT_TRUE(waitFor([&] { return window.made == 3; }));
        EXPECT_TRUE(window.alive);
        EXPECT_EQ(window.note, SaveFailureReporter::discardedNote(1));
        maxKeptBytes = SaveFailureReporter::kDefaultMaxKeptBytes;
    }
    {
        SCOPED_TRACE("a Save As under way stays");
        desktop = FakeDesktopNotifications();
        maxKeptCaptures = 2;
        auto reporter = makeReporter();
        std::vector<std::shared_ptr<ProcessedScreenshot>> shots;
        for (int i = 0; i < 3; ++i) shots.push_back(makeShot(QColor::fromHsv(i * 90, 200, 200)));
        reporter->report(shots[0], procFolder());
        reporter->report(shots[1], procFolder());
        dialogGate.emplace();
        saveAsCancels = true;
        ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::saveAsActionKey));
        reporter->report(shots[2], procFolder());
        EXPECT_EQ(reporter->noticeCount(), 2);
        EXPECT_TRUE(desktop.isOpen(0));
        EXPECT_FALSE(desktop.isOpen(1));
        EXPECT_TRUE(desktop.isOpen(2));
        EXPECT_TRUE(desktop.shown[2].body.endsWith(SaveFailureReporter::discardedNote(1)));
        dialogGate->open();
        settle();
        EXPECT_EQ(reporter->noticeCount(), 2);
    }
}

// The notice of a failed save asks to stay until the user acts on it; when the service lets it
// expire all the same, the notice is not lost with it: our window takes it over, Save As and all.
TEST_F(SaveFailureReporterTest, ANoticeTheServiceLetsExpireMovesIntoTheWindow) {
    auto reporter = makeReporter();
    auto shot = makeShot();
    reporter->report(shot, procFolder());
    ASSERT_EQ(desktop.shown.size(), 1u);
    EXPECT_EQ(desktop.shown[0].urgency, DesktopNotification::Urgency::critical);
    EXPECT_FALSE(desktop.shown[0].expires);
    ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(shot->id()).isEmpty(); }));
    const QString file = reporter->keptFile(shot->id());

    desktop.expire(0);
    EXPECT_EQ(reporter->noticeCount(), 1);
    EXPECT_EQ(window.made, 1);
    EXPECT_EQ(window.folder, QStringLiteral("/proc/tavrine-shots"));
    EXPECT_TRUE(QFile::exists(file));
    window.actions.saveAs();
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses.last(), QStringLiteral("Saved to disk"));
    EXPECT_EQ(reporter->noticeCount(), 0);
    EXPECT_FALSE(QFile::exists(file));
}

}  // namespace
}  // namespace tavrine

namespace tavrine {
namespace {

// The notification offers Save As on its body as well (the "default" action, the click the user
// makes first where a service keeps the other actions in a menu), and one gone without a choice
// (dismissed, closed by another program, a reason not said, expired) is no choice: the capture
// stays, told in the window.
TEST_F(SaveFailureReporterTest, ANotificationGoneWithoutAChoiceMovesIntoTheWindowAndItsBodySaves) {
    using R = DesktopNotification::ClosedReason;
    for (R reason : {R::dismissed, R::closedByCall, R::undefined, R::expired}) {
        SCOPED_TRACE(int(reason));
        desktop = FakeDesktopNotifications();
        window = WindowLog();
        auto reporter = makeReporter();
        auto shot = makeShot();
        reporter->report(shot, procFolder());
        ASSERT_TRUE(waitFor([&] { return !reporter->keptFile(shot->id()).isEmpty(); }));
        const QString file = reporter->keptFile(shot->id());
        desktop.takeAway(0, reason);
        EXPECT_EQ(reporter->noticeCount(), 1);
        EXPECT_EQ(window.made, 1);
        EXPECT_TRUE(window.alive);
        EXPECT_EQ(window.folder, QStringLiteral("/proc/tavrine-shots"));
        EXPECT_TRUE(QFile::exists(file));
    }

    desktop = FakeDesktopNotifications();
    statuses.clear();
    savedByHand.clear();
    auto reporter = makeReporter();
    auto shot = makeShot();
    reporter->report(shot, procFolder());
    ASSERT_EQ(desktop.shown.size(), 1u);
    QStringList keys;
    for (const DesktopNotification::Action& action : desktop.shown[0].actions) keys << action.key;
    EXPECT_EQ(keys, (QStringList{SaveFailureReporter::saveAsActionKey,
                                 SaveFailureReporter::defaultActionKey}));
    // The body click, then the service takes the notification down as it does after a click.
    ASSERT_TRUE(desktop.pick(0, SaveFailureReporter::defaultActionKey));
    desktop.dismiss(0);
    ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
    ASSERT_EQ(savedByHand.size(), 1u);
    EXPECT_EQ(savedByHand[0], shot);
    EXPECT_EQ(reporter->noticeCount(), 0);
}

// The captures of the notices up when the application ends are offered again at the next start,
// each in its window, with what its notice said, and saved by Save As as they were captured;
// one held only in memory at the end is written then. Within the bounds: with room for fewer,
// the newest are offered, the oldest let go with their files, and the window says so.
TEST_F(SaveFailureReporterTest, CapturesKeptAtQuitAreOfferedAgainAtTheNextStart) {
    struct Case {
        const char* name;
        int bound;
        int offered;
    };
    for (const Case& c : {Case{"room for both", 20, 2}, Case{"room for one", 1, 1}}) {
        SCOPED_TRACE(c.name);
        desktop = FakeDesktopNotifications();
        window = WindowLog();
        savedByHand.clear();
        statuses.clear();
        maxKeptCaptures = SaveFailureReporter::kDefaultMaxKeptCaptures;
        const QString folder = test::makeTempFolder(QStringLiteral("kept"));
        keptFolder = folder;
        auto first = makeReporter();
        auto older = makeShot(Qt::darkCyan);
        older->setPresetName(QStringLiteral("Docs"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkMagenta);
        auto newer = ProcessedScreenshot::make(
            image, CaptureContext{CaptureMode::window, QStringLiteral("Terminal"), std::nullopt,
                                  QDateTime::currentDateTime().addSecs(5)});
        first->report(older, procFolder());
        ASSERT_TRUE(waitFor([&] { return !first->keptFile(older->id()).isEmpty(); }));
        // No folder while the newer one is reported: it stays in memory until the end.
        keptFolder.clear();
        first->report(newer, procFolder());
        settle();
        EXPECT_TRUE(first->keptFile(newer->id()).isEmpty());
        keptFolder = folder;
        const QString olderFile = first->keptFile(older->id());
        first->keepForNextStart();
        first.reset();
        older.reset();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 4);

        maxKeptCaptures = c.bound;
        auto next = makeReporter();
        EXPECT_EQ(next->offerKeptCaptures(), c.offered);
        EXPECT_EQ(next->noticeCount(), c.offered);
        EXPECT_EQ(window.made, c.offered);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2 * c.offered);
        EXPECT_EQ(QFile::exists(olderFile), c.offered == 2);
        // The last window made is the newest capture's.
        EXPECT_TRUE(window.alive);
        EXPECT_EQ(window.folder, QStringLiteral("/proc/tavrine-shots"));
        EXPECT_EQ(window.reason, QStringLiteral("No such file or directory"));
        EXPECT_EQ(window.note, c.offered == 2
                                   ? SaveFailureReporter::keptSinceLastRunNote
                                   : SaveFailureReporter::keptSinceLastRunNote + QLatin1Char(' ') +
                                         SaveFailureReporter::discardedNote(1));
        window.actions.saveAs();
        ASSERT_TRUE(waitFor([&] { return !statuses.isEmpty(); }));
        EXPECT_EQ(statuses, QStringList{QStringLiteral("Saved to disk")});
        ASSERT_EQ(savedByHand.size(), 1u);
        EXPECT_EQ(savedByHand[0]->id(), newer->id());
        EXPECT_EQ(savedByHand[0]->cgImage().convertToFormat(QImage::Format_RGB32),
                  image.convertToFormat(QImage::Format_RGB32));
        EXPECT_EQ(savedByHand[0]->context().mode, CaptureMode::window);
        EXPECT_EQ(savedByHand[0]->context().sourceAppName, QStringLiteral("Terminal"));
        EXPECT_EQ(next->noticeCount(), c.offered - 1);
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 2 * (c.offered - 1));
    }
}

}  // namespace
}  // namespace tavrine
