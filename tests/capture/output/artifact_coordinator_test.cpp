#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <optional>
#include <utility>

#include "CaptureTestSupport.h"
#include "TestEnvironment.h"
#include "capture/output/AnnotatedFilesRecord.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ScreenshotArtifactCoordinator.h"
#include "model/ProcessedScreenshot.h"
#include "platform/concurrency/Tasks.h"
#include "platform/concurrency/WithTimeout.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/imaging/ImageCodecs.h"

using namespace tavrine;

namespace {

const QDateTime kCaptureTime(QDate(2026, 12, 13), QTime(14, 3, 7, 42));

std::shared_ptr<ProcessedScreenshot> shot(QSize size = QSize(64, 40)) {
    return ProcessedScreenshot::make(
        test::busyPicture(size),
        CaptureContext{CaptureMode::area, QStringLiteral("Safari"), std::nullopt, kCaptureTime});
}

// The coordinator over fakes of the application state and settings, with the real file saver
// behind a gate so that saves can be held in flight.
struct CoordinatorFixture : ::testing::Test {
    QString saveDirectory = test::makeTempFolder(QStringLiteral("coord"));
    QString imageFormat = QStringLiteral("png");
    QMap<QString, CapturePreset> presets;
    test::Gate gate;
    int saveFileCalls = 0;
    std::optional<QString> lastSubfolder;
    std::vector<std::shared_ptr<ProcessedScreenshot>> lastScreenshots;
    std::vector<std::pair<QUuid, QString>> added;  // id and file name at the time it was added
    std::vector<QString> prompts;
    std::optional<QString> promptAnswer;
    std::vector<std::pair<QString, QString>> overwrites;  // path, format
    std::vector<std::shared_ptr<ProcessedScreenshot>> replaced;
    // Held shut, the next writes of an edited image wait for it.
    std::optional<test::Gate> writeGate;
    bool writeFails = false;
    // The next saves of a capture fail once the gate lets them go on.
    bool saveFails = false;
    // Whether the automatic save of a capture is still to come.
    bool automaticSaveComing = false;

    std::unique_ptr<ScreenshotArtifactCoordinator> coordinator;

    // Which files hold an annotation, when the test keeps them across runs.
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AnnotatedFilesRecord> record;

    void SetUp() override { coordinator = makeCoordinator(); }

    std::unique_ptr<ScreenshotArtifactCoordinator> makeCoordinator() {
        ScreenshotArtifactCoordinator::Dependencies env;
        if (record) {
            env.holdsAnnotation = [this](const QString& path) {
                return record->holdsAnnotation(path);
            };
            env.annotationWritten = [this](const QString& path) {
                record->annotationWritten(path);
            };
        }
        env.setLastScreenshot = [this](std::shared_ptr<ProcessedScreenshot> s) {
            lastScreenshots.push_back(s);
        };
        env.addScreenshot = [this](const ProcessedScreenshot& s) {
            added.emplace_back(s.id(), s.fileName());
        };
        env.saveDirectory = [this] { return saveDirectory; };
        env.imageFormat = [this] { return imageFormat; };
        env.automaticSaveComing = [this](const ProcessedScreenshot&) {
            return automaticSaveComing;
        };
        env.presetNamed = [this](const QString& name) -> std::optional<CapturePreset> {
            if (!presets.contains(name)) return std::nullopt;
            return presets.value(name);
        };
        env.saveFile = [this](std::shared_ptr<ProcessedScreenshot> s, QString dir,
                              std::optional<QString> sub, QString format,
                              std::optional<QString> name) -> QCoro::Task<QString> {
            ++saveFileCalls;
            lastSubfolder = sub;
            co_await gate;
            if (saveFails) throw FileSystemError(28, QStringLiteral("No space left on device."));
            QCoro::Task<QString> saving = FileOrganizer::saveScreenshot(s, dir, sub, format, name);
            const QString path = co_await std::move(saving);
            co_return path;
        };
        env.overwriteImage = [this](QImage image, QString path,
                                    QString format) -> QCoro::Task<void> {
            overwrites.emplace_back(path, format);
            if (writeGate) co_await *writeGate;
            if (writeFails) throw FileSystemError(13, QStringLiteral("Permission denied."));
            QCoro::Task<void> writing = FileOrganizer::writeImage(image, path, format);
            co_await std::move(writing);
        };
        env.imageReplaced = [this](std::shared_ptr<ProcessedScreenshot> saved) {
            replaced.push_back(saved);
        };
        env.promptForSaveURL =
            [this](const QString& suggested) -> QCoro::Task<std::optional<QString>> {
            prompts.push_back(suggested);
            std::optional<QString> answer = promptAnswer;
            co_return answer;
        };
        return std::make_unique<ScreenshotArtifactCoordinator>(std::move(env));
    }

    QStringList filesUnder(const QString& folder) const {
        QStringList out;
        QDir dir(folder);
        for (const QFileInfo& day : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QString& f : QDir(day.filePath()).entryList(QDir::Files | QDir::Hidden))
                out << day.fileName() + '/' + f;
        for (const QString& f : dir.entryList(QDir::Files | QDir::Hidden)) out << f;
        return out;
    }
};

}  // namespace

TEST_F(CoordinatorFixture, ConcurrentSavesOfOneScreenshotWriteOnceAndShareTheLocation) {
    auto s = shot();
    auto first = coordinator->saveScreenshot(s, QString());
    auto second = coordinator->saveScreenshot(s);
    EXPECT_TRUE(coordinator->hasActiveSave(s->id()));
    EXPECT_EQ(saveFileCalls, 1);
    gate.open();
    const QString a = test::runToEnd(std::move(first));
    const QString b = test::runToEnd(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, saveDirectory + QStringLiteral("/2026-12-13/Tavrine_14-03-07-042_Safari.png"));
    EXPECT_EQ(filesUnder(saveDirectory),
              QStringList{QStringLiteral("2026-12-13/Tavrine_14-03-07-042_Safari.png")});
    // Recorded once: the screenshot knows its file, became the last screenshot and entered the
    // history with its name.
    EXPECT_EQ(s->filePath(), a);
    EXPECT_EQ(s->fileName(), QStringLiteral("Tavrine_14-03-07-042_Safari.png"));
    ASSERT_EQ(lastScreenshots.size(), 1u);
    EXPECT_EQ(lastScreenshots.front(), s);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added.front(),
              std::make_pair(s->id(), QStringLiteral("Tavrine_14-03-07-042_Safari.png")));
    EXPECT_FALSE(coordinator->hasActiveSave(s->id()));

    // Saving it again writes nothing but records it again.
    EXPECT_EQ(test::runToEnd(coordinator->saveScreenshot(s)), a);
    EXPECT_EQ(saveFileCalls, 1);
    EXPECT_EQ(lastScreenshots.size(), 2u);
    EXPECT_EQ(added.size(), 2u);
    EXPECT_EQ(filesUnder(saveDirectory).size(), 1);
}

TEST_F(CoordinatorFixture, AFailedSaveFailsEveryWaitingCallerAndALaterOneTriesAgain) {
    imageFormat = QStringLiteral("gif");
    auto s = shot();
    auto first = coordinator->saveScreenshot(s);
    auto second = coordinator->saveScreenshot(s);
    gate.open();
    for (auto* task : {&first, &second}) {
        try {
            test::runToEnd(std::move(*task));
            ADD_FAILURE() << "expected a failure";
        } catch (const FileOrganizerError& e) {
            EXPECT_EQ(e.localizedDescription(), QStringLiteral("Unsupported image format: gif"));
        }
    }
    EXPECT_EQ(saveFileCalls, 1);
    EXPECT_FALSE(s->filePath());
    EXPECT_TRUE(lastScreenshots.empty());
    EXPECT_TRUE(added.empty());
    EXPECT_FALSE(coordinator->hasActiveSave(s->id()));

    imageFormat = QStringLiteral("jpeg");
    EXPECT_TRUE(
        test::runToEnd(coordinator->saveScreenshot(s)).endsWith(QStringLiteral("_Safari.jpeg")));
    EXPECT_EQ(saveFileCalls, 2);
}

TEST_F(CoordinatorFixture, SubfolderComesFromTheArgumentElseFromTheScreenshotsPreset) {
    gate.open();
    CapturePreset docs;
    docs.name = QStringLiteral("Docs");
    docs.subfolder = QStringLiteral("Work");
    presets.insert(docs.name, docs);

    auto withPreset = shot();
    withPreset->setPresetName(QStringLiteral("Docs"));
    EXPECT_TRUE(test::runToEnd(coordinator->saveScreenshot(withPreset))
                    .contains(QStringLiteral("/Work/2026-12-13/")));
    EXPECT_EQ(lastSubfolder, QStringLiteral("Work"));

    auto explicitFolder = shot();
    explicitFolder->setPresetName(QStringLiteral("Docs"));
    test::runToEnd(coordinator->saveScreenshot(explicitFolder, QStringLiteral("Other")));
    EXPECT_EQ(lastSubfolder, QStringLiteral("Other"));

    // A preset that no longer exists: no subfolder.
    auto gone = shot();
    gone->setPresetName(QStringLiteral("Deleted"));
    EXPECT_EQ(QFileInfo(test::runToEnd(coordinator->saveScreenshot(gone))).absolutePath(),
              saveDirectory + QStringLiteral("/2026-12-13"));
    EXPECT_EQ(lastSubfolder, std::nullopt);
}

TEST_F(CoordinatorFixture, EditedImageOfASavedCaptureReplacesItsFileInItsOwnFormat) {
    gate.open();
    imageFormat = QStringLiteral("jpeg");
    auto s = shot(QSize(64, 40));
    const QString path = test::runToEnd(coordinator->saveScreenshot(s));
    imageFormat = QStringLiteral("png");  // the setting changed since: the file's extension decides
    const QImage redacted = test::busyPicture(QSize(32, 20));
    auto derived =
        test::runToEnd(coordinator->saveDerivedImage(redacted, s, QStringLiteral("redacted")));

    EXPECT_EQ(overwrites,
              (std::vector<std::pair<QString, QString>>{{path, QStringLiteral("jpeg")}}));
    EXPECT_TRUE(prompts.empty());
    EXPECT_EQ(derived->id(), s->id());
    EXPECT_EQ(derived->filePath(), path);
    EXPECT_EQ(derived->cgImage().size(), QSize(32, 20));
    EXPECT_EQ(imaging::decodeImageFile(path).size(), QSize(32, 20));
    EXPECT_EQ(filesUnder(saveDirectory).size(), 1);
    EXPECT_EQ(lastScreenshots.back(), derived);
    EXPECT_EQ(added.back().first, s->id());
    // The capture's own object is unchanged.
    EXPECT_EQ(s->cgImage().size(), QSize(64, 40));
}

TEST_F(CoordinatorFixture, EveryEditedImageSavedIsANewGenerationOfTheCapture) {
    gate.open();
    auto s = shot();
    test::runToEnd(coordinator->saveScreenshot(s));
    EXPECT_EQ(s->generation(), 0u);
    // Twice over the same file, then through the dialog: each copy's image is told apart.
    auto first = test::runToEnd(coordinator->saveDerivedImage(test::busyPicture(QSize(32, 20)), s,
                                                              QStringLiteral("annotated")));
    auto second = test::runToEnd(coordinator->saveDerivedImage(test::busyPicture(QSize(30, 20)),
                                                               first, QStringLiteral("redacted")));
    auto unsaved = shot();
    promptAnswer = test::makeTempFolder(QStringLiteral("chosen")) + QStringLiteral("/b.png");
    auto third = test::runToEnd(coordinator->saveDerivedImage(
        test::busyPicture(QSize(30, 20)), unsaved, QStringLiteral("beautified")));
    EXPECT_EQ(second->filePath(), s->filePath());
    const quint64 generations[] = {s->generation(), first->generation(), second->generation(),
                                   unsaved->generation(), third->generation()};
    EXPECT_NE(generations[1], generations[0]);
    EXPECT_NE(generations[2], generations[1]);
    EXPECT_NE(generations[2], generations[0]);
    EXPECT_EQ(generations[3], 0u);
    EXPECT_NE(generations[4], 0u);
    EXPECT_NE(generations[4], generations[2]);
}

TEST_F(CoordinatorFixture, EditedImageOfAnUnsavedCaptureGoesWhereTheUserPicks) {
    imageFormat = QStringLiteral("heic");
    auto s = shot();
    const QImage beautified = test::busyPicture(QSize(80, 50));

    // Cancelled: cancellation, nothing written or recorded.
    promptAnswer = std::nullopt;
    EXPECT_THROW(
        test::runToEnd(coordinator->saveDerivedImage(beautified, s, QStringLiteral("beautified"))),
        CancellationError);
    EXPECT_EQ(prompts,
              std::vector<QString>{QStringLiteral("Tavrine_14-03-07-042_Safari-beautified.heic")});
    EXPECT_TRUE(overwrites.empty());
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(lastScreenshots.empty());

    const QString chosen =
        test::makeTempFolder(QStringLiteral("chosen")) + QStringLiteral("/mine.tif");
    promptAnswer = chosen;
    auto derived =
        test::runToEnd(coordinator->saveDerivedImage(beautified, s, QStringLiteral("beautified")));
    EXPECT_EQ(overwrites.back(), std::make_pair(chosen, QStringLiteral("tiff")));
    EXPECT_EQ(derived->filePath(), chosen);
    EXPECT_EQ(derived->fileName(), QStringLiteral("mine.tif"));
    EXPECT_EQ(imaging::decodeImageFile(chosen).size(), QSize(80, 50));
    EXPECT_FALSE(s->filePath());
}

TEST_F(CoordinatorFixture, SuggestedNamesAndDialogExtensions) {
    auto s = shot();
    EXPECT_EQ(coordinator->suggestedDerivedFileName(*s, QStringLiteral("redacted"),
                                                    QStringLiteral("png")),
              QStringLiteral("Tavrine_14-03-07-042_Safari-redacted.png"));
    s->setFileName(QStringLiteral("Lecture.notes.jpeg"));
    EXPECT_EQ(coordinator->suggestedDerivedFileName(*s, QStringLiteral("annotated"),
                                                    QStringLiteral("gif")),
              QStringLiteral("Lecture.notes-annotated.png"));

    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/x/shot", "jpeg", "/x/shot.jpeg"},       {"/x/shot.JPG", "png", "/x/shot.JPG"},
        {"/x/shot.heif", "png", "/x/shot.heif"},   {"/x/shot.v2", "tiff", "/x/shot.v2.tiff"},
        {"/dir.d/shot", "png", "/dir.d/shot.png"}, {"/x/.hidden", "heic", "/x/.hidden.heic"},
    };
    for (const auto& [path, format, expected] : cases)
        EXPECT_EQ(ScreenshotArtifactCoordinator::withFormatExtension(QString::fromLatin1(path),
                                                                     QString::fromLatin1(format)),
                  QString::fromLatin1(expected));
}

// Whatever edit replaces the capture's file, the screenshot as saved goes on to have its old
// recognised content forgotten and its new pixels read; a save that writes nothing does not.
TEST_F(CoordinatorFixture, EveryEditedImageWrittenIsHandedOnToBeReadAgain) {
    gate.open();
    for (const char* kind : {"annotated", "beautified", "redacted"}) {
        SCOPED_TRACE(kind);
        replaced.clear();
        auto s = shot();
        test::runToEnd(coordinator->saveScreenshot(s));
        const QImage edited = test::busyPicture(QSize(90, 60));
        auto saved =
            test::runToEnd(coordinator->saveDerivedImage(edited, s, QString::fromLatin1(kind)));
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_EQ(replaced[0], saved);
        EXPECT_EQ(replaced[0]->id(), s->id());
        EXPECT_EQ(replaced[0]->cgImage(), edited);

        writeFails = true;
        EXPECT_THROW(
            test::runToEnd(coordinator->saveDerivedImage(edited, saved, QString::fromLatin1(kind))),
            FileSystemError);
        writeFails = false;
        promptAnswer = std::nullopt;
        EXPECT_THROW(test::runToEnd(
                         coordinator->saveDerivedImage(edited, shot(), QString::fromLatin1(kind))),
                     CancellationError);
        EXPECT_EQ(replaced.size(), 1u);
    }
}

// A window opened before a redaction holds the unmasked pixels: none of its edits, of any kind,
// may be written once the redaction is saved, neither over the file nor where a dialog would put
// it; edits of the redacted image, and of later versions, are.
TEST_F(CoordinatorFixture, AfterARedactionEditsOfTheUnmaskedVersionsAreRefused) {
    gate.open();
    auto s = shot(QSize(64, 40));
    const QString path = test::runToEnd(coordinator->saveScreenshot(s));
    auto beautified = test::runToEnd(coordinator->saveDerivedImage(
        test::busyPicture(QSize(84, 60)), s, QStringLiteral("beautified")));
    const QImage masked =
        test::pictureWithRect(QSize(84, 60), Qt::white, QRect(10, 10, 40, 8), QColor(38, 38, 38));
    auto redacted = test::runToEnd(
        coordinator->saveDerivedImage(masked, beautified, QStringLiteral("redacted")));
    EXPECT_FALSE(coordinator->acceptsEditsOf(*s));
    EXPECT_FALSE(coordinator->acceptsEditsOf(*beautified));
    EXPECT_TRUE(coordinator->acceptsEditsOf(*redacted));

    const size_t writes = overwrites.size(), records = added.size(), lasts = lastScreenshots.size(),
                 handed = replaced.size();
    for (const auto& stale : {s, beautified}) {
        for (const char* kind : {"annotated", "beautified", "redacted"}) {
            EXPECT_THROW(test::runToEnd(coordinator->saveDerivedImage(
                             test::busyPicture(QSize(84, 60)), stale, QString::fromLatin1(kind))),
                         SupersededImageError)
                << kind;
        }
    }
    EXPECT_EQ(overwrites.size(), writes);
    EXPECT_EQ(added.size(), records);
    EXPECT_EQ(lastScreenshots.size(), lasts);
    EXPECT_EQ(replaced.size(), handed);
    EXPECT_EQ(imaging::decodeImageFile(path).convertToFormat(QImage::Format_RGB32), masked);

    auto annotated = test::runToEnd(coordinator->saveDerivedImage(
        test::busyPicture(QSize(84, 60)), redacted, QStringLiteral("annotated")));
    test::runToEnd(coordinator->saveDerivedImage(test::busyPicture(QSize(84, 60)), annotated,
                                                 QStringLiteral("beautified")));
    EXPECT_EQ(overwrites.size(), writes + 2);

    // A capture without a file: the refusal comes before any dialog.
    auto unsaved = shot();
    promptAnswer = test::makeTempFolder(QStringLiteral("chosen")) + QStringLiteral("/r.png");
    test::runToEnd(coordinator->saveDerivedImage(masked, unsaved, QStringLiteral("redacted")));
    const size_t asked = prompts.size();
    EXPECT_THROW(test::runToEnd(coordinator->saveDerivedImage(
                     test::busyPicture(QSize(84, 60)), unsaved, QStringLiteral("beautified"))),
                 SupersededImageError);
    EXPECT_EQ(prompts.size(), asked);
}

// An edit of the unmasked pixels that reaches the write while the redaction is being written
// waits for it, and is then refused: the file ends masked.
TEST_F(CoordinatorFixture, AnEditWaitingForARedactionsWriteIsRefusedAfterIt) {
    gate.open();
    auto s = shot(QSize(64, 40));
    const QString path = test::runToEnd(coordinator->saveScreenshot(s));
    const QImage masked =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(4, 4, 30, 8), QColor(38, 38, 38));
    writeGate.emplace();
    bool redactionDone = false, beautifyDone = false;
    std::exception_ptr beautifyError;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
            coordinator->saveDerivedImage(masked, s, QStringLiteral("redacted"));
        co_await std::move(saving);
        redactionDone = true;
    });
    spawn([&](CancelToken) -> QCoro::Task<void> {
        try {
            QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
                coordinator->saveDerivedImage(test::busyPicture(QSize(144, 120)), s,
                                              QStringLiteral("beautified"));
            co_await std::move(saving);
        } catch (...) {
            beautifyError = std::current_exception();
        }
        beautifyDone = true;
    });
    ASSERT_EQ(writeGate->waiting(), 1);
    EXPECT_EQ(overwrites.size(), 1u);
    writeGate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return redactionDone && beautifyDone; }, test::kEventWaitMs));
    ASSERT_TRUE(beautifyError);
    EXPECT_THROW(std::rethrow_exception(beautifyError), SupersededImageError);
    EXPECT_EQ(overwrites.size(), 1u);
    EXPECT_EQ(imaging::decodeImageFile(path).convertToFormat(QImage::Format_RGB32), masked);
}

// Save As of the capture itself (a failed save's notice keeps it) once a redaction of it is saved:
// refused before its dialog, and after it when the redaction is written while the dialog answers,
// so the unmasked pixels are neither written nor recorded nor made the last screenshot. The
// redacted version is saved as asked.
TEST_F(CoordinatorFixture, SaveAsOfAVersionARedactionMaskedIsRefused) {
    gate.open();
    auto s = shot(QSize(64, 40));
    const QImage masked =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(4, 4, 30, 8), QColor(38, 38, 38));
    const QString chosen = test::makeTempFolder(QStringLiteral("chosen"));
    promptAnswer = chosen + QStringLiteral("/redacted.png");
    writeGate.emplace();
    bool redactionDone = false, saveAsDone = false;
    std::exception_ptr saveAsError;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
            coordinator->saveDerivedImage(masked, s, QStringLiteral("redacted"));
        co_await std::move(saving);
        redactionDone = true;
    });
    ASSERT_EQ(writeGate->waiting(), 1);
    promptAnswer = chosen + QStringLiteral("/unmasked.png");
    spawn([&](CancelToken) -> QCoro::Task<void> {
        try {
            QCoro::Task<QString> saving = coordinator->saveScreenshotAs(s);
            co_await std::move(saving);
        } catch (...) {
            saveAsError = std::current_exception();
        }
        saveAsDone = true;
    });
    writeGate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return redactionDone && saveAsDone; }, test::kEventWaitMs));
    ASSERT_TRUE(saveAsError);
    EXPECT_THROW(std::rethrow_exception(saveAsError), SupersededImageError);
    EXPECT_EQ(overwrites.size(), 1u);
    EXPECT_FALSE(QFile::exists(chosen + QStringLiteral("/unmasked.png")));
    ASSERT_FALSE(lastScreenshots.empty());
    const std::shared_ptr<ProcessedScreenshot> redacted = lastScreenshots.back();
    EXPECT_GT(redacted->generation(), s->generation());
    for (const auto& last : lastScreenshots) EXPECT_NE(last, s);
    EXPECT_FALSE(s->filePath().has_value());

    const size_t asked = prompts.size();
    EXPECT_THROW(test::runToEnd(coordinator->saveScreenshotAs(s)), SupersededImageError);
    EXPECT_EQ(prompts.size(), asked) << "refused before any dialog";

    promptAnswer = chosen + QStringLiteral("/copy.png");
    EXPECT_EQ(test::runToEnd(coordinator->saveScreenshotAs(redacted)), *promptAnswer);
    EXPECT_EQ(imaging::decodeImageFile(*promptAnswer).convertToFormat(QImage::Format_RGB32),
              masked);
    EXPECT_EQ(lastScreenshots.back(), redacted);
}

// A redaction saved while the automatic save of its capture is still writing (a slow folder):
// the save completes after it, and the redaction holds. It replaces the file the save wrote (or,
// when that save fails, goes where the user picks); the unmasked version is never the last
// screenshot or the history's file after it.
TEST_F(CoordinatorFixture, ARedactionSavedDuringTheAutomaticSaveHoldsWhenTheSaveCompletesAfterIt) {
    for (bool saveSucceeds : {true, false}) {
        SCOPED_TRACE(saveSucceeds);
        lastScreenshots.clear();
        added.clear();
        prompts.clear();
        gate = test::Gate();
        saveFails = !saveSucceeds;
        saveDirectory = test::makeTempFolder(QStringLiteral("slow"));
        const QString chosen = test::makeTempFolder(QStringLiteral("chosen")) +
                               QStringLiteral("/Tavrine_14-03-07-042_Safari-redacted.png");
        promptAnswer = chosen;
        auto s = shot(QSize(64, 40));
        const QImage masked =
            test::pictureWithRect(QSize(64, 40), Qt::white, QRect(4, 4, 30, 8), QColor(38, 38, 38));

        bool saveDone = false, redactionDone = false;
        std::exception_ptr saveError;
        std::shared_ptr<ProcessedScreenshot> redacted;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            try {
                QCoro::Task<QString> saving = coordinator->saveScreenshot(s, QString());
                co_await std::move(saving);
            } catch (...) {
                saveError = std::current_exception();
            }
            saveDone = true;
        });
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
                coordinator->saveDerivedImage(masked, s,
                                              ScreenshotArtifactCoordinator::redactedKind);
            redacted = co_await std::move(saving);
            redactionDone = true;
        });
        QCoreApplication::processEvents();
        // The save completes now, after the redaction was saved.
        gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return saveDone && redactionDone; }, test::kEventWaitMs));
        ASSERT_TRUE(redacted);
        EXPECT_EQ(bool(saveError), !saveSucceeds);

        ASSERT_FALSE(lastScreenshots.empty());
        EXPECT_EQ(lastScreenshots.back(), redacted);
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added.back(), std::make_pair(s->id(), redacted->fileName()));
        EXPECT_FALSE(coordinator->acceptsEditsOf(*s));
        const QString file = *redacted->filePath();
        EXPECT_EQ(imaging::decodeImageFile(file).convertToFormat(QImage::Format_RGB32), masked);
        if (saveSucceeds) {
            // Over the file the save wrote, the only one: no dialog, nothing unmasked left.
            EXPECT_TRUE(prompts.empty());
            EXPECT_EQ(s->filePath(), file);
            EXPECT_EQ(filesUnder(saveDirectory),
                      QStringList{QStringLiteral("2026-12-13/Tavrine_14-03-07-042_Safari.png")});
        } else {
            EXPECT_EQ(prompts.size(), 1u);
            EXPECT_EQ(file, chosen);
            EXPECT_TRUE(filesUnder(saveDirectory).isEmpty());
        }
    }
}

// The Save of a capture asked for while a redaction of it is being written (the capture had no
// file, so the redaction went where the user picked): the save waits for that write and is then
// refused, so the unmasked pixels are neither written into the save folder nor recorded.
TEST_F(CoordinatorFixture, ASaveAskedForWhileARedactionIsWrittenIsRefusedAfterIt) {
    gate.open();
    auto s = shot(QSize(64, 40));
    const QImage masked =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(4, 4, 30, 8), QColor(38, 38, 38));
    promptAnswer = test::makeTempFolder(QStringLiteral("chosen")) + QStringLiteral("/r.png");
    writeGate.emplace();
    bool redactionDone = false, saveDone = false;
    std::exception_ptr saveError;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::shared_ptr<ProcessedScreenshot>> saving =
            coordinator->saveDerivedImage(masked, s, ScreenshotArtifactCoordinator::redactedKind);
        co_await std::move(saving);
        redactionDone = true;
    });
    ASSERT_EQ(writeGate->waiting(), 1);
    spawn([&](CancelToken) -> QCoro::Task<void> {
        try {
            QCoro::Task<QString> saving = coordinator->saveScreenshot(s, QString());
            co_await std::move(saving);
        } catch (...) {
            saveError = std::current_exception();
        }
        saveDone = true;
    });
    writeGate->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return redactionDone && saveDone; }, test::kEventWaitMs));
    ASSERT_TRUE(saveError);
    EXPECT_THROW(std::rethrow_exception(saveError), SupersededImageError);
    EXPECT_EQ(saveFileCalls, 0);
    EXPECT_TRUE(filesUnder(saveDirectory).isEmpty());
    EXPECT_FALSE(s->filePath());
    for (const auto& last : lastScreenshots) EXPECT_NE(last, s);
}

// Each annotation saved stays on disk. The first annotation of a capture with a file replaces
// that file, as every edit of a saved capture does; a later one never replaces a file that holds
// an earlier annotation, and goes beside it under a free name, where the capture's record and
// the last screenshot follow it. A redaction still replaces the file it masks.
TEST_F(CoordinatorFixture, ALaterAnnotationIsWrittenBesideTheFileOfTheEarlierOne) {
    gate.open();
    const QString day = QStringLiteral("/2026-12-13/");
    const QString chosenFolder = test::makeTempFolder(QStringLiteral("chosen"));
    struct Case {
        const char* name;
        bool savedFirst;
        QString first, second, third;
    };
    const Case cases[] = {
        {"saved capture", true,
         saveDirectory + day + QStringLiteral("Tavrine_14-03-07-042_Safari.png"),
         saveDirectory + day + QStringLiteral("Tavrine_14-03-07-042_Safari-annotated.png"),
         saveDirectory + day + QStringLiteral("Tavrine_14-03-07-042_Safari-annotated-2.png")},
        {"unsaved capture", false,
         chosenFolder + QStringLiteral("/Tavrine_14-03-07-042_Safari-annotated.png"),
         chosenFolder + QStringLiteral("/Tavrine_14-03-07-042_Safari-annotated-2.png"),
         chosenFolder + QStringLiteral("/Tavrine_14-03-07-042_Safari-annotated-3.png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = shot(QSize(64, 40));
        if (c.savedFirst) test::runToEnd(coordinator->saveScreenshot(s));
        promptAnswer = c.first;
        const QImage marks[] = {
            test::pictureWithRect(QSize(64, 40), Qt::white, QRect(2, 2, 10, 10), Qt::red),
            test::pictureWithRect(QSize(64, 40), Qt::white, QRect(20, 2, 10, 10), Qt::red),
            test::pictureWithRect(QSize(64, 40), Qt::white, QRect(40, 2, 10, 10), Qt::red),
        };
        std::shared_ptr<ProcessedScreenshot> current = s;
        std::vector<std::shared_ptr<ProcessedScreenshot>> saved;
        for (const QImage& image : marks) {
            current = test::runToEnd(coordinator->saveDerivedImage(
                image, current, ScreenshotArtifactCoordinator::annotatedKind));
            saved.push_back(current);
        }
        EXPECT_EQ(saved[0]->filePath(), c.first);
        EXPECT_EQ(saved[1]->filePath(), c.second);
        EXPECT_EQ(saved[2]->filePath(), c.third);
        for (size_t i = 0; i < saved.size(); ++i)
            EXPECT_EQ(imaging::decodeImageFile(*saved[i]->filePath())
                          .convertToFormat(QImage::Format_RGB32),
                      marks[i])
                << i;
        EXPECT_EQ(lastScreenshots.back(), saved[2]);
        EXPECT_EQ(added.back(), std::make_pair(s->id(), QFileInfo(c.third).fileName()));
        EXPECT_EQ(prompts.size(), c.savedFirst ? 0u : 1u);
        prompts.clear();

        const QImage masked =
            test::pictureWithRect(QSize(64, 40), Qt::white, QRect(0, 0, 64, 20), Qt::black);
        auto redacted = test::runToEnd(coordinator->saveDerivedImage(
            masked, current, ScreenshotArtifactCoordinator::redactedKind));
        EXPECT_EQ(redacted->filePath(), c.third);
        EXPECT_EQ(imaging::decodeImageFile(c.third).convertToFormat(QImage::Format_RGB32), masked);
    }
}

// Which file holds a capture's annotation outlives the run: after a restart a later annotation
// of the capture still goes beside the earlier one, under a free name, and the earlier file stays
// as it was. The record names no file in the clear.
TEST_F(CoordinatorFixture, ALaterAnnotationAfterARestartIsWrittenBesideTheEarlierOne) {
    gate.open();
    const QString defaultsFile =
        test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/defaults.json");
    auto startRun = [&] {
        coordinator.reset();
        record.reset();
        defaults = std::make_unique<UserDefaults>(defaultsFile);
        record = std::make_unique<AnnotatedFilesRecord>(*defaults);
        coordinator = makeCoordinator();
    };
    startRun();
    auto s = shot(QSize(64, 40));
    const QString file = test::runToEnd(coordinator->saveScreenshot(s));
    const QImage first =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(2, 2, 10, 10), Qt::red);
    const QImage second =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(20, 2, 10, 10), Qt::red);
    auto annotated = test::runToEnd(
        coordinator->saveDerivedImage(first, s, ScreenshotArtifactCoordinator::annotatedKind));
    ASSERT_EQ(annotated->filePath(), file);

    // A new run knows the capture as its history does: the same id, the file it last had.
    startRun();
    auto known = std::make_shared<ProcessedScreenshot>(s->id(), first, s->context());
    known->setFilePath(file);
    known->setFileName(QFileInfo(file).fileName());
    auto later = test::runToEnd(
        coordinator->saveDerivedImage(second, known, ScreenshotArtifactCoordinator::annotatedKind));
    const QString beside = QFileInfo(file).absolutePath() + QLatin1Char('/') +
                           QFileInfo(file).completeBaseName() + QStringLiteral("-annotated.png");
    EXPECT_EQ(later->filePath(), beside);
    EXPECT_EQ(imaging::decodeImageFile(file).convertToFormat(QImage::Format_RGB32), first);
    EXPECT_EQ(imaging::decodeImageFile(beside).convertToFormat(QImage::Format_RGB32), second);
    EXPECT_TRUE(prompts.empty());

    QFile stored(defaultsFile);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray text = stored.readAll();
    EXPECT_TRUE(text.contains(AnnotatedFilesRecord::defaultsKey.toUtf8()));
    EXPECT_FALSE(text.contains("Tavrine_14-03-07")) << text.constData();
}

// The marks of an editor kept at once when the application ends without asking: beside the
// capture's file under a free name (never over a file), in the save folder for a capture without
// one, and not at all when a redaction of the capture was saved after the editor opened.
TEST_F(CoordinatorFixture, AnEditedImageKeptAtTheEndGoesBesideTheCaptureUnderAFreeName) {
    gate.open();
    const QImage marks =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(2, 2, 10, 10), Qt::red);
    auto saved = shot(QSize(64, 40));
    const QString file = test::runToEnd(coordinator->saveScreenshot(saved));
    const QString stem =
        QFileInfo(file).absolutePath() + QLatin1Char('/') + QFileInfo(file).completeBaseName();
    {
        QFile taken(stem + QStringLiteral("-annotated.png"));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("an earlier annotation");
    }
    const std::optional<QString> beside = coordinator->keepEditedImageNow(
        marks, *saved, ScreenshotArtifactCoordinator::annotatedKind);
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, stem + QStringLiteral("-annotated-2.png"));
    EXPECT_EQ(imaging::decodeImageFile(*beside).convertToFormat(QImage::Format_RGB32), marks);
    QFile earlier(stem + QStringLiteral("-annotated.png"));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("an earlier annotation"));
    EXPECT_NE(imaging::decodeImageFile(file).convertToFormat(QImage::Format_RGB32), marks);

    auto unsaved = shot(QSize(64, 40));
    const std::optional<QString> inFolder = coordinator->keepEditedImageNow(
        marks, *unsaved, ScreenshotArtifactCoordinator::annotatedKind);
    ASSERT_TRUE(inFolder);
    EXPECT_EQ(*inFolder,
              saveDirectory + QStringLiteral("/Tavrine_14-03-07-042_Safari-annotated.png"));
    EXPECT_EQ(imaging::decodeImageFile(*inFolder).convertToFormat(QImage::Format_RGB32), marks);

    const QImage masked =
        test::pictureWithRect(QSize(64, 40), Qt::white, QRect(0, 0, 64, 20), Qt::black);
    test::runToEnd(
        coordinator->saveDerivedImage(masked, saved, ScreenshotArtifactCoordinator::redactedKind));
    EXPECT_FALSE(coordinator->keepEditedImageNow(marks, *saved,
                                                 ScreenshotArtifactCoordinator::annotatedKind));
    EXPECT_FALSE(QFile::exists(stem + QStringLiteral("-annotated-3.png")));
}

// A capture is copied before it is saved: while its automatic save is still to come, its file's
// place is settled (past the names that files, or other captures' settled places, take) and
// the save writes exactly there; during the save and after it the same place is told. Without an
// automatic save to come, or once its save failed, there is none.
TEST_F(CoordinatorFixture, TheAutomaticSavesPlaceIsSettledBeforeItAndWrittenThere) {
    const QString folder = saveDirectory + QStringLiteral("/2026-12-13");
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile taken(folder + QStringLiteral("/Tavrine_14-03-07-042_Safari.png"));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    }
    auto s = shot();
    EXPECT_EQ(coordinator->fileLocation(*s), std::nullopt) << "no automatic save to come";

    automaticSaveComing = true;
    const QString second = folder + QStringLiteral("/Tavrine_14-03-07-042_Safari-2.png");
    EXPECT_EQ(coordinator->fileLocation(*s), second);
    EXPECT_EQ(coordinator->fileLocation(*s), second);
    // Another capture of the same moment and application gets the next name.
    auto other = shot();
    EXPECT_EQ(coordinator->fileLocation(*other),
              folder + QStringLiteral("/Tavrine_14-03-07-042_Safari-3.png"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << "settling a place writes nothing";

    auto saving = coordinator->saveScreenshot(s, QString());
    EXPECT_EQ(coordinator->fileLocation(*s), second) << "while the save runs";
    gate.open();
    EXPECT_EQ(test::runToEnd(std::move(saving)), second);
    EXPECT_EQ(coordinator->fileLocation(*s), second);
    EXPECT_EQ(test::runToEnd(coordinator->saveScreenshot(other, QString())),
              folder + QStringLiteral("/Tavrine_14-03-07-042_Safari-3.png"));

    // A save that failed: nothing is coming any more.
    auto failed = shot();
    EXPECT_TRUE(coordinator->fileLocation(*failed).has_value());
    saveFails = true;
    EXPECT_THROW(test::runToEnd(coordinator->saveScreenshot(failed, QString())), FileSystemError);
    EXPECT_EQ(coordinator->fileLocation(*failed), std::nullopt);
}

namespace {

QFileDialog* openSaveDialog() {
    QFileDialog* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
            return found != nullptr;
        },
        test::kEventWaitMs);
    return found;
}

// Answers the next question a message box asks, from inside whatever loop shows it, and keeps
// its text.
class QuestionAnswerer : public QObject {
public:
    explicit QuestionAnswerer(QMessageBox::StandardButton answer) : m_answer(answer) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible()) continue;
                questions << box->text();
                box->button(m_answer)->click();
                return;
            }
        });
        m_timer.start();
    }
    QStringList questions;

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
};

}  // namespace

// Typing a name without its extension, or with a dot of its own, in the save dialog: the file
// written is the name with the type's extension, and when that file exists the user is asked about
// it before anything is handed back; declining keeps the file and the dialog.
TEST(SavePanel, AsksAboutTheFileThatWillReallyBeWritten) {
    const QString folder = test::makeTempFolder(QStringLiteral("panel"));
    for (const char* existing : {"invoice.png", "invoice.v2.png"}) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(existing));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    struct Case {
        const char* typed;
        QMessageBox::StandardButton answer;
        std::optional<QString> chosen;
    };
    const Case cases[] = {
        {"invoice", QMessageBox::Yes, folder + QStringLiteral("/invoice.png")},
        {"invoice", QMessageBox::No, std::nullopt},
        {"invoice.v2", QMessageBox::Yes, folder + QStringLiteral("/invoice.v2.png")},
        {"invoice.v2", QMessageBox::No, std::nullopt},
        {"receipt", QMessageBox::No, folder + QStringLiteral("/receipt.png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.answer == QMessageBox::Yes ? " yes" : " no"));
        std::optional<QString> chosen;
        bool done = false;
        spawn([&](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<std::optional<QString>> running =
                ScreenshotArtifactCoordinator::runSavePanel(QStringLiteral("shot-annotated.png"));
            chosen = co_await std::move(running);
            done = true;
        });
        QFileDialog* dialog = openSaveDialog();
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(folder);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromLatin1(c.typed));
        QuestionAnswerer answerer(c.answer);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        const bool asks = QString::fromLatin1(c.typed) != QLatin1String("receipt");
        if (asks) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !answerer.questions.isEmpty(); }, test::kEventWaitMs));
            EXPECT_TRUE(answerer.questions.first().contains(QString::fromLatin1(c.typed) +
                                                            QStringLiteral(".png")))
                << answerer.questions.first().toStdString();
        }
        if (!c.chosen) {
            // Declined: the dialog is back for another name; closing it cancels.
            QFileDialog* again = openSaveDialog();
            ASSERT_NE(again, nullptr);
            again->reject();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
        EXPECT_EQ(chosen, c.chosen);
        if (!asks) {
            EXPECT_TRUE(answerer.questions.isEmpty());
        }
    }
    QFile kept(folder + QStringLiteral("/invoice.png"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept"));
}

// A native dialog checks the name as typed ("invoice") and Qt adds the extension afterwards: the
// dialog confirmed nothing about invoice.png. Such a dialog (one that asks nothing itself) still
// brings the question about the file that will be written, once; declining brings the dialog back.
TEST(SavePanel, AsksAboutTheWrittenFileWhateverTheDialogItselfChecked) {
    const QString folder = test::makeTempFolder(QStringLiteral("native"));
    {
        QFile file(folder + QStringLiteral("/invoice.png"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    std::optional<QString> chosen;
    bool done = false;
    spawn([&](CancelToken) -> QCoro::Task<void> {
        QCoro::Task<std::optional<QString>> running =
            ScreenshotArtifactCoordinator::runSavePanel(QStringLiteral("shot.png"), folder);
        chosen = co_await std::move(running);
        done = true;
    });
    QFileDialog* dialog = openSaveDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("invoice"));
    QuestionAnswerer answerer(QMessageBox::No);
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.questions.isEmpty(); }, test::kEventWaitMs));
    EXPECT_EQ(answerer.questions, QStringList{ScreenshotArtifactCoordinator::replaceQuestion(
                                      folder + QStringLiteral("/invoice.png"))});
    QFileDialog* again = openSaveDialog();
    ASSERT_EQ(again, dialog);
    again->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(answerer.questions.size(), 1);
}

// The save dialog opens in the save folder when a file can be made there, else in Pictures, never
// in the working folder, and its title says what is saved.
TEST(SavePanel, OpensWhereTheScreenshotsAreKeptUnderItsTitle) {
    const QString saveFolder = test::makeTempFolder(QStringLiteral("shots"));
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    ASSERT_TRUE(QDir().mkpath(pictures));
    ASSERT_NE(QDir::currentPath(), pictures);
    const std::pair<QString, QString> cases[] = {
        {saveFolder, saveFolder},
        {saveFolder + QStringLiteral("/not-there"), pictures},
        // A folder that is there but takes no file (a read-only mount, a full share; /proc here,
        // which not even root can add to): the dialog starts where the capture can be saved.
        {QStringLiteral("/proc"), pictures},
        {QString(), pictures},
    };
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting.toStdString());
        bool done = false;
        spawn([&, setting = setting](CancelToken) -> QCoro::Task<void> {
            QCoro::Task<std::optional<QString>> running =
                ScreenshotArtifactCoordinator::runSavePanel(QStringLiteral("shot.png"), setting);
            co_await std::move(running);
            done = true;
        });
        QFileDialog* dialog = openSaveDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(expected).canonicalPath());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save Screenshot"));
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, test::kEventWaitMs));
    }
}
