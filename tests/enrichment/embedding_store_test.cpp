// The embedding store: search, the sealed file and its reader, and what happens to a file the
// store cannot read or has not read yet. An independent decryptor (Python's `cryptography`)
// opens embeddings.enc with the root key.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <cmath>
#include <limits>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "enrichment/EmbeddingStore.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryTestSupport.h"

using namespace tavrine;

namespace {

// The digits are decimal: idOf(10) ends in 000000000010, not in a hexadecimal a. The test that
// reads the JSON relies on that text.
QUuid idOf(int n) {
    return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// An empty hash is replaced by one made from the number, so entry(3, v) carries "hash3". An entry
// whose hash really is empty cannot be built with this helper.
EmbeddingEntry entry(int n, EmbeddingVector v, QString hash = {}) {
    return {idOf(n), std::move(v), hash.isEmpty() ? QStringLiteral("hash%1").arg(n) : hash};
}

QList<QUuid> idsOf(const std::vector<EmbeddingEntry>& entries) {
    QList<QUuid> ids;
    for (const EmbeddingEntry& e : entries) ids.append(e.screenshotID);
    return ids;
}

QList<QUuid> idsOf(const QList<EmbeddingSearchHit>& hits) {
    QList<QUuid> ids;
    for (const EmbeddingSearchHit& h : hits) ids.append(h.screenshotID);
    return ids;
}

// Reads the 32-byte root key on standard input, opens the file and prints its JSON.
constexpr const char* kDecryptor = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

root = sys.stdin.buffer.read()
data = open(sys.argv[1], "rb").read()
if len(root) != 32 or data[0] != 1:
    sys.exit("bad key or format")
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"embedding-storage").derive(root)
sys.stdout.buffer.write(AESGCM(key).decrypt(data[1:13], data[13:], None))
)PY";

// Runs each test against a fresh path with a known root key. The inherited member `store` is the
// key store that tests lock or make fail. A local EmbeddingStore named `store` hides it, so tests
// needing both call theirs `embeddings`.
class EmbeddingStoreTest : public test::HistoryCipherTest {
protected:
    // The base is set up first, because the root key is put into what it prepares. The Tavrine
    // subfolder is not made here: the first write has to create it, and its mode is checked later.
    void SetUp() override {
        test::HistoryCipherTest::SetUp();
        putRootKey(test::sequenceKey());
        dir = test::makeTempFolder();
        path = dir + "/Tavrine/embeddings.enc";
    }

    // Each call gives a store with empty memory on the same path, which is how the tests play the
    // next run of the program.
    std::unique_ptr<EmbeddingStore> makeStore(int modelVersion = 1) {
        return std::make_unique<EmbeddingStore>(path, modelVersion);
    }
    // A store written by an earlier run: loaded, these entries added, persisted.
    void writeEarlierRun(const std::vector<EmbeddingEntry>& entries) {
        auto store = makeStore();
        QCoro::waitFor(store->load());
        for (const EmbeddingEntry& e : entries)
            ASSERT_TRUE(QCoro::waitFor(store->upsert(e.screenshotID, e.vector, e.textHash)));
        QCoro::waitFor(store->persist());
        ASSERT_TRUE(QFile::exists(path));
    }
    // Seals arbitrary JSON as the store's file, which lets a test choose version numbers itself.
    // writeEncrypted returns an error on failure, so a false result means the file was written.
    void writeSealed(const QByteArray& json) {
        ASSERT_FALSE(HistoryCrypto::writeEncrypted(json, path, HistoryCrypto::embeddingPurpose()));
    }
    // Decrypts the file directly instead of asking a store, so a test can tell what is on disk
    // from what is in memory.
    std::vector<EmbeddingEntry> fileEntries() {
        HistoryCryptoResult<QByteArray> plain =
            HistoryCrypto::decrypt(test::readAll(path), HistoryCrypto::embeddingPurpose());
        EXPECT_TRUE(plain.ok());
        // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
        // by EXPECT and an empty list goes back.
        if (!plain.ok()) return {};
        auto payload = EmbeddingStorePayload::decode(plain.value(), nullptr);
        EXPECT_TRUE(payload);
        return payload ? payload->entries : std::vector<EmbeddingEntry>{};
    }
    static std::vector<EmbeddingEntry> entriesOf(EmbeddingStore& store) {
        return QCoro::waitFor(store.entries());
    }

    QString dir;
    QString path;
};

}  // namespace

// --- Search ----------------------------------------------------------------------------------

TEST(EmbeddingSearch, RanksByCosineWithinLimitAndMinimum) {
    // The next double above 0.6. {3, 4} against {1, 0} scores 3/5 = 0.6, so the pair of cases
    // around it shows that the minimum is inclusive and is compared without tolerance.
    const double justAbove06 = std::nextafter(0.6, 1.0);
    struct Case {
        const char* name;
        std::vector<EmbeddingEntry> entries;
        EmbeddingVector query;
        int limit;
        double minimum;
        QList<EmbeddingSearchHit> expected;
    };
    // Scores are cosines, so length does not matter: {2, 0} and {1, 0} both score 1 against {1,
    // 0}. In the case with five entries the scores are 0, 0.6, 1, 0.8 and about 0.71, and limit 2
    // keeps entries 3 and 4. Vectors of another length, empty ones and zero ones count as 0
    // instead of being left out, so the minimum decides whether they appear.
    const std::vector<Case> cases = {
        {"limit 0 returns nothing", {entry(1, {1, 0})}, {1, 0}, 0, -1, {}},
        {"negative limit returns nothing", {entry(1, {1, 0})}, {1, 0}, -3, -1, {}},
        {"a score equal to the minimum stays",
         {entry(1, {3, 4})},
         {1, 0},
         10,
         0.6,
         {{idOf(1), 0.6}}},
        {"a score just below the minimum goes", {entry(1, {3, 4})}, {1, 0}, 10, justAbove06, {}},
        {"another length scores 0",
         {entry(1, {1, 0, 0}), entry(2, {1, 0})},
         {1, 0},
         10,
         0.3,
         {{idOf(2), 1.0}}},
        {"another length is found at minimum 0",
         {entry(1, {1, 0, 0})},
         {1, 0},
         10,
         0.0,
         {{idOf(1), 0.0}}},
        {"an empty query scores 0 against everything, in store order",
         {entry(1, {1, 0}), entry(2, {0, 1}), entry(3, {})},
         {},
         10,
         0.0,
         {{idOf(1), 0}, {idOf(2), 0}, {idOf(3), 0}}},
        {"a zero vector scores 0",
         {entry(1, {0, 0}), entry(2, {2, 0})},
         {5, 0},
         10,
         0.0,
         {{idOf(2), 1.0}, {idOf(1), 0.0}}},
        {"a zero query scores 0", {entry(1, {1, 1})}, {0, 0}, 10, 0.3, {}},
        {"equal scores keep store order",
         {entry(4, {2, 0}), entry(1, {0, 1}), entry(3, {1, 0})},
         {1, 0},
         10,
         0.3,
         {{idOf(4), 1.0}, {idOf(3), 1.0}}},
        {"best `limit` in descending order",
         {entry(1, {0, 1}), entry(2, {3, 4}), entry(3, {1, 0}), entry(4, {4, 3}), entry(5, {1, 1})},
         {1, 0},
         2,
         0.0,
         {{idOf(3), 1.0}, {idOf(4), 0.8}}},
        {"a later equal score does not displace the last kept",
         {entry(1, {1, 0}), entry(2, {4, 3}), entry(3, {4, 3})},
         {1, 0},
         2,
         0.0,
         {{idOf(1), 1.0}, {idOf(2), 0.8}}},
        {"opposite vectors score -1", {entry(1, {-2, 0})}, {1, 0}, 10, -1.0, {{idOf(1), -1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // nearest works on the entries passed in, so these cases need neither a file nor a key.
        const auto hits = EmbeddingStore::nearest(c.entries, c.query, c.limit, c.minimum);
        // The loop below indexes the expected list by the hits, so a different size must end the
        // test first.
        ASSERT_EQ(hits.size(), c.expected.size());
        for (qsizetype i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].screenshotID, c.expected[i].screenshotID) << "at " << i;
            EXPECT_DOUBLE_EQ(hits[i].score, c.expected[i].score) << "at " << i;
        }
    }
}

// A score that is no finite number passes no floor: NaN compares below nothing, so it used to
// be returned whatever the minimum.
TEST(EmbeddingSearch, ScoresThatAreNoFiniteNumberAreNeverHits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<EmbeddingEntry> entries;
        EmbeddingVector query;
        double minimum;
        QList<QUuid> expected;
    };
    // Minimum -1 admits the lowest real cosine, so in that case the infinite vector is dropped for
    // its score and not by the floor. 1e300 squared would be 1e600, beyond the largest double of
    // about 1.8e308: the query's own length overflows, and even {1, 1}, which points the same way,
    // is no hit. With NaN as the minimum no comparison can hold, so nothing is found.
    const std::vector<Case> cases = {
        {"a query holding NaN", {entry(1, {1, 0}), entry(2, {0, 1})}, {nan, 1}, 0.3, {}},
        {"an infinite query", {entry(1, {1, 0}), entry(2, {0, 1})}, {inf, 0}, 0.3, {}},
        {"a stored vector holding NaN",
         {entry(1, {nan, 0}), entry(2, {1, 0})},
         {1, 0},
         0.3,
         {idOf(2)}},
        {"a stored infinite vector",
         {entry(1, {-inf, 1}), entry(2, {1, 0})},
         {1, 0},
         -1.0,
         {idOf(2)}},
        {"numbers whose squares overflow",
         {entry(1, {1e300, 1e300}), entry(2, {1, 1})},
         {1e300, 1e300},
         0.3,
         {}},
        {"a minimum that is no number", {entry(1, {1, 0})}, {1, 0}, nan, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hits = EmbeddingStore::nearest(c.entries, c.query, 10, c.minimum);
        EXPECT_EQ(idsOf(hits), c.expected);
        for (const EmbeddingSearchHit& hit : hits) EXPECT_TRUE(std::isfinite(hit.score));
    }
}

// An upsert of a known screenshot takes the old entry out and appends the new one, which turns the
// order 1, 2, 3 into 2, 3, 1. None of this needs a load: a store that has not read its file
// already answers from the changes made so far.
TEST_F(EmbeddingStoreTest, UpsertKeepsOneEntryPerScreenshotAtTheEnd) {
    auto store = makeStore();
    for (int n : {1, 2, 3}) QCoro::waitFor(store->upsert(idOf(n), {double(n), 1}, "h"));
    EXPECT_TRUE(QCoro::waitFor(store->upsert(idOf(1), {9, 9}, "new")));
    const auto entries = entriesOf(*store);
    EXPECT_EQ(idsOf(entries), (QList<QUuid>{idOf(2), idOf(3), idOf(1)}));
    EXPECT_EQ(entries.back(), (EmbeddingEntry{idOf(1), {9, 9}, "new"}));
    // Updated last, so after an equal score.
    const auto hits = QCoro::waitFor(store->search({1, 1}, 10, 0.99));
    // Against {1, 1} entry 2 scores about 0.95 and entry 3 about 0.89, both below 0.99. The
    // replaced {1, 1} of entry 1 would score 1 as the new {9, 9} does, so a leftover would show as
    // a second hit.
    EXPECT_EQ(idsOf(hits), (QList<QUuid>{idOf(1)}));
    EXPECT_FALSE(QFile::exists(path));  // an upsert alone writes nothing
}

TEST_F(EmbeddingStoreTest, NonFiniteVectorsAreRefused) {
    auto store = makeStore();
    QCoro::waitFor(store->load());
    // A valid entry goes in first, to show that a refused update leaves the earlier vector and
    // hash in place instead of removing them.
    ASSERT_TRUE(QCoro::waitFor(store->upsert(idOf(1), {1, 2}, "old")));
    test::LogCapture logs;
    const double inf = std::numeric_limits<double>::infinity();
    for (const EmbeddingVector& bad :
         {EmbeddingVector{std::nan(""), 1}, EmbeddingVector{1, inf}, EmbeddingVector{-inf}})
        EXPECT_FALSE(QCoro::waitFor(store->upsert(idOf(1), bad, "bad")));
    EXPECT_FALSE(QCoro::waitFor(store->upsert(idOf(2), {std::nan("")}, "bad")));
    EXPECT_EQ(entriesOf(*store), (std::vector<EmbeddingEntry>{{idOf(1), {1, 2}, "old"}}));
    // One log line for each refusal: three for the bad vectors of screenshot 1 and one for
    // screenshot 2, which had no entry before.
    EXPECT_EQ(logs.messages("EmbeddingStore").size(), 3 + 1);
    // The store still writes and reads back.
    QCoro::waitFor(store->persist());
    EXPECT_EQ(fileEntries(), entriesOf(*store));
}

// --- The file --------------------------------------------------------------------------------

TEST_F(EmbeddingStoreTest, PersistedEntriesLoadBackInOrder) {
    // The numbers test the trip through JSON text: 1/3 has no finite decimal form, 1e300 and
    // -2.5e-7 need an exponent, and each must come back as the same double. One vector is empty,
    // and the ids run 3, 1, 2, so a reader that sorted them would fail.
    const std::vector<EmbeddingEntry> written = {entry(3, {0.1, -2.5e-7, 1e300}), entry(1, {}),
                                                 entry(2, {1.0 / 3.0, 2})};
    writeEarlierRun(written);
    // File and folder are open to their owner alone. The folder is one the store itself had to
    // create.
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(test::modeOf(QFileInfo(path).absolutePath()), 0700u);
    auto store = makeStore();
    EXPECT_TRUE(entriesOf(*store).empty());  // nothing is read before load
    QCoro::waitFor(store->load());
    EXPECT_EQ(entriesOf(*store), written);
}

TEST_F(EmbeddingStoreTest, AnotherToolOpensTheFileWithTheRootKey) {
    // 0.5 and -1.25 are exact in binary, so the JSON numbers can be compared for equality below.
    writeEarlierRun({entry(10, {0.5, -1.25}, "0123456789abcdef0123456789abcdef")});
    const QString script = dir + "/decrypt.py";
    ASSERT_TRUE(test::writeAll(script, kDecryptor));
    QProcess python;
    python.start("/usr/bin/python3", {script, path});
    ASSERT_TRUE(python.waitForStarted(test::kEventWaitMs));
    // The key goes through standard input, which keeps it out of the process's argument list.
    python.write(test::sequenceKey().toByteArray());
    // The script reads standard input to its end. Without closing the channel it would wait for
    // more, and waitForFinished would run into its time limit.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(test::kEventWaitMs));
    // The script ends with a non-zero code when the key length or the format byte is wrong, and
    // likewise when decryption throws. Its error output is then shown with the failure.
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    const QJsonObject root = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    EXPECT_EQ(root.value("schemaVersion").toInt(), 1);
    EXPECT_EQ(root.value("modelVersion").toInt(), 1);
    const QJsonArray entries = root.value("entries").toArray();
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject e = entries.at(0).toObject();
    EXPECT_EQ(e.value("screenshotID").toString(), "00000000-0000-4000-8000-000000000010");
    EXPECT_EQ(e.value("vector").toArray(), (QJsonArray{0.5, -1.25}));
    EXPECT_EQ(e.value("textHash").toString(), "0123456789abcdef0123456789abcdef");
}

TEST(EmbeddingStorePayload, ReaderNeedsEveryKeyAndIgnoresOthers) {
    // Ends in the hexadecimal digit A, because a UUID made of decimal digits alone could not show
    // a difference between upper and lower case.
    const QString upper = "00000000-0000-4000-8000-00000000000A";
    struct Case {
        const char* name;
        QByteArray json;
        bool readable;
    };
    // The unreadable cases each break one thing in an otherwise valid payload, apart from the last
    // two, which are no payload at all. QUuid itself accepts a UUID in braces, so the reader has
    // to refuse that form on its own.
    const std::vector<Case> cases = {
        {"keys in another order, unknown keys, lower-case UUID",
         R"({"entries":[{"textHash":"h","extra":1,"vector":[1,2.5],"screenshotID":"00000000-0000-4000-8000-00000000000a"}],"modelVersion":1,"note":"x","schemaVersion":1})",
         true},
        {"no entries", R"({"schemaVersion":1,"modelVersion":1,"entries":[]})", true},
        {"missing schemaVersion", R"({"modelVersion":1,"entries":[]})", false},
        {"missing modelVersion", R"({"schemaVersion":1,"entries":[]})", false},
        {"missing entries", R"({"schemaVersion":1,"modelVersion":1})", false},
        {"fractional version", R"({"schemaVersion":1.5,"modelVersion":1,"entries":[]})", false},
        {"entry without vector",
         R"({"schemaVersion":1,"modelVersion":1,"entries":[{"screenshotID":")" + upper.toUtf8() +
             R"(","textHash":"h"}]})",
         false},
        {"entry without textHash",
         R"({"schemaVersion":1,"modelVersion":1,"entries":[{"screenshotID":")" + upper.toUtf8() +
             R"(","vector":[]}]})",
         false},
        {"entry without screenshotID",
         R"({"schemaVersion":1,"modelVersion":1,"entries":[{"vector":[],"textHash":"h"}]})", false},
        {"UUID in braces",
         R"({"schemaVersion":1,"modelVersion":1,"entries":[{"screenshotID":"{)" + upper.toUtf8() +
             R"(}","vector":[],"textHash":"h"}]})",
         false},
        {"a string in the vector",
         R"({"schemaVersion":1,"modelVersion":1,"entries":[{"screenshotID":")" + upper.toUtf8() +
             R"(","vector":["1"],"textHash":"h"}]})",
         false},
        {"not an object", R"([1,2])", false},
        {"not JSON", "schemaVersion=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto payload = EmbeddingStorePayload::decode(c.json, &error);
        EXPECT_EQ(payload.has_value(), c.readable) << qPrintable(error);
    }
    // Depends on the first case of the table staying first: it is the readable one that has an
    // entry. Its lower-case UUID must equal the upper-case one, since QUuid compares values and
    // not text.
    const auto first = EmbeddingStorePayload::decode(cases[0].json, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entries, (std::vector<EmbeddingEntry>{{QUuid(upper), {1, 2.5}, "h"}}));
    // Written with upper-case UUIDs.
    EXPECT_TRUE(first->encode().contains(upper.toUtf8()));
}

TEST_F(EmbeddingStoreTest, DamagedFileIsDiscardedWithTheDebugLine) {
    writeEarlierRun({entry(1, {1, 0})});
    QByteArray bytes = test::readAll(path);
    // Flips one bit in the middle of the file, which lies in the sealed text, past the format byte
    // and the twelve nonce bytes. AES-GCM authenticates the whole text, so a single changed bit
    // makes the decryption fail.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(test::writeAll(path, bytes));
    auto store = makeStore();
    QCoro::waitFor(store->upsert(idOf(7), {1, 1}, "h"));
    // Capturing starts after the upsert, so the one record expected below belongs to the load.
    test::LogCapture logs;
    QCoro::waitFor(store->load());
    EXPECT_FALSE(QFile::exists(path));
    // The change made before the load survives the discarded file.
    EXPECT_EQ(idsOf(entriesOf(*store)), QList<QUuid>{idOf(7)});
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "EmbeddingStore");
    EXPECT_EQ(records[0].level, LogLevel::Debug);
    EXPECT_EQ(records[0].fullMessage,
              "Discarding unreadable embedding store: The encrypted data could not be "
              "authenticated (wrong key or damaged data).");
}

// A key that is there but does not fit is treated like damage, and the file goes. A key that
// cannot be had is another matter: the tests further down expect the file to stay.
TEST_F(EmbeddingStoreTest, FileUnderAnotherRootKeyIsDiscarded) {
    writeEarlierRun({entry(1, {1, 0})});
    SecureBuffer other = test::sequenceKey();
    other.data()[0] ^= 0xFF;
    putRootKey(other);
    // Makes the key be fetched anew. The one held since the earlier run would still open the file.
    HistoryCrypto::resetForTesting();
    auto store = makeStore();
    test::LogCapture logs;
    QCoro::waitFor(store->load());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(logs.contains("Discarding unreadable embedding store: "));
}

TEST_F(EmbeddingStoreTest, IncompatibleFilesAreDiscardedWithTheInfoLine) {
    struct Case {
        int schema;
        int model;
        int storeModel;
        QString line;
    };
    // Both files are sealed correctly and differ just in their numbers: schema 2 where 1 is
    // expected, then model 7, which is later than the store's 1. They decrypt, so the line is an
    // Info line with the four numbers, not the Debug line for unreadable files.
    const std::vector<Case> cases = {
        {2, 1, 1,
         "Discarding incompatible embedding store (schema=2, model=1, expectedSchema=1, "
         "expectedModel=1)"},
        {1, 7, 1,
         "Discarding incompatible embedding store (schema=1, model=7, expectedSchema=1, "
         "expectedModel=1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.line));
        EmbeddingStorePayload payload;
        payload.schemaVersion = c.schema;
        payload.modelVersion = c.model;
        payload.entries = {entry(1, {1, 0})};
        writeSealed(payload.encode());
        auto store = makeStore(c.storeModel);
        test::LogCapture logs;
        QCoro::waitFor(store->load());
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_TRUE(entriesOf(*store).empty());
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Info);
        EXPECT_EQ(records[0].fullMessage, c.line);
    }
}

// A file of an earlier model: its vectors are never searched (they do not compare with the
// model's), its screenshots are listed as outdated until each gets a new vector or leaves, and
// the file stays as it is until the store writes, under the current model, without them.
TEST_F(EmbeddingStoreTest, AFileOfAnEarlierModelListsItsScreenshotsToEmbedAgain) {
    EmbeddingStorePayload payload;
    payload.modelVersion = 1;
    // Four ways for an old entry to go: 1 gets a new vector before the load, 2 is removed later, 3
    // is embedded again later, and 4 is missing from the history passed to the load. That leaves 2
    // and 3 as outdated, the "2 screenshots" of the log line.
    payload.entries = {entry(1, {1, 0}), entry(2, {0, 1}), entry(3, {1, 1}), entry(4, {1, 2})};
    writeSealed(payload.encode());
    const QByteArray earlier = test::readAll(path);
    auto store = makeStore(2);
    // Before the read, a new vector for 1.
    ASSERT_TRUE(QCoro::waitFor(store->upsert(idOf(1), {5, 5}, "new")));
    EXPECT_FALSE(QCoro::waitFor(store->coverage()));  // unread
    test::LogCapture logs;
    QCoro::waitFor(store->loadForHistory({idOf(1), idOf(2), idOf(3)}));
    EXPECT_TRUE(logs.contains(
        "Embedding store of model 1 read for the 2 screenshots to embed again under model 2"));
    // The new vector for screenshot 1 does not cause a write, because no persist was asked for
    // before the load.
    EXPECT_EQ(test::readAll(path), earlier);
    EXPECT_EQ(entriesOf(*store), (std::vector<EmbeddingEntry>{{idOf(1), {5, 5}, "new"}}));
    // Minimum -1 admits every finite cosine, so a single hit shows that no old vector took part.
    EXPECT_EQ(idsOf(QCoro::waitFor(store->search({1, 1}, 10, -1.0))), QList<QUuid>{idOf(1)});
    std::optional<EmbeddingCoverage> coverage = QCoro::waitFor(store->coverage());
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->current, QSet<QUuid>{idOf(1)});
    EXPECT_EQ(coverage->outdated, (QSet<QUuid>{idOf(2), idOf(3)}));

    // A removal leaves the list and writes the file under the store's model.
    QCoro::waitFor(store->remove({idOf(2)}));
    EXPECT_EQ(QCoro::waitFor(store->coverage())->outdated, QSet<QUuid>{idOf(3)});
    // The file now decodes to what memory holds, entry 1 alone. The old vector of screenshot 3 is
    // gone from disk although 3 is still listed as outdated.
    EXPECT_EQ(fileEntries(), entriesOf(*store));

    ASSERT_TRUE(QCoro::waitFor(store->upsert(idOf(3), {2, 1}, "again")));
    coverage = QCoro::waitFor(store->coverage());
    ASSERT_TRUE(coverage);
    EXPECT_TRUE(coverage->outdated.isEmpty());
    QCoro::waitFor(store->persist());
    // A plain load by a second store of model 2 takes the entries as current, which shows that the
    // file was written under model 2.
    auto next = makeStore(2);
    QCoro::waitFor(next->load());
    EXPECT_EQ(entriesOf(*next), entriesOf(*store));

    // A file of a later model than the store's is discarded.
    auto older = makeStore(1);
    QCoro::waitFor(older->load());
    EXPECT_FALSE(QFile::exists(path));
    // After a discard the coverage has a value again, with nothing outdated: a later model's
    // screenshots are not offered for embedding.
    EXPECT_TRUE(QCoro::waitFor(older->coverage())->outdated.isEmpty());
}

TEST_F(EmbeddingStoreTest, MissingFileLoadsAndResetsSilently) {
    auto store = makeStore();
    // Both calls have nothing to do here. A first launch has no file, so neither may log anything
    // about it.
    test::LogCapture logs;
    QCoro::waitFor(store->load());
    QCoro::waitFor(store->reset());
    EXPECT_TRUE(entriesOf(*store).empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(EmbeddingStoreTest, ResetEmptiesTheStoreAndDeletesTheFile) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1})});
    auto store = makeStore();
    QCoro::waitFor(store->load());
    QCoro::waitFor(store->reset());
    EXPECT_TRUE(entriesOf(*store).empty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(EmbeddingStoreTest, RemoveRewritesTheFileEvenWhenNothingChanges) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1}), entry(3, {1, 1})});
    auto store = makeStore();
    QCoro::waitFor(store->load());
    // An empty set and an id the store does not hold: both leave the entries alone, yet each call
    // writes.
    for (const QSet<QUuid>& ids : {QSet<QUuid>{}, QSet<QUuid>{idOf(99)}}) {
        const QByteArray before = test::readAll(path);
        QCoro::waitFor(store->remove(ids));
        EXPECT_NE(test::readAll(path), before);  // sealed again under a fresh nonce
        EXPECT_EQ(idsOf(fileEntries()), (QList<QUuid>{idOf(1), idOf(2), idOf(3)}));
    }
    QCoro::waitFor(store->remove({idOf(2)}));
    EXPECT_EQ(idsOf(fileEntries()), (QList<QUuid>{idOf(1), idOf(3)}));
}

TEST_F(EmbeddingStoreTest, WriteFailureIsLoggedAndKeepsMemory) {
    // An ordinary file stands where the parent folder would have to be, so the folder cannot be
    // created and the write fails.
    ASSERT_TRUE(test::writeAll(dir + "/blocker", "a file where the folder should be"));
    EmbeddingStore store(dir + "/blocker/embeddings.enc", 1);
    // Needed for the failure to occur. A store that has not been through its load holds writes
    // back, and persist would not try.
    QCoro::waitFor(store.load());
    QCoro::waitFor(store.upsert(idOf(1), {1, 2}, "h"));
    test::LogCapture logs;
    QCoro::waitFor(store.persist());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, LogLevel::Error);
    EXPECT_TRUE(logs.records()[0].fullMessage.startsWith("Failed to persist embeddings: "));
    // The entry stays in memory, so a later persist still has it to write.
    EXPECT_EQ(idsOf(entriesOf(store)), QList<QUuid>{idOf(1)});
}

// --- Changes before the file has been read -------------------------------------------------------

TEST_F(EmbeddingStoreTest, ChangesBeforeTheLoadAreAppliedOnTopOfTheFile) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1}), entry(3, {1, 1})});
    const QByteArray stored = test::readAll(path);

    // Early enrichment and a history deletion arrive before the launch load.
    auto store = makeStore();
    QCoro::waitFor(store->upsert(idOf(4), {2, 2}, "h4"));
    // This persist cannot write, because the file's entries are not known yet. It is remembered as
    // owed and carried out by the load.
    QCoro::waitFor(store->persist());
    QCoro::waitFor(store->upsert(idOf(1), {5, 0}, "h1b"));
    QCoro::waitFor(store->remove({idOf(2)}));
    QCoro::waitFor(store->upsert(idOf(2), {0, 7}, "h2b"));  // back again after its removal
    QCoro::waitFor(store->remove({idOf(4)}));
    QCoro::waitFor(store->upsert(idOf(4), {3, 3}, "h4b"));
    EXPECT_EQ(test::readAll(path), stored);  // nothing written over the unread file

    QCoro::waitFor(store->load());
    // The file holds 1, 2 and 3. The new vector replaces 1, and 2 is removed and then added again,
    // so 3 is the sole entry left from the file and comes first. The changed ones follow in the
    // order of their last upsert: 1, 2, 4. For 2 and 4 the later upsert overrides the removal
    // before it.
    const std::vector<EmbeddingEntry> expected = {entry(3, {1, 1}),
                                                  {idOf(1), {5, 0}, "h1b"},
                                                  {idOf(2), {0, 7}, "h2b"},
                                                  {idOf(4), {3, 3}, "h4b"}};
    EXPECT_EQ(entriesOf(*store), expected);
    EXPECT_EQ(fileEntries(), expected);  // the owed write followed the load
}

TEST_F(EmbeddingStoreTest, ChangesBeforeTheLoadWithoutAFileAreWrittenAfterIt) {
    auto store = makeStore();
    QCoro::waitFor(store->upsert(idOf(1), {1, 0}, "h"));
    QCoro::waitFor(store->persist());
    // Before the load the store does not know that there is no file, so it holds the write back
    // here too.
    EXPECT_FALSE(QFile::exists(path));
    QCoro::waitFor(store->load());
    EXPECT_EQ(idsOf(fileEntries()), QList<QUuid>{idOf(1)});
}

TEST_F(EmbeddingStoreTest, UnavailableKeyLeavesTheFileUntouchedUntilItCanBeRead) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1})});
    const QByteArray stored = test::readAll(path);
    HistoryCrypto::resetForTesting();
    // Locks the key store of the fixture, not an embedding store. With the key dropped just above,
    // the load finds none and cannot decrypt.
    store->setLocked(true);

    auto embeddings = makeStore();
    test::LogCapture logs;
    QCoro::waitFor(embeddings->load());
    QCoro::waitFor(embeddings->upsert(idOf(3), {1, 1}, "h3"));
    QCoro::waitFor(embeddings->persist());
    // Screenshot 1 is known from the unread file alone. The removal has to be remembered and
    // applied once that file is read.
    QCoro::waitFor(embeddings->remove({idOf(1)}));
    EXPECT_EQ(test::readAll(path), stored);
    // Memory holds just what was added since the start; the two entries on disk are not visible
    // yet.
    EXPECT_EQ(idsOf(entriesOf(*embeddings)), QList<QUuid>{idOf(3)});
    EXPECT_FALSE(logs.contains("Discarding"));
    EXPECT_TRUE(logs.contains("Keeping the embedding store unread: "));

    // The key comes back and the history reads it: the next write reads the file first and
    // keeps what it held.
    store->setLocked(false);
    // Reading the root key here plays the history's part: it makes the key available to the
    // embedding store, which does not ask for it again by itself.
    ASSERT_TRUE(HistoryCrypto::rootKey().ok());
    QCoro::waitFor(embeddings->persist());
    // The file gives 1 and 2, the remembered removal takes out 1, and the upsert of 3 goes to the
    // end.
    const std::vector<EmbeddingEntry> expected = {entry(2, {0, 1}), {idOf(3), {1, 1}, "h3"}};
    EXPECT_EQ(entriesOf(*embeddings), expected);
    EXPECT_EQ(fileEntries(), expected);
}

TEST_F(EmbeddingStoreTest, KeyStoreReadFailureAlsoKeepsTheFile) {
    writeEarlierRun({entry(1, {1, 0})});
    const QByteArray stored = test::readAll(path);
    HistoryCrypto::resetForTesting();
    // The key store now answers with an error instead of being locked. For the file it comes to
    // the same: no key, so no verdict on its contents and no discard.
    store->setReadFailure(-36);
    auto embeddings = makeStore();
    QCoro::waitFor(embeddings->load());
    EXPECT_EQ(test::readAll(path), stored);
    EXPECT_TRUE(entriesOf(*embeddings).empty());
    // A reset needs no key, because it deletes the file without reading it.
    QCoro::waitFor(embeddings->reset());  // clearing the history still removes it
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(EmbeddingStoreTest, AnUnavailableKeyIsAskedForAndReportedOnce) {
    writeEarlierRun({entry(1, {1, 0})});
    const QByteArray stored = test::readAll(path);
    HistoryCrypto::resetForTesting();
    store->setLocked(true);
    auto embeddings = makeStore();
    test::LogCapture logs;
    QCoro::waitFor(embeddings->load());
    // The count after the load serves as the baseline. The test does not fix how many reads a load
    // takes, just that none follow.
    const int asked = store->readCount();
    EXPECT_GT(asked, 0);

    // Writes and removals while the key stays away neither ask nor say it again.
    QCoro::waitFor(embeddings->upsert(idOf(2), {0, 1}, "h2"));
    QCoro::waitFor(embeddings->persist());
    QCoro::waitFor(embeddings->remove({idOf(9)}));
    QCoro::waitFor(embeddings->upsert(idOf(3), {1, 1}, "h3"));
    QCoro::waitFor(embeddings->persist());
    QCoro::waitFor(embeddings->remove({idOf(2)}));
    // Unlocking alone tells the store nothing.
    store->setLocked(false);
    // The key could be read by now, but persist does not ask the key store, so the count below is
    // unchanged and the write still waits.
    QCoro::waitFor(embeddings->persist());
    EXPECT_EQ(store->readCount(), asked);
    EXPECT_EQ(logs.messages("EmbeddingStore").filter("Keeping the embedding store unread").size(),
              1);
    // A second kind of line, for writes held back. Four calls above wanted to write while the key
    // was locked, and it still appears once.
    EXPECT_EQ(logs.messages("EmbeddingStore").filter("waits until its file").size(), 1);
    EXPECT_EQ(test::readAll(path), stored);

    // Once the history has read the key, the next write reads the file and keeps its entries.
    ASSERT_TRUE(HistoryCrypto::rootKey().ok());
    // Removing nothing still counts as a write, so this call triggers the late read of the file.
    QCoro::waitFor(embeddings->remove({}));
    // Entry 1 comes from the file. Entry 2 was added and removed again while the file was unread,
    // the removal of 9 matched nothing, and 3 is appended.
    const std::vector<EmbeddingEntry> expected = {entry(1, {1, 0}), {idOf(3), {1, 1}, "h3"}};
    EXPECT_EQ(entriesOf(*embeddings), expected);
    EXPECT_EQ(fileEntries(), expected);
}

// --- The launch load
// ------------------------------------------------------------------------------

TEST_F(EmbeddingStoreTest, ChangesAfterAResetSurviveALaterLoad) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1})});
    // The history is cleared, and a capture enriched, before the launch load has run.
    auto store = makeStore();
    // The reset comes before the file was read. It has to delete the file and its entries for
    // good, or the load below would bring 1 and 2 back.
    QCoro::waitFor(store->reset());
    QCoro::waitFor(store->upsert(idOf(3), {1, 1}, "h3"));
    QCoro::waitFor(store->load());
    QCoro::waitFor(store->persist());
    // The load finds no file and must not empty the memory either: what was added after the reset
    // is kept and written.
    const std::vector<EmbeddingEntry> expected = {{idOf(3), {1, 1}, "h3"}};
    EXPECT_EQ(entriesOf(*store), expected);
    EXPECT_EQ(fileEntries(), expected);
}

TEST_F(EmbeddingStoreTest, TheLaunchLoadDropsEntriesOfScreenshotsNoLongerInTheHistory) {
    writeEarlierRun({entry(1, {1, 0}), entry(2, {0, 1}), entry(3, {1, 1})});
    auto store = makeStore();
    // A capture enriched before the load is kept like the history's own.
    QCoro::waitFor(store->upsert(idOf(4), {2, 2}, "h4"));
    test::LogCapture logs;
    QCoro::waitFor(store->loadForHistory({idOf(1), idOf(3), idOf(4)}));
    // The file's entries come first in their order without 2, then 4 from before the load. The log
    // line counts 1, since 2 is the one entry that was dropped.
    const std::vector<EmbeddingEntry> expected = {
        entry(1, {1, 0}), entry(3, {1, 1}), {idOf(4), {2, 2}, "h4"}};
    EXPECT_EQ(entriesOf(*store), expected);
    EXPECT_EQ(fileEntries(), expected);  // written without them at once
    EXPECT_TRUE(logs.contains("Dropped 1 embeddings of screenshots no longer in the history"));

    // Nothing to drop: the file is left as it is.
    const QByteArray written = test::readAll(path);
    auto again = makeStore();
    // Screenshot 5 is in the history but has no embedding, which is no reason to write. Each write
    // seals with a fresh nonce and changes the bytes, so equal bytes below mean that nothing was
    // written.
    QCoro::waitFor(again->loadForHistory({idOf(1), idOf(3), idOf(4), idOf(5)}));
    EXPECT_EQ(entriesOf(*again), expected);
    EXPECT_EQ(test::readAll(path), written);
}
