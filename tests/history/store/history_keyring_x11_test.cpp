// The history against a real Secret Service: gnome-keyring-daemon on a private session bus. The
// root key is stored there (and found by secret-tool), and an independent decryptor (Python's
// `cryptography` package) opens history.enc and parses its records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <memory>

#include "FakeTime.h"
#include "HistoryTestSupport.h"
#include "PrivateKeyring.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "fakes/FakeEmbeddingStoring.h"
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
        state.reset();
        worker.reset();
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
        keyring->reset();
    }

    // A new process's history: fresh worker and state, no cached key.
    void launch() {
        state.reset();
        worker = std::make_shared<HistoryPersistenceWorker>(defaults, AppState::historyDefaultsKey,
                                                            AppState::legacyHistoryDefaultsKey);
        state = std::make_unique<AppState>(
            defaults, path, worker, std::make_shared<test::FakeEmbeddingStoring>(), time, time);
        HistoryCrypto::resetForTesting();
        QCoro::waitFor(HistoryLoader::loadHistory(*state));
        settle();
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
