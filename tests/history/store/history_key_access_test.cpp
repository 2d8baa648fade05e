// Whether the history outlives the process when the key store is locked, has no collection or
// is missing: the key store is asked once, on a capture, and what is in memory is written as soon
// as the key can be kept; an unread history file is never replaced meanwhile.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QTest>
#include <memory>

#include "FakeTime.h"
#include "HistoryTestSupport.h"
#include "TestEnvironment.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeKeyStore.h"
#include "history/store/HistoryKeyAccess.h"
#include "history/store/HistoryLoader.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;
using test::idsOf;
using test::makeItem;
using test::makeItems;
using State = HistoryKeyAccess::State;
using Reason = HistoryKeyAccess::Reason;
using Answer = test::FakeKeyStore::Answer;

namespace {

class HistoryKeyAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<test::FakeKeyStore>();
        KeychainHelper::setKeyStore(store);
        HistoryCrypto::resetForTesting();
        dir = test::makeTempFolder();
        path = dir + "/Tavrine/history.enc";
    }
    void TearDown() override {
        quit();
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
    }

    // A new process's history: fresh worker, state and key access, no cached key, the launch
    // load done.
    void launch() {
        quit();
        HistoryCrypto::resetForTesting();
        worker = std::make_shared<HistoryPersistenceWorker>(defaults, AppState::historyDefaultsKey,
                                                            AppState::legacyHistoryDefaultsKey);
        state = std::make_unique<AppState>(
            defaults, path, worker, std::make_shared<test::FakeEmbeddingStoring>(), time, time);
        access = std::make_unique<HistoryKeyAccess>(
            *state, [s = store]() -> std::shared_ptr<KeyStore> { return s; });
        QCoro::waitFor(HistoryLoader::loadHistory(*state));
        settle();
    }
    void quit() {
        access.reset();
        state.reset();
        worker.reset();
    }
    // Lets the debounced writes run and waits for the worker.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            time.advance(AppState::saveDebounceInterval);
            worker->waitForIdle();
            test::drainEvents();
        }
    }
    bool waitForState(State wanted) {
        return QTest::qWaitFor([&] { return access->state() == wanted; }, test::kEventWaitMs);
    }
    // The file as this key store opens it: its record ids, none when it does not open.
    std::optional<QList<QUuid>> fileIDs() {
        const bool locked =
            store->readData(HistoryCrypto::keychainService(), HistoryCrypto::rootKeyAccount())
                .kind() == KeychainReadResult::Kind::interactionRequired;
        store->setLocked(false);
        HistoryCrypto::resetForTesting();
        auto plain = HistoryCrypto::decrypt(test::readAll(path), HistoryCrypto::historyPurpose());
        store->setLocked(locked);
        HistoryCrypto::resetForTesting();
        if (!plain) return std::nullopt;
        auto items = ScreenshotItem::decodeList(plain.value());
        if (!items) return std::nullopt;
        return idsOf(*items);
    }
    QStringList keptFiles() const {
        return QDir(QFileInfo(path).absolutePath()).entryList({"history.enc.*"}, QDir::Files);
    }

    std::shared_ptr<test::FakeKeyStore> store;
    test::FakeTime time;
    UserDefaults defaults;
    QString dir;
    QString path;
    std::shared_ptr<HistoryPersistenceWorker> worker;
    std::unique_ptr<AppState> state;
    std::unique_ptr<HistoryKeyAccess> access;
};

TEST_F(HistoryKeyAccessTest, ALockedStoreIsAskedOnceOnTheFirstCaptureAndTheHistoryIsWritten) {
    store->setLocked(true);
    store->holdPrompt = true;
    launch();
    // Nothing asks at start-up.
    EXPECT_EQ(store->requests, 0);
    EXPECT_EQ(access->state(), State::unknown);

    const ScreenshotItem first = makeItem(1);
    state->addScreenshot(first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->promptIsUp(); }, test::kEventWaitMs));
    EXPECT_EQ(access->state(), State::asking);
    EXPECT_FALSE(access->message().isEmpty());
    // Written meanwhile: nothing, the key is out of reach.
    settle();
    EXPECT_FALSE(QFile::exists(path));
    // More captures while the prompt is up ask nothing more.
    state->addScreenshot(makeItem(2));
    test::drainEvents();

    store->releasePrompt();  // the user types the password
    ASSERT_TRUE(waitForState(State::kept));
    settle();
    EXPECT_EQ(store->requests, 1);
    EXPECT_EQ(fileIDs(), idsOf(state->recentScreenshots()));
    EXPECT_EQ(state->recentScreenshots().size(), 2);
    EXPECT_TRUE(access->message().isEmpty());

    // Kept from now on, without asking again.
    state->addScreenshot(makeItem(3));
    settle();
    EXPECT_EQ(store->requests, 1);
    EXPECT_EQ(fileIDs(), idsOf(state->recentScreenshots()));
}

TEST_F(HistoryKeyAccessTest, DeclinedLeavesTheSavedHistoryAloneUntilTryAgainOpensTheStore) {
    launch();
    for (const ScreenshotItem& item : makeItems(1, 3)) state->addScreenshot(item);
    settle();
    const QList<QUuid> oldIDs = idsOf(state->recentScreenshots());
    const QByteArray original = test::readAll(path);
    ASSERT_FALSE(original.isEmpty());

    // The next start meets a locked store, and the user dismisses its prompt.
    store->setLocked(true);
    store->answer = Answer::decline;
    launch();
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    EXPECT_EQ(store->requests, 0);
    const ScreenshotItem fresh = makeItem(50);
    state->addScreenshot(fresh);
    ASSERT_TRUE(waitForState(State::notKept));
    EXPECT_EQ(access->reason(), Reason::locked);
    EXPECT_EQ(store->requests, 1);
    EXPECT_TRUE(access->message().contains("not unlocked")) << qPrintable(access->message());
    EXPECT_TRUE(access->message().contains("stays on disk")) << qPrintable(access->message());

    // No second prompt on later captures; the file stays as it was, at quit too.
    const ScreenshotItem later = makeItem(51);
    state->addScreenshot(later);
    settle();
    test::drainEvents();
    EXPECT_EQ(store->requests, 1);
    EXPECT_EQ(access->state(), State::notKept);
    EXPECT_EQ(test::readAll(path), original);
    state->flushHistoryOnTermination();
    EXPECT_EQ(test::readAll(path), original);

    // Try Again: this time the user unlocks it; the saved records come in beside the new ones.
    store->answer = Answer::unlock;
    access->tryAgain();
    ASSERT_TRUE(waitForState(State::kept));
    settle();
    EXPECT_EQ(store->requests, 2);
    const QList<QUuid> expected = QList<QUuid>{later.id, fresh.id} + oldIDs;
    EXPECT_EQ(idsOf(state->recentScreenshots()), expected);
    EXPECT_EQ(fileIDs(), expected);
    EXPECT_TRUE(keptFiles().isEmpty()) << qPrintable(keptFiles().join(' '));
}

TEST_F(HistoryKeyAccessTest, WithoutAKeyStoreNothingIsAskedAndTheReasonSaysSo) {
    store->setReadFailure(keychain_status::notAvailable);
    store->answer = Answer::unavailable;
    launch();
    state->addScreenshot(makeItem(1));
    ASSERT_TRUE(waitForState(State::notKept));
    EXPECT_EQ(access->reason(), Reason::noKeyStore);
    EXPECT_EQ(store->requests, 0);
    EXPECT_TRUE(access->message().contains("Secret Service")) << qPrintable(access->message());
    settle();
    EXPECT_FALSE(QFile::exists(path));

    // Try Again finds the same; once a key store is there, the history is written.
    access->tryAgain();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->requests == 1; }, test::kEventWaitMs));
    ASSERT_TRUE(waitForState(State::notKept));
    EXPECT_EQ(access->reason(), Reason::noKeyStore);
    store->setReadFailure(std::nullopt);
    store->answer = Answer::unlock;
    access->tryAgain();
    ASSERT_TRUE(waitForState(State::kept));
    settle();
    EXPECT_EQ(fileIDs(), idsOf(state->recentScreenshots()));
}

TEST_F(HistoryKeyAccessTest, QuittingWhileThePromptIsUpDismissesIt) {
    store->setLocked(true);
    store->holdPrompt = true;
    launch();
    state->addScreenshot(makeItem(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->promptIsUp(); }, test::kEventWaitMs));
    access.reset();  // returns once the prompt is gone
    EXPECT_FALSE(store->promptIsUp());
}

}  // namespace
