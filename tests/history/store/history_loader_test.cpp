// The launch load on the application state: migration from the older copies, recovery, merging,
// and the rules that keep unread history from being overwritten.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <memory>

#include "FakeTime.h"
#include "HistoryTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "history/store/HistoryLoader.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;
using test::encode;
using test::idsOf;
using test::makeItems;

namespace {

// Each test seeds the encrypted file at path, the two older copies in the defaults, or both, then
// runs the launch load against a real AppState and worker. It compares the list in memory, the
// revision, the file's records and the copies that remain. Writes finish on the worker and report
// back through the event loop, so a check made after a save needs settle() first. The inherited
// store holds the root key and can be locked to imitate a closed keyring.
class HistoryLoaderTest : public test::HistoryCipherTest {
protected:
    void SetUp() override {
        HistoryCipherTest::SetUp();
        path = test::makeTempFolder() + "/Tavrine/history.enc";
        makeState();
    }
    void TearDown() override {
        // Both go before the base class takes its cipher setup down, so neither outlives the key
        // they work with.
        state.reset();
        worker.reset();
        HistoryCipherTest::TearDown();
    }
    // A fresh process: new worker and state over the same defaults and file.
    void makeState() {
        // The key cached in HistoryCrypto survives this call. A test that needs a launch without
        // the key must also call HistoryCrypto::resetForTesting().
        state.reset();
        worker = std::make_shared<HistoryPersistenceWorker>(defaults, AppState::historyDefaultsKey,
                                                            AppState::legacyHistoryDefaultsKey);
        state = std::make_unique<AppState>(
            defaults, path, worker, std::make_shared<test::FakeEmbeddingStoring>(), time, time);
    }
    // Whether the load read the history (or found none).
    bool load() {
        // The result is taken when the coroutine ends, but a write the load asked for may still be
        // queued then. Settling here lets the tests look at the file right after load().
        const bool read = QCoro::waitFor(HistoryLoader::loadHistory(*state));
        settle();
        return read;
    }
    // Lets queued writes and the worker's reports run.
    void settle() {
        // One pass is not enough: a report delivered by drainEvents() can change the state and
        // queue more work, which the next pass waits for.
        for (int i = 0; i < 3; ++i) {
            worker->waitForIdle();
            test::drainEvents();
        }
    }
    void writeFile(const QByteArray& plain) {
        // The call returns an error that is false on success. A failed ASSERT here leaves this
        // helper but not the calling test.
        ASSERT_FALSE(HistoryCrypto::writeEncrypted(plain, path, HistoryCrypto::historyPurpose()));
    }
    QByteArray fileContent() const {
        auto plain = HistoryCrypto::decrypt(test::readAll(path), HistoryCrypto::historyPurpose());
        return plain.ok() ? plain.value() : QByteArray("<unreadable>");
    }
    // A file that does not decrypt or is not a list gives the same empty result as an empty
    // history, so an empty answer alone proves nothing about the file.
    QList<QUuid> fileIDs() const {
        auto items = ScreenshotItem::decodeList(fileContent());
        return items ? idsOf(*items) : QList<QUuid>{};
    }
    QStringList keptFiles(const QString& kind) const {
        // Returns bare names, so callers put the folder in front to read one. For "bak" the
        // pattern is history.enc.*.bak, which does not match history.enc itself.
        return QDir(QFileInfo(path).absolutePath())
            .entryList({"history.enc.*." + kind}, QDir::Files);
    }

    // Members are destroyed in reverse order, so the clock and defaults handed to the worker and
    // the state outlast both.
    test::FakeTime time;
    UserDefaults defaults;
    QString path;
    std::shared_ptr<HistoryPersistenceWorker> worker;
    std::unique_ptr<AppState> state;
};

}  // namespace

TEST_F(HistoryLoaderTest, NothingStoredChangesNothing) {
    EXPECT_TRUE(load());
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    // The revision shows whether the load asked for a save: it stays 0 here and for a valid file,
    // and becomes 1 after a migration or a recovery.
    EXPECT_EQ(state->historyRevision(), 0u);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(HistoryLoaderTest, MigratesTheOlderCopies) {
    enum class Encrypted { none, valid, unreadable };
    struct Case {
        const char* name;
        Encrypted encryptedCopy;
        QList<QUuid> loaded;
        bool encryptedKeyStays;
    } cases[] = {
        {"plain copy only", Encrypted::none, idsOf(makeItems(5, 2)), false},
        {"encrypted copy", Encrypted::valid, idsOf(makeItems(1, 3)), false},
        // An encrypted copy that cannot be opened is never dropped with the plain one's migration.
        {"unreadable encrypted copy", Encrypted::unreadable, idsOf(makeItems(5, 2)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Googletest calls these once per test, so the loop calls them itself to give each case a
        // new folder, worker and state.
        TearDown();
        SetUp();
        // The defaults object is a fixture member and is not rebuilt between cases, so both keys
        // are set to a known condition here.
        defaults.remove(AppState::historyDefaultsKey);
        defaults.set(AppState::legacyHistoryDefaultsKey, encode(makeItems(5, 2)));
        if (c.encryptedCopy == Encrypted::valid) {
            auto copy =
                HistoryCrypto::encrypt(encode(makeItems(1, 3)), HistoryCrypto::historyPurpose());
            ASSERT_TRUE(copy.ok());
            // With both copies present the encrypted one wins: records 1 to 3 load, and the plain
            // copy's 5 and 6 do not.
            defaults.set(AppState::historyDefaultsKey, copy.value());
        } else if (c.encryptedCopy == Encrypted::unreadable) {
            defaults.set(AppState::historyDefaultsKey, QByteArray(40, 'x'));
        }
        load();
        EXPECT_EQ(idsOf(state->recentScreenshots()), c.loaded);
        EXPECT_EQ(state->historyRevision(), 1u);
        EXPECT_EQ(fileIDs(), c.loaded);
        EXPECT_FALSE(defaults.contains(AppState::legacyHistoryDefaultsKey));
        EXPECT_EQ(defaults.contains(AppState::historyDefaultsKey), c.encryptedKeyStays);
    }
}

TEST_F(HistoryLoaderTest, OlderCopiesStayWhenTheMigratedWriteFails) {
    defaults.set(AppState::legacyHistoryDefaultsKey, encode(makeItems(1, 2)));
    // Make the data folder's place a file, so the write cannot create it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QFileInfo(path).absolutePath()).absolutePath()));
    // For X/Tavrine/history.enc, the step above creates X and this one makes X/Tavrine a plain
    // file.
    ASSERT_TRUE(test::writeAll(QFileInfo(path).absolutePath(), "blocker"));
    test::LogCapture log;
    load();
    EXPECT_EQ(state->recentScreenshots().size(), 2);
    EXPECT_TRUE(log.contains("Failed to persist screenshot history: "));
    // The two records are in memory but not on disk, so the plain copy is still their one stored
    // form. Removing it before the write succeeds would lose them at exit.
    EXPECT_TRUE(defaults.contains(AppState::legacyHistoryDefaultsKey));
}

TEST_F(HistoryLoaderTest, ValidFileRetiresTheCopiesWithoutASave) {
    writeFile(encode(makeItems(1, 60)));
    defaults.set(AppState::historyDefaultsKey, QByteArray("old"));
    defaults.set(AppState::legacyHistoryDefaultsKey, QByteArray("[]"));
    const QByteArray before = test::readAll(path);
    EXPECT_TRUE(load());
    EXPECT_EQ(state->recentScreenshots().size(), 60);  // no limit on load
    EXPECT_EQ(state->historyRevision(), 0u);
    EXPECT_FALSE(defaults.contains(AppState::historyDefaultsKey));
    EXPECT_FALSE(defaults.contains(AppState::legacyHistoryDefaultsKey));
    // Equal bytes, together with revision 0, show that the load did not rewrite the file.
    EXPECT_EQ(test::readAll(path), before);
}

TEST_F(HistoryLoaderTest, MergeKeepsRecordsAlreadyInMemoryAndTakesEachIdOnce) {
    QList<ScreenshotItem> stored = makeItems(1, 4);
    stored.append(test::makeItem(2, "Duplicate"));
    writeFile(encode(stored));
    ScreenshotItem inMemory = test::makeItem(3, "Captured during the load");
    state->setRecentScreenshots({test::makeItem(9), inMemory});
    load();
    const auto& list = state->recentScreenshots();
    // Memory holds 9, 3 and the file holds 1, 2, 3, 4, 2. Memory comes first, then the file's
    // records whose ids have not been seen, which gives 9, 3, 1, 2, 4.
    EXPECT_EQ(idsOf(list), (QList<QUuid>{test::makeItem(9).id, inMemory.id, stored[0].id,
                                         stored[1].id, stored[3].id}));
    // For id 3 the record in memory wins over the stored one; for id 2 the first stored record
    // wins over the later "Duplicate".
    EXPECT_EQ(list[1].title, inMemory.title);
    EXPECT_EQ(list[3].title, stored[1].title);
}

TEST_F(HistoryLoaderTest, RecoveryRewritesTheFileAndKeepsTheOriginal) {
    const QList<ScreenshotItem> ten = makeItems(1, 10);
    writeFile(test::encodeWithDamagedRecord(ten, 6));
    const QByteArray original = test::readAll(path);
    test::LogCapture log;
    // One damaged record in a readable list still counts as a read history, so the load returns
    // true and saves the nine others itself.
    EXPECT_TRUE(load());
    EXPECT_EQ(state->recentScreenshots().size(), 9);
    EXPECT_TRUE(log.contains("Recovered 9 of 10 history items"));
    EXPECT_EQ(state->historyRevision(), 1u);
    EXPECT_EQ(fileIDs(), idsOf(state->recentScreenshots()));
    const QStringList backups = keptFiles("bak");
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(test::readAll(QFileInfo(path).absolutePath() + "/" + backups[0]), original);
    EXPECT_EQ(state->statusMessage(), HistoryLoader::backupStatusText(backups[0]));
}

TEST_F(HistoryLoaderTest, FileThatIsNotAListIsKeptAsideAtTheNextSave) {
    // This decrypts correctly but holds an object, so the failure lies in the content and not in
    // the key.
    writeFile(R"({"not":"a list"})");
    const QByteArray original = test::readAll(path);
    EXPECT_FALSE(load());
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    EXPECT_EQ(state->historyRevision(), 0u);
    EXPECT_EQ(test::readAll(path), original);
    EXPECT_EQ(state->statusMessage(), HistoryLoader::unreadableStatusText());

    state->addScreenshot(test::makeItem(1));
    state->saveHistory();
    settle();
    EXPECT_EQ(fileIDs(), (QList<QUuid>{test::makeItem(1).id}));
    const QStringList kept = keptFiles("unreadable");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(test::readAll(QFileInfo(path).absolutePath() + "/" + kept[0]), original);
    EXPECT_EQ(state->statusMessage(), HistoryLoader::keptAsideStatusText(kept[0]));
}

TEST_F(HistoryLoaderTest, HistoryLockedAtLaunchIsMergedOnceTheKeyIsAvailable) {
    const QList<ScreenshotItem> old = makeItems(1, 5);
    writeFile(encode(old));
    const QByteArray original = test::readAll(path);
    defaults.set(AppState::historyDefaultsKey, QByteArray("older copy"));
    makeState();  // a new process
    // Without this the key cached by writeFile() could still open the file and the lock would have
    // no effect.
    HistoryCrypto::resetForTesting();
    store->setLocked(true);

    EXPECT_FALSE(load());
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    EXPECT_EQ(state->statusMessage(), HistoryLoader::unreadableStatusText());
    const ScreenshotItem fresh = test::makeItem(20);
    state->addScreenshot(fresh);
    state->saveHistory();
    settle();
    // Unlike a file with bad content, one whose key is unavailable is neither replaced nor set
    // aside, because it may be readable later.
    EXPECT_EQ(test::readAll(path), original);  // byte for byte
    EXPECT_TRUE(defaults.contains(AppState::historyDefaultsKey));

    store->setLocked(false);
    state->renameScreenshot(fresh.id, "Renamed");
    // This save finds the key available, reads the old file and merges it before writing, giving
    // 20, 1, 2, 3, 4, 5.
    state->saveHistory();
    settle();
    // The old records joined the list in memory and on disk; nothing was set aside.
    EXPECT_EQ(idsOf(state->recentScreenshots()), idsOf(QList<ScreenshotItem>{fresh} + old));
    EXPECT_EQ(fileIDs(), idsOf(QList<ScreenshotItem>{fresh} + old));
    EXPECT_TRUE(keptFiles("unreadable").isEmpty());
    EXPECT_EQ(state->statusMessage(), HistoryLoader::foundLaterStatusText());
    EXPECT_FALSE(defaults.contains(AppState::historyDefaultsKey));

    // From now on the state's list decides: a deletion sticks.
    state->deleteScreenshot(old[0].id);
    state->saveHistory();
    settle();
    EXPECT_FALSE(fileIDs().contains(old[0].id));
    // Six records less the deleted one. The count also rules out an unreadable file, which would
    // pass the check above with an empty list.
    EXPECT_EQ(fileIDs().size(), 5);
}

TEST_F(HistoryLoaderTest, TerminationFlushKeepsUnreadHistoryToo) {
    writeFile(encode(makeItems(1, 2)));
    const QByteArray original = test::readAll(path);
    makeState();
    HistoryCrypto::resetForTesting();
    store->setLocked(true);
    load();
    state->addScreenshot(test::makeItem(7));
    test::LogCapture log;
    state->flushHistoryOnTermination();
    // There is no settle() before these checks: the flush has to finish and log its failure before
    // it returns.
    EXPECT_EQ(test::readAll(path), original);
    EXPECT_TRUE(
        log.contains("Failed to flush history on termination: Keyring unexpectedly required user "
                     "interaction."));
}

TEST_F(HistoryLoaderTest, AuditLogsFindingsAndRepairsNothing) {
    test::LogCapture log;
    HistoryLoader::auditHistoryStoragePermissions(*state);
    EXPECT_TRUE(log.contains("History storage permission audit passed."));
    writeFile("[]");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    // Drops the first audit's message, so the count below covers the second audit alone.
    log.clear();
    HistoryLoader::auditHistoryStoragePermissions(*state);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    EXPECT_EQ(records[0].category, QStringLiteral("AppState"));
    EXPECT_EQ(records[0].fullMessage, "History encrypted payload file permission drift (" + path +
                                          "): expected 0600, got 0644");
    EXPECT_EQ(records[0].message, records[0].fullMessage);  // the finding is public, as it stands
    // The mode is still the one set by the test, so the audit reported the drift without changing
    // the file.
    EXPECT_EQ(test::modeOf(path), 0644u);
}
