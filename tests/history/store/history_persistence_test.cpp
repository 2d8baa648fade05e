// The persistence worker and the reading of stored history: revisions, the clean-up of the older
// copies, and the rules that keep a history file nobody could read from being overwritten.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <memory>

#include "HistoryTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "history/store/HistoryStorage.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;
using test::encode;
using test::makeItems;

namespace {

// Runs a persistence worker against an encrypted history file in a fresh temporary folder and
// judges it by what lies on disk afterwards. A payload goes through persist() into the worker, and
// fileContent() and fileIDs() decrypt the file again to show what was really written. Events from
// the worker collect in a list under a mutex until takeEvents() empties it. Tests that swap or
// lock the key store also reset HistoryCrypto, so that the key has to come from the store again.
// The last tests skip the worker and call the HistoryStorage functions for decoding, choosing a
// source, dropping duplicates and keeping copies.
const QString kEncryptedKey = QStringLiteral("screenshotHistoryEncrypted");
const QString kLegacyKey = QStringLiteral("screenshotHistory");

class HistoryWorkerTest : public test::HistoryCipherTest {
public:
    // The handler is installed before any write, so no event of a test is missed. Only the path is
    // set here: the folder Tavrine below dir is not made, and a test that puts raw bytes there
    // must create it first.
    void SetUp() override {
        HistoryCipherTest::SetUp();
        dir = test::makeTempFolder();
        path = dir + "/Tavrine/history.enc";
        worker = std::make_unique<HistoryPersistenceWorker>(defaults, kEncryptedKey, kLegacyKey);
        worker->setEventHandler([this](const HistoryPersistenceWorker::Event& e) {
            std::lock_guard lock(eventsMutex);
            events.push_back(e);
        });
    }
    // The worker goes first, while the base fixture's key store is still set up. It must also end
    // before the members do: they are destroyed in reverse order, so events and eventsMutex would
    // otherwise be gone while the worker could still call the handler that uses them.
    void TearDown() override {
        worker.reset();
        HistoryCipherTest::TearDown();
    }

    // Blocks until the write has finished, so the file can be checked on the next line. It reports
    // no result: a failed write shows only in the file, the defaults or the log.
    void persist(const QByteArray& payload, quint64 revision) {
        QCoro::waitFor(worker->persist(payload, path, revision));
    }
    // The decrypted file, or "<unreadable>".
    QByteArray fileContent() const {
        auto plain = HistoryCrypto::decrypt(test::readAll(path), HistoryCrypto::historyPurpose());
        return plain.ok() ? plain.value() : QByteArray("<unreadable>");
    }
    // Gives an empty list both for an unreadable file and for an empty history, so it proves
    // something only when compared with ids that are expected to be there.
    QList<QUuid> fileIDs() const {
        auto items = ScreenshotItem::decodeList(fileContent());
        return items ? test::idsOf(*items) : QList<QUuid>{};
    }
    // Finds the copies put beside the history file by their ending: "bak" matches
    // history.enc.<anything>.bak. The result holds bare names, so callers add the folder before
    // reading one.
    QStringList keptFiles(const QString& kind) const {
        return QDir(QFileInfo(path).absolutePath())
            .entryList({"history.enc.*." + kind}, QDir::Files);
    }
    // A file written under some other root key.
    void writeFileUnderAnotherKey(const QByteArray& plain) {
        // An empty store makes HistoryCrypto work with a new key. Both resets matter: without the
        // first the file could be written under the fixture's key, and without the second the test
        // would go on with the foreign one.
        auto other = std::make_shared<InMemoryKeyStore>();
        KeychainHelper::setKeyStore(other);
        HistoryCrypto::resetForTesting();
        ASSERT_FALSE(HistoryCrypto::writeEncrypted(plain, path, HistoryCrypto::historyPurpose()));
        KeychainHelper::setKeyStore(store);
        HistoryCrypto::resetForTesting();
    }
    // Hands the events over and leaves an empty list, so a second call shows only what happened
    // since the first.
    std::vector<HistoryPersistenceWorker::Event> takeEvents() {
        std::lock_guard lock(eventsMutex);
        return std::exchange(events, {});
    }

    UserDefaults defaults;
    QString dir;
    QString path;
    std::unique_ptr<HistoryPersistenceWorker> worker;
    // Taken by the worker's handler and by takeEvents(), the two places that touch events.
    std::mutex eventsMutex;
    std::vector<HistoryPersistenceWorker::Event> events;
};

}  // namespace

// Each step runs on the state the previous one left. After revision 2 wrote "a", revision 1 is
// older and leaves "a" in place, while a second revision 2 replaces it with "c": the limit is
// "older than", not "not newer than".
TEST_F(HistoryWorkerTest, OlderRevisionsAreDroppedEqualOnesWritten) {
    struct Step {
        quint64 revision;
        QByteArray payload;
        QByteArray fileAfter;
    } steps[] = {
        {2, "[\"a\"]", "[\"a\"]"},
        {1, "[\"b\"]", "[\"a\"]"},  // dropped
        {2, "[\"c\"]", "[\"c\"]"},  // equal: written again
        {3, "[\"d\"]", "[\"d\"]"},
    };
    test::LogCapture log;
    for (const Step& s : steps) {
        persist(s.payload, s.revision);
        EXPECT_EQ(fileContent(), s.fileAfter) << s.revision;
    }
    EXPECT_EQ(worker->latestRevisionRequested(), 3u);
    // Dropping an older revision is normal and must not be logged as a failed write.
    EXPECT_FALSE(log.contains("Failed to persist"));
}

// The termination write carries revision 20, the same as the last queued one, and passes because
// equal revisions are written. Its records start at 100, so its content cannot be mistaken for
// that of a queued write.
TEST_F(HistoryWorkerTest, TerminationWriteLandsAfterEveryQueuedWrite) {
    // Writes queued and not awaited, then the termination write with the current revision.
    for (quint64 r = 1; r <= 20; ++r)
        worker->persist(encode(makeItems(1, static_cast<int>(r))), path, r);
    const QByteArray last = encode(makeItems(100, 3));
    QString error;
    ASSERT_TRUE(worker->persistSynchronously(last, path, 20, &error)) << qPrintable(error);
    EXPECT_EQ(fileContent(), last);
    // An older one never lands over it.
    EXPECT_FALSE(worker->persistSynchronously(encode(makeItems(1, 1)), path, 19, &error));
    // The refusal of revision 19 is told to the caller through the error text, not passed off as a
    // success.
    EXPECT_EQ(error, QStringLiteral("a newer history was already written"));
    EXPECT_EQ(fileContent(), last);
}

// An older copy in the defaults goes away under two conditions: its key was named as merged, and a
// write succeeded after that. The values stored here are never decoded; only their presence
// counts.
TEST_F(HistoryWorkerTest, OlderCopiesAreRemovedOnlyOnceMerged) {
    defaults.set(kEncryptedKey, QByteArray("enc"));
    defaults.set(kLegacyKey, QByteArray("[]"));
    persist("[]", 1);
    // The write worked, but no key has been named as merged yet, so both copies stay.
    EXPECT_TRUE(defaults.contains(kEncryptedKey));
    EXPECT_TRUE(defaults.contains(kLegacyKey));

    worker->setMergedDefaultsKeys({kLegacyKey});
    persist("[]", 2);
    EXPECT_TRUE(defaults.contains(kEncryptedKey));
    EXPECT_FALSE(defaults.contains(kLegacyKey));

    // A failed write removes nothing.
    worker->setMergedDefaultsKeys({kEncryptedKey, kLegacyKey});
    // The earlier writes already needed the key, so it is reset before the store is locked. The
    // next write then has to ask the store and fails.
    HistoryCrypto::resetForTesting();
    store->setLocked(true);
    test::LogCapture log;
    persist("[1]", 3);
    EXPECT_TRUE(defaults.contains(kEncryptedKey));
    EXPECT_TRUE(log.contains(
        "Failed to persist screenshot history: Keyring unexpectedly required user interaction."));
    // Revision 3 counts as requested although its write failed, so the retry below moves on to 4.
    EXPECT_EQ(worker->latestRevisionRequested(), 3u);
    store->setLocked(false);
    // The merged keys named before the failure still hold: the first write that succeeds removes
    // the copy without their being set again.
    persist("[2]", 4);
    EXPECT_FALSE(defaults.contains(kEncryptedKey));
}

// A locked key says nothing about the file's health, so neither the awaited nor the synchronous
// write may replace it or move it aside.
TEST_F(HistoryWorkerTest, UnreadFileStaysByteIdenticalWhileTheKeyIsLocked) {
    ASSERT_FALSE(HistoryCrypto::writeEncrypted(encode(makeItems(1, 3)), path,
                                               HistoryCrypto::historyPurpose()));
    const QByteArray before = test::readAll(path);
    HistoryCrypto::resetForTesting();
    store->setLocked(true);
    persist(encode(makeItems(10, 1)), 1);
    QString error;
    // Uses revision 1 again, which is not older than the last request, so the refusal comes from
    // the locked key and not from the revision check.
    EXPECT_FALSE(worker->persistSynchronously(encode(makeItems(10, 1)), path, 1, &error));
    EXPECT_EQ(test::readAll(path), before);
    EXPECT_TRUE(keptFiles("unreadable").isEmpty());
}

// The worker was never told that the file is verified, so its first write reads what is there.
// Records the payload lacks are added behind it: record 10 is saved over 1, 2, 3 and the file then
// holds 10, 1, 2, 3.
TEST_F(HistoryWorkerTest, RecordsOfAnUnreadFileAreCarriedUntilTakenOver) {
    const QList<ScreenshotItem> old = makeItems(1, 3);
    ASSERT_FALSE(HistoryCrypto::writeEncrypted(encode(old), path, HistoryCrypto::historyPurpose()));
    const QList<ScreenshotItem> fresh = makeItems(10, 1);
    persist(encode(fresh), 1);
    EXPECT_EQ(fileIDs(), test::idsOf(fresh + old));
    auto found = takeEvents();
    // An assertion that stops the test, because the next lines read element 0.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, HistoryPersistenceWorker::Event::Kind::recordsFound);
    EXPECT_EQ(test::idsOf(found[0].records), test::idsOf(old));

    // Not yet taken over: a snapshot without them still keeps them.
    persist(encode(fresh), 2);
    EXPECT_EQ(fileIDs(), test::idsOf(fresh + old));
    // Taken over: the owner's snapshots decide alone (here it dropped record 2).
    QSet<QUuid> ids;
    for (const auto& item : old) ids.insert(item.id);
    // From here on the worker no longer adds these ids by itself. Before this call, leaving a
    // record out of a snapshot does not delete it; after it, it does.
    worker->acknowledgeFoundRecords(ids);
    const QList<ScreenshotItem> owner = {fresh[0], old[0], old[2]};
    persist(encode(owner), 3);
    EXPECT_EQ(fileIDs(), test::idsOf(owner));
    // The first takeEvents() emptied the list, so this shows that writes 2 and 3 did not report
    // the same records again.
    EXPECT_TRUE(takeEvents().empty());
}

// Four ways for a file to yield no history: a foreign key, damaged bytes, readable content of the
// wrong shape, and too few bytes. Each must lead to the same result, a byte-identical copy, one
// event naming it, and a new file with only the fresh records.
TEST_F(HistoryWorkerTest, UnreadableFileIsKeptAsideBeforeTheFirstWrite) {
    struct Case {
        const char* name;
        std::function<void(HistoryWorkerTest&)> makeFile;
    } cases[] = {
        {"another key",
         [](HistoryWorkerTest& t) { t.writeFileUnderAnotherKey(encode(makeItems(1, 2))); }},
        {"flipped byte",
         [](HistoryWorkerTest& t) {
             ASSERT_FALSE(HistoryCrypto::writeEncrypted(encode(makeItems(1, 2)), t.path,
                                                        HistoryCrypto::historyPurpose()));
             QByteArray bytes = test::readAll(t.path);
             // Changing a single bit is enough to make decryption fail, since the content is
             // authenticated.
             bytes[20] = static_cast<char>(bytes[20] ^ 1);
             ASSERT_TRUE(test::writeAll(t.path, bytes));
         }},
        {"not a list",
         [](HistoryWorkerTest& t) {
             // This one decrypts correctly but holds an object where a list is expected, so the
             // failure comes from decoding and not from the key.
             ASSERT_FALSE(HistoryCrypto::writeEncrypted(R"({"id":1})", t.path,
                                                        HistoryCrypto::historyPurpose()));
         }},
        {"too short", [](HistoryWorkerTest& t) { ASSERT_TRUE(test::writeAll(t.path, "short")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run by hand to give each case its own folder and a new worker. A worker that has already
        // written treats the file as its own and would not examine the next bad one.
        TearDown();
        SetUp();
        // The "too short" case writes its bytes directly and needs the folder to exist.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        c.makeFile(*this);
        // Read before the write, which replaces the file at this path.
        const QByteArray original = test::readAll(path);
        const QList<ScreenshotItem> fresh = makeItems(10, 2);
        persist(encode(fresh), 1);
        EXPECT_EQ(fileIDs(), test::idsOf(fresh));
        const QStringList kept = keptFiles("unreadable");
        ASSERT_EQ(kept.size(), 1);
        const QString keptPath = QFileInfo(path).absolutePath() + "/" + kept[0];
        EXPECT_EQ(test::readAll(keptPath), original);
        auto events = takeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, HistoryPersistenceWorker::Event::Kind::fileKeptAside);
        EXPECT_EQ(events[0].keptPath, keptPath);
        // The new file is ours: later writes replace it without keeping anything more.
        persist(encode(makeItems(20, 1)), 2);
        EXPECT_EQ(keptFiles("unreadable").size(), 1);
    }
}

// Between readable and unreadable: the intact records are carried over, and because the damaged
// one would be lost, the whole original is kept as a backup. With index 1 of records 1 to 4
// damaged, the new file holds 10, 1, 3, 4.
TEST_F(HistoryWorkerTest, PartlyReadableUnreadFileGetsABackup) {
    const QList<ScreenshotItem> old = makeItems(1, 4);
    ASSERT_FALSE(HistoryCrypto::writeEncrypted(test::encodeWithDamagedRecord(old, 1), path,
                                               HistoryCrypto::historyPurpose()));
    const QByteArray original = test::readAll(path);
    persist(encode(makeItems(10, 1)), 1);
    EXPECT_EQ(fileIDs(), (QList<QUuid>{makeItems(10, 1)[0].id, old[0].id, old[2].id, old[3].id}));
    const QStringList backups = keptFiles("bak");
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(test::readAll(QFileInfo(path).absolutePath() + "/" + backups[0]), original);
}

// The counterpart of the "another key" case above: the file is just as unreadable, but it was
// marked as verified before the first write, so it is replaced with no copy kept.
TEST_F(HistoryWorkerTest, ConfirmedFileIsReplacedDirectly) {
    writeFileUnderAnotherKey("[]");
    worker->setFileVerified(path);
    persist("[]", 1);
    EXPECT_EQ(fileContent(), QByteArray("[]"));
    EXPECT_TRUE(keptFiles("unreadable").isEmpty());
}

// --- Reading storage -------------------------------------------------------------------------

TEST_F(HistoryWorkerTest, LenientDecodingRecoversRecordByRecord) {
    const QList<ScreenshotItem> ten = makeItems(1, 10);
    test::LogCapture log;
    auto whole = HistoryStorage::decodeHistory(encode(ten), "file");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->recovered);
    EXPECT_EQ(test::idsOf(whole->items), test::idsOf(ten));

    // Index 4 of ten is damaged, so nine records come back and the id of ten[4] is the missing
    // one.
    auto partial = HistoryStorage::decodeHistory(test::encodeWithDamagedRecord(ten, 4), "file");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->recovered);
    EXPECT_EQ(partial->items.size(), 9);
    EXPECT_FALSE(test::idsOf(partial->items).contains(ten[4].id));
    EXPECT_TRUE(log.contains("Recovered 9 of 10 history items"));
    const QStringList lines = log.messages("AppState");
    // Only the start and end of the message are compared; the decoder's own error text stands
    // between them. The word "file" in it is the label passed to decodeHistory().
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith("Failed to decode file screenshot history: ") &&
               l.endsWith(". Attempting partial recovery.");
    }));

    // Recovery needs an array made of objects alone. An object at the top, an array with a bare
    // number in it and text that is not JSON give no result at all, unlike the empty but valid one
    // below.
    for (const QByteArray& bad :
         {QByteArray(R"({"a":1})"), QByteArray(R"([{"id":1}, 2])"), QByteArray("not json")})
        EXPECT_FALSE(HistoryStorage::decodeHistory(bad, "file")) << bad.constData();
    auto none = HistoryStorage::decodeHistory(R"([{"x":1}])", "file");
    ASSERT_TRUE(none);  // an array of objects none of which decodes: zero records, recovered
    EXPECT_TRUE(none->items.isEmpty());
    EXPECT_TRUE(none->recovered);
}

// The order is the file, then the encrypted copy in the defaults, then the plain legacy one. A
// broken encrypted copy falls through to the legacy one, but a broken file ends the search, so
// that old data does not pass for the current history.
TEST_F(HistoryWorkerTest, StoragePlacesAreReadNewestFirst) {
    const QByteArray legacy = encode(makeItems(1, 2));
    auto encryptedCopy =
        HistoryCrypto::encrypt(encode(makeItems(5, 1)), HistoryCrypto::historyPurpose());
    ASSERT_TRUE(encryptedCopy.ok());
    using Source = HistoryLoadResult::Source;

    EXPECT_FALSE(HistoryStorage::loadHistoryFromStorage(path, std::nullopt, std::nullopt));
    auto r = HistoryStorage::loadHistoryFromStorage(path, std::nullopt, legacy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, Source::defaultsLegacy);
    r = HistoryStorage::loadHistoryFromStorage(path, encryptedCopy.value(), legacy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, Source::defaultsEncrypted);
    // The two copies hold different records, so the ids prove that the content came from the
    // encrypted one as well as the label.
    EXPECT_EQ(test::idsOf(r->items), test::idsOf(makeItems(5, 1)));

    test::LogCapture log;
    r = HistoryStorage::loadHistoryFromStorage(path, QByteArray(40, 'x'), legacy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, Source::defaultsLegacy);
    EXPECT_TRUE(log.contains("Failed to decrypt defaults-backed screenshot history: "));

    ASSERT_FALSE(HistoryCrypto::writeEncrypted(encode(makeItems(7, 3)), path,
                                               HistoryCrypto::historyPurpose()));
    r = HistoryStorage::loadHistoryFromStorage(path, encryptedCopy.value(), legacy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, Source::file);
    EXPECT_EQ(r->items.size(), 3);

    // A file that cannot be decrypted gives nothing, and the older copies are not consulted.
    writeFileUnderAnotherKey("[]");
    // Filled in on failure, so that a caller can tell "there is a history but it cannot be read"
    // from "there is no history", which both return nothing.
    HistoryStorageProblem problem;
    EXPECT_FALSE(
        HistoryStorage::loadHistoryFromStorage(path, encryptedCopy.value(), legacy, &problem));
    EXPECT_TRUE(problem.fileUnreadable);
    ASSERT_TRUE(problem.cryptoError);
    EXPECT_EQ(problem.cryptoError->code(), HistoryCryptoError::Code::authenticationFailure);
    EXPECT_TRUE(log.contains("Failed to decrypt file-backed screenshot history: "));
}

TEST(HistoryStorageHelpers, DuplicatesAndKeptCopies) {
    QList<ScreenshotItem> items = makeItems(1, 3);
    // The list becomes 1, 3 ("Copy"), 2, 3. Dropping the last entry leaves 1, 3, 2, which are
    // items 0, 1 and 2.
    items.insert(1, test::makeItem(3, "Copy"));
    int dropped = 0;
    const QList<ScreenshotItem> unique = HistoryStorage::removeDuplicateIDs(items, &dropped);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(test::idsOf(unique), (QList<QUuid>{items[0].id, items[1].id, items[2].id}));
    EXPECT_EQ(unique[1].title, QStringLiteral("Copy"));  // the first one of each id stays, in place

    const QString dir = test::makeTempFolder();
    const QString file = dir + "/history.enc";
    ASSERT_TRUE(test::writeAll(file, "old"));
    auto a = HistoryStorage::keepCopy(file, "bak");
    auto b = HistoryStorage::keepCopy(file, "bak");
    ASSERT_TRUE(a && b);
    // Two copies of the same file made one after the other must get different names, or the second
    // would take the place of the first.
    EXPECT_NE(*a, *b);
    ::unlink(QFile::encodeName(file).constData());
    // The original is removed and written anew; both copies must still hold the old content.
    ASSERT_TRUE(test::writeAll(file, "new"));
    EXPECT_EQ(test::readAll(*a), QByteArray("old"));
    EXPECT_EQ(test::readAll(*b), QByteArray("old"));
    // With no file to copy there is no path to return.
    EXPECT_FALSE(HistoryStorage::keepCopy(dir + "/missing", "bak"));
}
