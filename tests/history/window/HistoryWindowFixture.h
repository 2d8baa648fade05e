/*
 * Common ground for the history window tests: fakes for storage, search and time are wired into an
 * AppState, and tests drive a HistoryView built from it. Records come from makeRecord and enter
 * the state through setHistory, while environment hands the view callbacks that note in lists what
 * was opened, revealed, copied or asked. Nothing waits on a real clock where the fake one is used,
 * so a test moves time on by hand. The view gets raw pointers to members here and has to be gone
 * before the fixture is.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QList>
#include <QUuid>
#include <memory>

#include "FakeTime.h"
#include "TestEnvironment.h"
#include "capture/output/ClipboardManager.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "history/window/HistoryThumbnailStore.h"
#include "history/window/HistoryView.h"
#include "model/AppSettings.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {

// Finds the ids it is told to, and remembers every text it was asked about with the
// cancellation the view handed over.
class FakeSemanticSearch final : public SemanticSearching {
public:
    QCoro::Task<QList<QUuid>> search(QString text, int limit, double minimumScore,
                                     CancelToken cancel) override {
        // There is no co_await in the body, so a search ends as soon as it is started and its
        // result needs no turn of the event loop.
        queries.append(text);
        cancels.append(cancel);
        lastLimit = limit;
        lastMinimumScore = minimumScore;
        QList<QUuid> ids = found;
        co_return ids;
    }
    QStringList queries;
    QList<CancelToken> cancels;
    QList<QUuid> found;
    int lastLimit = 0;
    double lastMinimumScore = 0;
};

// An application state over fakes, a history of records with real image files, and a view
// environment whose outside effects are recorded.
class HistoryWindowFixture : public ::testing::Test {
protected:
    // The same FakeTime fills both time parameters of the state and also goes to the settings, so
    // one advance moves them together.
    HistoryWindowFixture()
        : worker(std::make_shared<FakeHistoryPersisting>()),
          embeddings(std::make_shared<FakeEmbeddingStoring>()),
          state(defaults, QStringLiteral("/data/history.enc"), worker, embeddings, time, time),
          settings(defaults, time),
          semantic(std::make_shared<FakeSemanticSearch>()) {}

    // Runs what is still queued while the state, the fakes and the folder exist. Members of a
    // derived fixture are already destroyed by then, so queued work must not refer to them.
    ~HistoryWindowFixture() override { time.runPending(); }

    ScreenshotItem makeRecord(const QString& app, const QString& ocr, bool withFile = true) {
        ScreenshotItem item;
        item.id = QUuid::createUuid();
        // Each record is a minute later than the one made before it, so the record made last is
        // the newest.
        item.timestamp = QDateTime::fromSecsSinceEpoch(1'800'000'000 + counter * 60, Qt::UTC);
        item.captureMode = QStringLiteral("area");
        item.sourceAppName = app;
        if (!ocr.isEmpty()) item.ocrText = ocr;
        item.fileName = QStringLiteral("shot-%1.png").arg(counter++);
        if (withFile) {
            QImage image(240, 160, QImage::Format_RGB32);
            // The counter has already gone up here: the first three images get hues 47, 94 and
            // 141, which lets a test tell by a pixel whose image was copied.
            image.fill(QColor::fromHsv((counter * 47) % 360, 160, 220));
            item.filePath = QDir(folder).filePath(item.fileName);
            image.save(item.filePath, "PNG");
        }
        item.width = 240;
        item.height = 160;
        return item;
    }

    // Newest first, as the history keeps them.
    void setHistory(const QList<ScreenshotItem>& items) { state.setRecentScreenshots(items); }

    HistoryView::Dependencies environment() {
        HistoryView::Dependencies env;
        env.scheduler = &time;
        env.settings = &settings;
        env.semanticSearch = semantic;
        env.thumbnails = &thumbnails;
        env.confirm = [this](const HistoryView::Confirmation& c) -> QCoro::Task<bool> {
            confirmations.append(c);
            if (onConfirm) onConfirm(c);
            // Read after onConfirm has run, so a hook may still change the answer to the question
            // it is shown.
            const bool answer = confirmAnswer;
            co_return answer;
        };
        env.openFile = [this](const QString& path) { opened.append(path); };
        env.revealFile = [this](const QString& path) { revealed.append(path); };
        env.copyImage = [this](const QImage& image) {
            // Throws before the image is noted, so a failed copy leaves no entry in `copied`.
            if (copyFails)
                throw ClipboardManagerError::pasteboardWriteFailed(QStringLiteral("image"));
            copied.append(image);
        };
        return env;
    }

    QString folder = makeTempFolder(QStringLiteral("history"));
    int counter = 0;
    // These are declared before the state because its constructor takes them; members are built in
    // this order and destroyed in reverse.
    UserDefaults defaults;
    FakeTime time;
    std::shared_ptr<FakeHistoryPersisting> worker;
    std::shared_ptr<FakeEmbeddingStoring> embeddings;
    AppState state;
    AppSettings settings;
    std::shared_ptr<FakeSemanticSearch> semantic;
    HistoryThumbnailStore thumbnails;

    QList<HistoryView::Confirmation> confirmations;
    std::function<void(const HistoryView::Confirmation&)> onConfirm;
    bool confirmAnswer = true;
    QStringList opened;
    QStringList revealed;
    QList<QImage> copied;
    bool copyFails = false;
};

}  // namespace tavrine::test
