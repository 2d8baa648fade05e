// The history against a real Secret Service: gnome-keyring-daemon on a private session bus. The
// root key is stored there (and found by secret-tool), and an independent decryptor (Python's
// `cryptography` package) opens history.enc and parses its records. A locked or missing keyring
// is opened through the Secret Service's own prompter (gcr) on the test's display, answered with
// the keyboard as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <memory>

#include "FakeTime.h"
#include "HistoryTestSupport.h"
#include "PrivateKeyring.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "history/store/HistoryKeyAccess.h"
#include "history/store/HistoryLoader.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/SecretServiceKeyStore.h"

using namespace tavrine;
using test::encode;
using test::idsOf;
using test::makeItems;

namespace {

const QString kService = QStringLiteral("com.tavrine.app.security");
const QString kAccount = QStringLiteral("ehrwpxo-erif-obm-w0");

// Reads the 32-byte root key on standard input and prints the record count, then one id a line.
constexpr const char* kDecryptor = R"PY(
import json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

root = sys.stdin.buffer.read()
if len(root) != 32:
    sys.exit("root key is not 32 bytes")
data = open(sys.argv[1], "rb").read()
if data[0] != 1:
    sys.exit("not format 1")
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"history-encryption").derive(root)
plain = AESGCM(key).decrypt(data[1:13], data[13:], None)
records = json.loads(plain)
assert isinstance(records, list)
print(len(records))
for record in records:
    for field in ("id", "timestamp", "filePath", "fileName", "captureMode"):
        assert field in record, field
    print(record["id"])
)PY";

// Stops the keyring's daemon and bus before the process ends.
class KeyringEnvironment : public ::testing::Environment {
public:
    void TearDown() override { test::PrivateKeyring::shutdownInstance(); }
};
[[maybe_unused]] ::testing::Environment* const kKeyringEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

class HistoryKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyring = &test::PrivateKeyring::instance();
        keyring->reset();
        ASSERT_TRUE(keyring->isReady()) << qPrintable(keyring->error());
        ASSERT_TRUE(keyring->startDaemon(true)) << qPrintable(keyring->error());
        KeychainHelper::setKeyStore(std::make_shared<SecretServiceKeyStore>());
        HistoryCrypto::resetForTesting();
        dir = test::makeTempFolder();
        path = dir + "/Tavrine/history.enc";
        decryptor = dir + "/decrypt.py";
        ASSERT_TRUE(test::writeAll(decryptor, kDecryptor));
    }
    void TearDown() override {
        access.reset();
        state.reset();
        worker.reset();
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
        keyring->reset();
    }

    // A new process's history: fresh worker and state, no cached key; with the key access of the
    // application when asked for.
    void launch(bool withKeyAccess = false) {
        access.reset();
        state.reset();
        worker = std::make_shared<HistoryPersistenceWorker>(defaults, AppState::historyDefaultsKey,
                                                            AppState::legacyHistoryDefaultsKey);
        state = std::make_unique<AppState>(
            defaults, path, worker, std::make_shared<test::FakeEmbeddingStoring>(), time, time);
        HistoryCrypto::resetForTesting();
        if (withKeyAccess)
            access = std::make_unique<HistoryKeyAccess>(*state, &KeychainHelper::keyStore);
        QCoro::waitFor(HistoryLoader::loadHistory(*state));
        settle();
    }
    bool waitForState(HistoryKeyAccess::State wanted) {
        return QTest::qWaitFor([&] { return access->state() == wanted; }, test::kEventWaitMs);
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            worker->waitForIdle();
            test::drainEvents();
        }
    }
    void save() {
        state->saveHistory();
        settle();
    }

    QByteArray storedRootKey() const {
        QByteArray key;
        EXPECT_EQ(keyring->run("/usr/bin/secret-tool",
                               {"lookup", "service", kService, "account", kAccount}, &key),
                  0);
        return key;
    }
    // What the independent decryptor reads from a file: the ids, or nothing when it fails.
    std::optional<QList<QUuid>> decryptWithPython(const QString& file) const {
        QByteArray out;
        if (keyring->run("/usr/bin/python3", {decryptor, file}, &out, storedRootKey()) != 0)
            return std::nullopt;
        QList<QByteArray> lines = out.trimmed().split('\n');
        const int count = lines.takeFirst().toInt();
        QList<QUuid> ids;
        for (const QByteArray& line : lines)
            if (!line.isEmpty()) ids.append(QUuid::fromString(QString::fromLatin1(line)));
        if (ids.size() != count) return std::nullopt;
        return ids;
    }
    QStringList keptFiles(const QString& kind) const {
        return QDir(QFileInfo(path).absolutePath())
            .entryList({"history.enc.*." + kind}, QDir::Files);
    }

    test::PrivateKeyring* keyring = nullptr;
    test::FakeTime time;
    UserDefaults defaults;
    QString dir;
    QString path;
    QString decryptor;
    std::shared_ptr<HistoryPersistenceWorker> worker;
    std::unique_ptr<AppState> state;
    std::unique_ptr<HistoryKeyAccess> access;
};

// The Secret Service's own prompter (gcr-prompter) on the test's display, on the keyring's bus,
// started and stopped by its process id. It stays up (GCR_PERSIST) until stopped.
class Prompter {
public:
    explicit Prompter(test::PrivateKeyring& keyring) : m_keyring(keyring) {}
    ~Prompter() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    bool start() {
        QProcessEnvironment env = m_keyring.environment();
        env.insert("GCR_PERSIST", "1");
        env.insert("NO_AT_BRIDGE", "1");
        env.insert("GDK_BACKEND", "x11");
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/libexec/gcr-prompter", {});
        if (!m_process.waitForStarted(test::kEventWaitMs)) return false;
        QDBusConnection bus =
            QDBusConnection::connectToBus(m_keyring.busAddress(), QStringLiteral("prompter-probe"));
        const bool owned = QTest::qWaitFor(
            [&] {
                return bus.isConnected() && bus.interface()->isServiceRegistered(
                                                QStringLiteral("org.gnome.keyring.SystemPrompter"));
            },
            test::kEventWaitMs);
        QDBusConnection::disconnectFromBus(QStringLiteral("prompter-probe"));
        return owned;
    }

    // Waits for the prompt's window, gives it the keyboard, and presses the keys as a user does
    // (xdotool's words: "type <text>", "key <name>"). Blocks this thread: the prompt must have
    // been asked for already.
    bool answer(const QList<QStringList>& keys) {
        QByteArray window;
        if (m_keyring.run("/usr/bin/xdotool",
                          {"search", "--sync", "--onlyvisible", "--class", "gcr-prompter"},
                          &window) != 0)
            return false;
        const QString id = QString::fromLatin1(window.trimmed().split('\n').last());
        if (m_keyring.run("/usr/bin/xdotool", {"windowfocus", "--sync", id}) != 0) return false;
        for (const QStringList& step : keys) {
            QStringList args = step;
            if (args.first() == "type") args.insert(1, "--delay=40");
            if (m_keyring.run("/usr/bin/xdotool", args) != 0) return false;
        }
        return true;
    }

private:
    test::PrivateKeyring& m_keyring;
    QProcess m_process;
};

}  // namespace

TEST_F(HistoryKeyringTest, SecretServiceStoreKeepsTheContract) {
    SecretServiceKeyStore store;
    EXPECT_EQ(store.readData("svc", "acct").kind(), KeychainReadResult::Kind::notFound);
    ASSERT_FALSE(store.save(SecureBuffer(QByteArrayView("first")), "svc", "acct"));
    ASSERT_FALSE(store.save(SecureBuffer(QByteArrayView("second\0bytes", 12)), "svc", "acct"));
    auto r = store.readData("svc", "acct");
    ASSERT_EQ(r.kind(), KeychainReadResult::Kind::found);
    EXPECT_EQ(r.data().toByteArray(), QByteArray("second\0bytes", 12));
    QByteArray listing;
    ASSERT_EQ(keyring->run("/usr/bin/secret-tool",
                           {"search", "--all", "service", "svc", "account", "acct"}, &listing),
              0);
    EXPECT_EQ(listing.count("\nlabel = "), 1) << listing.constData();
    store.remove("svc", "acct");
    store.remove("svc", "acct");
    EXPECT_EQ(store.readData("svc", "acct").kind(), KeychainReadResult::Kind::notFound);
}

TEST_F(HistoryKeyringTest, RootKeyLivesInTheKeyringAndAnotherToolReadsTheFile) {
    launch();
    const QList<ScreenshotItem> items = makeItems(1, 3);
    for (const ScreenshotItem& item : items) state->addScreenshot(item);
    save();
    EXPECT_EQ(storedRootKey().size(), 32);
    auto ids = decryptWithPython(path);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, idsOf(state->recentScreenshots()));
    EXPECT_EQ(test::modeOf(path), 0600u);

    // The next launch reads the key back instead of making another.
    const QByteArray key = storedRootKey();
    launch();
    EXPECT_EQ(idsOf(state->recentScreenshots()), *ids);
    EXPECT_EQ(storedRootKey(), key);
}

TEST_F(HistoryKeyringTest, LockedKeyringLeavesTheFileByteIdenticalThenMerges) {
    launch();
    const QList<ScreenshotItem> old = makeItems(1, 3);
    for (const ScreenshotItem& item : old) state->addScreenshot(item);
    save();
    const QList<QUuid> oldIDs = idsOf(state->recentScreenshots());  // newest first
    const QByteArray original = test::readAll(path);

    ASSERT_TRUE(keyring->startDaemon(false)) << qPrintable(keyring->error());  // locked
    EXPECT_EQ(SecretServiceKeyStore().readData(kService, kAccount).kind(),
              KeychainReadResult::Kind::interactionRequired);
    launch();
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    EXPECT_EQ(state->statusMessage(), HistoryLoader::unreadableStatusText());
    const ScreenshotItem fresh = test::makeItem(50);
    state->addScreenshot(fresh);
    save();
    EXPECT_EQ(test::readAll(path), original);
    state->flushHistoryOnTermination();
    EXPECT_EQ(test::readAll(path), original);

    // Unlocked again: the next save brings the old records in instead of replacing them.
    ASSERT_TRUE(keyring->startDaemon(true)) << qPrintable(keyring->error());
    save();
    const QList<QUuid> expected = QList<QUuid>{fresh.id} + oldIDs;
    EXPECT_EQ(idsOf(state->recentScreenshots()), expected);
    EXPECT_EQ(decryptWithPython(path), expected);
    EXPECT_TRUE(keptFiles("unreadable").isEmpty());
}

TEST_F(HistoryKeyringTest, FlippedByteIsDetectedAndTheFileKept) {
    launch();
    for (const ScreenshotItem& item : makeItems(1, 4)) state->addScreenshot(item);
    save();
    QByteArray damaged = test::readAll(path);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x08);
    ASSERT_TRUE(test::writeAll(path, damaged));
    EXPECT_FALSE(decryptWithPython(path));  // the independent tool sees the damage too

    launch();
    EXPECT_TRUE(state->recentScreenshots().isEmpty());
    EXPECT_EQ(test::readAll(path), damaged);
    state->addScreenshot(test::makeItem(9));
    save();
    const QStringList kept = keptFiles("unreadable");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(test::readAll(QFileInfo(path).absolutePath() + "/" + kept[0]), damaged);
    EXPECT_EQ(decryptWithPython(path), QList<QUuid>{test::makeItem(9).id});
}

TEST_F(HistoryKeyringTest, KillDuringSavesLeavesTheOldOrTheNewList) {
    // The writer is the headless test executable beside this one, in its save-loop mode.
    const QString child = QCoreApplication::applicationDirPath() + "/history_store_tests";
    ASSERT_TRUE(QFile::exists(child)) << qPrintable(child);
    const QString progress = dir + "/progress";
    QDir().mkpath(dir + "/child-tmp");
    QStringList env = {"TAVRINE_HISTORY_SAVE_LOOP=" + path,
                       "TAVRINE_HISTORY_SAVE_PROGRESS=" + progress,
                       "DBUS_SESSION_BUS_ADDRESS=" + keyring->busAddress(),
                       "TMPDIR=" + dir + "/child-tmp", "QT_QPA_PLATFORM=offscreen"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(progress);
        const pid_t pid = test::startChild(child, {"--gtest_filter=HistorySaveLoopChild.*"}, env);
        ASSERT_GT(pid, 0);
        // Let it get well into the stream, then kill it at a moment that varies by round. A
        // loaded machine may take long to start it (the sanitizers, the keyring's first answer).
        QElapsedTimer t;
        t.start();
        int done = 0;
        while (t.elapsed() < test::kEventWaitMs && done < 30 + round * 40) {
            done = test::readAll(progress).count('\n');
            QThread::msleep(2);
        }
        QThread::usleep(static_cast<unsigned>(700 * round + 300));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";

        const QList<QByteArray> lines = test::readAll(progress).trimmed().split('\n');
        const int last = lines.last().toInt();
        ASSERT_GE(last, 30);
        auto ids = decryptWithPython(path);
        ASSERT_TRUE(ids) << "the file does not decrypt after the kill";
        // Revision n holds records n..n+4: the file is the last completed save or the one after.
        ASSERT_EQ(ids->size(), 5);
        const int revision =
            static_cast<int>(ids->first().toString(QUuid::WithoutBraces).right(12).toInt());
        EXPECT_TRUE(revision == last || revision == last + 1) << revision << " after " << last;
        EXPECT_EQ(*ids, idsOf(makeItems(revision, 5)));
    }
}

TEST_F(HistoryKeyringTest, ALockedKeyringIsOpenedThroughItsOwnPromptAndTheHistoryWritten) {
    launch();
    for (const ScreenshotItem& item : makeItems(1, 3)) state->addScreenshot(item);
    save();
    const QList<QUuid> oldIDs = idsOf(state->recentScreenshots());
    const QByteArray original = test::readAll(path);

    ASSERT_TRUE(keyring->startDaemon(false)) << qPrintable(keyring->error());  // locked
    Prompter prompter(*keyring);
    ASSERT_TRUE(prompter.start()) << "gcr-prompter did not take its name";
    launch(true);
    EXPECT_EQ(access->state(), HistoryKeyAccess::State::unknown);  // nothing asked at start

    // The first capture asks; the user dismisses the prompt.
    const ScreenshotItem fresh = test::makeItem(50);
    state->addScreenshot(fresh);
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::asking));
    ASSERT_TRUE(prompter.answer({{"key", "Escape"}}));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::notKept));
    EXPECT_EQ(access->reason(), HistoryKeyAccess::Reason::locked);
    const ScreenshotItem later = test::makeItem(51);
    state->addScreenshot(later);
    save();
    EXPECT_EQ(access->state(), HistoryKeyAccess::State::notKept);
    EXPECT_EQ(test::readAll(path), original);

    // Try Again: the user types the keyring's password. What is in memory is written, beside the
    // records of the file that could not be read before.
    access->tryAgain();
    ASSERT_EQ(access->state(), HistoryKeyAccess::State::asking);
    ASSERT_TRUE(prompter.answer({{"type", test::PrivateKeyring::password}, {"key", "Return"}}));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::kept));
    settle();
    const QList<QUuid> expected = QList<QUuid>{later.id, fresh.id} + oldIDs;
    EXPECT_EQ(idsOf(state->recentScreenshots()), expected);
    EXPECT_EQ(decryptWithPython(path), expected);
    EXPECT_TRUE(keptFiles("unreadable").isEmpty());
}

TEST_F(HistoryKeyringTest, AMissingKeyringIsCreatedThroughItsOwnPrompt) {
    keyring->reset();
    ASSERT_TRUE(keyring->startDaemon(false)) << qPrintable(keyring->error());  // no login keyring
    Prompter prompter(*keyring);
    ASSERT_TRUE(prompter.start()) << "gcr-prompter did not take its name";
    launch(true);
    state->addScreenshot(test::makeItem(1));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::asking));
    const QString password = test::PrivateKeyring::password;
    ASSERT_TRUE(prompter.answer(
        {{"type", password}, {"key", "Tab"}, {"type", password}, {"key", "Return"}}));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::kept));
    settle();
    EXPECT_EQ(storedRootKey().size(), 32);
    EXPECT_EQ(decryptWithPython(path), idsOf(state->recentScreenshots()));
}

// Without anything to show the prompt, and without a Secret Service at all, nothing is written
// and History can say why.
TEST_F(HistoryKeyringTest, WithoutAPrompterOrASecretServiceTheHistoryIsNotKeptAndSaysWhy) {
    launch();
    for (const ScreenshotItem& item : makeItems(1, 2)) state->addScreenshot(item);
    save();
    const QByteArray original = test::readAll(path);

    ASSERT_TRUE(keyring->startDaemon(false)) << qPrintable(keyring->error());  // locked
    launch(true);
    state->addScreenshot(test::makeItem(20));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::notKept));
    EXPECT_EQ(access->reason(), HistoryKeyAccess::Reason::locked);
    EXPECT_TRUE(access->hasAsked());
    save();
    EXPECT_EQ(test::readAll(path), original);

    access.reset();
    keyring->stopDaemon();
    launch(true);
    state->addScreenshot(test::makeItem(21));
    ASSERT_TRUE(waitForState(HistoryKeyAccess::State::notKept));
    EXPECT_EQ(access->reason(), HistoryKeyAccess::Reason::noKeyStore);
    EXPECT_TRUE(access->message().contains("Secret Service"));
    state->flushHistoryOnTermination();
    EXPECT_EQ(test::readAll(path), original);
}
