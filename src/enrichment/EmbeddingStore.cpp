/*
 * Keeps screenshot vectors in memory, ranks them against a query by cosine and mirrors them to
 * disk as one encrypted JSON payload. The public coroutines queue a job on the serial executor and
 * await it, so the entries and flags are shared by the private methods without a lock. While the
 * file is unread, a change goes both into m_entries and into m_unreadChanges; readFile() then
 * decrypts and decodes, and adopt() rebuilds m_entries from the file and those changes. An upsert
 * alone does not ask for a write, so its caller has to persist; a removal persists by itself.
 */
#include "enrichment/EmbeddingStore.h"

#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "history/store/HistoryCrypto.h"
#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& storeLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("EmbeddingStore"));
    return log;
}

// JSON numbers arrive as doubles, so an integer here is one without a fraction inside the 32-bit
// range: 3.0 gives 3, while 3.5 and 2147483648 are refused. The range is tested before the cast
// because converting a double that does not fit is undefined. On failure `out` keeps its value.
bool readInteger(const QJsonValue& value, int* out) {
    if (!value.isDouble()) return false;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) return false;
    *out = static_cast<int>(d);
    return true;
}

// An empty vector passes; cosine() gives it 0 against any query.
bool allFinite(const EmbeddingVector& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// --- Payload -----------------------------------------------------------------------------------

QByteArray EmbeddingStorePayload::encode() const {
    QJsonArray list;
    for (const EmbeddingEntry& e : entries) {
        QJsonArray vector;
        for (double x : e.vector) vector.append(x);
        QJsonObject entry;
        // Without braces the text has the 36 characters that decode() insists on.
        entry.insert(QStringLiteral("screenshotID"),
                     e.screenshotID.toString(QUuid::WithoutBraces).toUpper());
        entry.insert(QStringLiteral("vector"), vector);
        entry.insert(QStringLiteral("textHash"), e.textHash);
        list.append(entry);
    }
    QJsonObject root;
    root.insert(QStringLiteral("schemaVersion"), schemaVersion);
    root.insert(QStringLiteral("modelVersion"), modelVersion);
    root.insert(QStringLiteral("entries"), list);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// All or nothing: one bad entry fails the whole payload, and readFile() then discards the file.
// The two version numbers are only read here; comparing them with the expected ones is left to
// readFile(). Repeated ids are kept as they stand.
std::optional<EmbeddingStorePayload> EmbeddingStorePayload::decode(const QByteArray& json,
                                                                   QString* error) {
    // Lets each check give its reason and leave in one statement; `error` may be null.
    auto fail = [error](const QString& why) -> std::optional<EmbeddingStorePayload> {
        if (error) *error = why;
        return std::nullopt;
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("The data is not valid JSON: ") + parseError.errorString());
    if (!document.isObject()) return fail(QStringLiteral("The data is not a JSON object."));
    const QJsonObject root = document.object();

    EmbeddingStorePayload payload;
    if (!readInteger(root.value(QStringLiteral("schemaVersion")), &payload.schemaVersion))
        return fail(QStringLiteral("\"schemaVersion\" is missing or not an integer."));
    if (!readInteger(root.value(QStringLiteral("modelVersion")), &payload.modelVersion))
        return fail(QStringLiteral("\"modelVersion\" is missing or not an integer."));
    const QJsonValue entries = root.value(QStringLiteral("entries"));
    if (!entries.isArray()) return fail(QStringLiteral("\"entries\" is missing or not a list."));

    for (const QJsonValue& value : entries.toArray()) {
        // The count of entries decoded so far is the zero-based index of the current one: a fault
        // in the third entry is reported as "(entry 2)".
        const QString where =
            QStringLiteral(" (entry ") + QString::number(payload.entries.size()) + QLatin1Char(')');
        if (!value.isObject()) return fail(QStringLiteral("An entry is not an object") + where);
        const QJsonObject o = value.toObject();
        EmbeddingEntry entry;
        const QJsonValue id = o.value(QStringLiteral("screenshotID"));
        // The length test leaves out the form with braces, which QUuid::fromString would accept.
        // Text of the right length that is no UUID gives a null id, which the next check refuses
        // along with a missing one.
        if (id.isString() && id.toString().size() == 36)
            entry.screenshotID = QUuid::fromString(id.toString());
        if (entry.screenshotID.isNull())
            return fail(QStringLiteral("\"screenshotID\" is missing or not a UUID") + where);
        const QJsonValue vector = o.value(QStringLiteral("vector"));
        if (!vector.isArray())
            return fail(QStringLiteral("\"vector\" is missing or not a list") + where);
        for (const QJsonValue& x : vector.toArray()) {
            if (!x.isDouble()) return fail(QStringLiteral("\"vector\" holds a non-number") + where);
            entry.vector.push_back(x.toDouble());
        }
        const QJsonValue hash = o.value(QStringLiteral("textHash"));
        if (!hash.isString())
            return fail(QStringLiteral("\"textHash\" is missing or not a string") + where);
        entry.textHash = hash.toString();
        payload.entries.push_back(std::move(entry));
    }
    return payload;
}

// --- Store -------------------------------------------------------------------------------------

QString EmbeddingStore::defaultStoreURL() {
    return applicationSupportFileURL(QStringLiteral("embeddings.enc"));
}

EmbeddingStore::EmbeddingStore(std::optional<QString> storeURL, int modelVersion)
    : m_storeURL(storeURL ? *storeURL : defaultStoreURL()),
      m_modelVersion(modelVersion),
      m_executor(QStringLiteral("EmbeddingStore")) {}

// Queued jobs hold `this`, so they must finish while the members they use still exist.
EmbeddingStore::~EmbeddingStore() {
    m_executor.waitForIdle();
}

QCoro::Task<void> EmbeddingStore::load() {
    auto job = m_executor.run([this] { loadNow(std::nullopt); });
    co_await job;
}

// An empty set is not the same as no set: it drops every entry read from the file, whereas load()
// keeps them all.
QCoro::Task<void> EmbeddingStore::loadForHistory(QSet<QUuid> screenshotIDs) {
    auto job =
        m_executor.run([this, history = std::optional<QSet<QUuid>>(std::move(screenshotIDs))] {
            loadNow(history);
        });
    co_await job;
}

QCoro::Task<void> EmbeddingStore::remove(QSet<QUuid> screenshotIDs) {
    auto job = m_executor.run([this, ids = std::move(screenshotIDs)] { removeNow(ids); });
    co_await job;
}

QCoro::Task<void> EmbeddingStore::reset() {
    auto job = m_executor.run([this] { resetNow(); });
    co_await job;
}

// The answer says whether the entry was taken into memory, not whether it is on disk.
QCoro::Task<bool> EmbeddingStore::upsert(QUuid screenshotID, EmbeddingVector vector,
                                         QString textHash) {
    auto job = m_executor.run(
        [this, entry = EmbeddingEntry{screenshotID, std::move(vector), std::move(textHash)}] {
            return upsertNow(entry);
        });
    const bool stored = co_await job;
    co_return stored;
}

// Finishes once the write was tried or put off; neither outcome is told to the awaiter.
QCoro::Task<void> EmbeddingStore::persist() {
    auto job = m_executor.run([this] { persistNow(); });
    co_await job;
}

// Searches whatever memory holds when the job's turn comes: before the file is read, that is only
// the vectors upserted so far.
QCoro::Task<QList<EmbeddingSearchHit>> EmbeddingStore::search(EmbeddingVector query, int limit,
                                                              double minimumScore) {
    auto job = m_executor.run([this, query = std::move(query), limit, minimumScore] {
        return nearest(m_entries, query, limit, minimumScore);
    });
    QList<EmbeddingSearchHit> hits = co_await job;
    co_return hits;
}

QCoro::Task<std::optional<EmbeddingCoverage>> EmbeddingStore::coverage() {
    auto job = m_executor.run([this]() -> std::optional<EmbeddingCoverage> {
        // Until the file is read, memory may hold just a part of the store, and a partial list
        // would make stored screenshots look as if they had no vector.
        if (!m_fileRead) return std::nullopt;
        EmbeddingCoverage coverage;
        for (const EmbeddingEntry& e : m_entries) coverage.current.insert(e.screenshotID);
        coverage.outdated = m_outdated;
        return coverage;
    });
    std::optional<EmbeddingCoverage> coverage = co_await job;
    co_return coverage;
}

QCoro::Task<std::vector<EmbeddingEntry>> EmbeddingStore::entries() {
    // The lambda returns by value, so the caller gets a snapshot that later jobs cannot change.
    auto job = m_executor.run([this] { return m_entries; });
    std::vector<EmbeddingEntry> copy = co_await job;
    co_return copy;
}

namespace {

double squaredNorm(const EmbeddingVector& v) {
    const double* x = v.data();
    double sum = 0;
    for (std::size_t i = 0, n = v.size(); i < n; ++i) sum += x[i] * x[i];
    return sum;
}

// The cosine of a query whose norm is already known; sums in index order.
double cosine(const EmbeddingVector& query, double queryNorm, const EmbeddingVector& stored) {
    if (query.empty() || query.size() != stored.size()) return 0;
    const double* q = query.data();
    const double* s = stored.data();
    double dot = 0;
    double storedSquares = 0;
    for (std::size_t i = 0, n = query.size(); i < n; ++i) {
        dot += q[i] * s[i];
        storedSquares += s[i] * s[i];
    }
    // For the query (3, 4) with norm 5 and the stored (4, 3), dot is 24 and storedSquares 25, so
    // the score is 24 / (5 * 5) = 0.96.
    const double denominator = queryNorm * std::sqrt(storedSquares);
    // A zero vector has no direction, and dividing by its norm would give NaN.
    if (denominator == 0) return 0;
    return dot / denominator;
}

}  // namespace

double EmbeddingStore::score(const EmbeddingVector& query, const EmbeddingVector& stored) {
    return cosine(query, std::sqrt(squaredNorm(query)), stored);
}

// Keeps a list of at most `limit` hits in falling order of score instead of sorting all entries.
// With limit 2 and scores 0.5, 0.9, 0.7 the list grows to 0.9, 0.5, then 0.9, 0.7, 0.5, and loses
// its last hit.
QList<EmbeddingSearchHit> EmbeddingStore::nearest(const std::vector<EmbeddingEntry>& entries,
                                                  const EmbeddingVector& query, int limit,
                                                  double minimumScore) {
    QList<EmbeddingSearchHit> hits;
    // No number compares below a floor that is no number: nothing would be held back.
    if (limit <= 0 || std::isnan(minimumScore)) return hits;
    // The limit may be far above the number of entries, so the smaller of the two is reserved; the
    // extra place is for the hit inserted before the surplus one is removed.
    hits.reserve(static_cast<qsizetype>(
                     std::min<std::size_t>(static_cast<std::size_t>(limit), entries.size())) +
                 1);
    // The same for every entry, so it is computed once, outside the loop.
    const double queryNorm = std::sqrt(squaredNorm(query));
    for (const EmbeddingEntry& entry : entries) {
        const double s = cosine(query, queryNorm, entry.vector);
        // A score that is no finite number (a query or a vector holding one, or numbers whose
        // squares overflow) says nothing of closeness, and would pass the floor.
        if (!std::isfinite(s) || s < minimumScore) continue;
        // A full list takes only a score above its lowest, so on a tie the earlier entry stays.
        // The limit is at least 1 here, hence a full list has a last hit.
        if (hits.size() == limit && hits.constLast().score >= s) continue;
        // Before the first strictly smaller score: equal scores keep store order.
        qsizetype at = 0;
        while (at < hits.size() && hits.at(at).score >= s) ++at;
        hits.insert(at, EmbeddingSearchHit{entry.screenshotID, s});
        if (hits.size() > limit) hits.removeLast();
    }
    return hits;
}

// Serves both live changes and their replay in adopt(), so both give the same result. Erasing by
// id before appending leaves one entry per screenshot, even where the list held several, and moves
// an updated one to the end.
void EmbeddingStore::apply(const Change& change, std::vector<EmbeddingEntry>& entries) {
    if (const auto* entry = std::get_if<EmbeddingEntry>(&change)) {
        std::erase_if(entries, [&](const EmbeddingEntry& e) {
            return e.screenshotID == entry->screenshotID;
        });
        entries.push_back(*entry);
    } else {
        const QSet<QUuid>& ids = std::get<QSet<QUuid>>(change);
        std::erase_if(entries,
                      [&](const EmbeddingEntry& e) { return ids.contains(e.screenshotID); });
    }
}

void EmbeddingStore::loadNow(const std::optional<QSet<QUuid>>& history) {
    // Set even if the read below fails: from now on persistNow() may try the file again by itself.
    m_loadRequested = true;
    // Memory already holds the file and every change since: reading it again would drop them.
    if (m_fileRead) return;
    // A load asks the key store again, even while the key was unavailable.
    m_keyUnavailable = false;
    readFile(history);
}

bool EmbeddingStore::upsertNow(EmbeddingEntry entry) {
    // JSON has no notation for NaN or infinity, so such a number could not be read back, and
    // decode() would then fail the payload with all its other entries.
    if (!allFinite(entry.vector)) {
        storeLog().error(QStringLiteral("Refused an embedding with a non-finite number for {}"),
                         {pub(entry.screenshotID.toString(QUuid::WithoutBraces))});
        return false;
    }
    // The new vector takes the place of the earlier model's, so this screenshot no longer waits to
    // be embedded again.
    m_outdated.remove(entry.screenshotID);
    Change change = std::move(entry);
    apply(change, m_entries);
    // Changing m_entries is not enough yet: adopt() replaces that list with the file's content,
    // and this record puts the change back on top.
    if (!m_fileRead) m_unreadChanges.push_back(std::move(change));
    return true;
}

// An empty set changes nothing but still asks for a write.
void EmbeddingStore::removeNow(const QSet<QUuid>& ids) {
    if (!ids.isEmpty()) {
        m_outdated.subtract(ids);
        apply(ids, m_entries);
        if (!m_fileRead) m_unreadChanges.emplace_back(ids);
    }
    persistNow();
}

void EmbeddingStore::persistNow() {
    // A load that could not read the file is tried again before anything is written over it,
    // unless the key was missing and nothing has read it since.
    if (!m_fileRead && m_loadRequested && (!m_keyUnavailable || HistoryCrypto::hasRootKey()))
        readFile();
    // Still unread here means that no load was asked for yet, the key is missing or the file would
    // not open. The write is then owed, and adopt() makes it once the file's content is known.
    if (!m_fileRead) {
        // The flag also marks that the delay was logged, so repeated requests stay quiet.
        if (!m_writeOwed)
            storeLog().debug(
                QStringLiteral("Embedding store write waits until its file has been read"));
        m_writeOwed = true;
        return;
    }
    write();
}

// Also forgets the changes waiting for a read and the write they asked for, so that nothing from
// before the reset brings back an entry.
void EmbeddingStore::resetNow() {
    m_entries.clear();
    m_outdated.clear();
    m_unreadChanges.clear();
    m_writeOwed = false;
    m_keyUnavailable = false;
    // The emptied store counts as read: later changes need no replay, and the next persist writes
    // straight away.
    m_fileRead = true;
    removeFile();
}

// A path that settles what the file holds ends in adopt(), which marks it as read. The others, a
// present file that will not open and a missing key, return with m_fileRead still false, so that a
// later load or persist can try again.
void EmbeddingStore::readFile(const std::optional<QSet<QUuid>>& history) {
    QFile file(m_storeURL);
    if (!file.open(QIODevice::ReadOnly)) {
        // Missing: the store starts from nothing. Present but unreadable: left alone, silently.
        if (!QFile::exists(m_storeURL)) adopt({});
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    HistoryCryptoResult<QByteArray> plain =
        HistoryCrypto::decrypt(bytes, HistoryCrypto::embeddingPurpose());
    // Tested before the other failures: without the key nothing is known about the content, and
    // the discard further down would delete a store that a later read could still open.
    if (!plain && plain.error().isKeyUnavailable()) {
        // loadNow() clears the flag beforehand, so each load may log this again, while a retry
        // from persistNow() with the flag still set does not.
        if (!m_keyUnavailable)
            storeLog().info(QStringLiteral("Keeping the embedding store unread: {}"),
                            {pub(plain.error().localizedDescription())});
        m_keyUnavailable = true;
        return;
    }
    QString error;
    std::optional<EmbeddingStorePayload> payload;
    if (plain)
        payload = EmbeddingStorePayload::decode(plain.value(), &error);
    else
        error = plain.error().localizedDescription();
    if (!payload) {
        storeLog().debug(QStringLiteral("Discarding unreadable embedding store: {}"), {pub(error)});
        // The removal has to come before adopt(), which may make an owed write: the other way
        // round, the newly written file would be deleted.
        removeFile();
        adopt({});
        return;
    }
    // With m_modelVersion 3, a file of model 2 and the same layout is handled here, one of model 4
    // is discarded below, and one of model 3 is adopted with its vectors.
    if (payload->schemaVersion == schemaVersion && payload->modelVersion < m_modelVersion) {
        // Kept on disk until the next write; only the list of screenshots is of use.
        QSet<QUuid> outdated;
        for (const EmbeddingEntry& e : payload->entries)
            if (!history || history->contains(e.screenshotID)) outdated.insert(e.screenshotID);
        // What changed before the read has replaced or removed some of them.
        for (const Change& change : m_unreadChanges) {
            if (const auto* entry = std::get_if<EmbeddingEntry>(&change))
                outdated.remove(entry->screenshotID);
            else
                outdated.subtract(std::get<QSet<QUuid>>(change));
        }
        storeLog().info(
            QStringLiteral("Embedding store of model {} read for the {} screenshots "
                           "to embed again under model {}"),
            {static_cast<qint64>(payload->modelVersion), static_cast<qint64>(outdated.size()),
             static_cast<qint64>(m_modelVersion)});
        m_outdated = std::move(outdated);
        // Nothing from the file enters memory, so m_entries ends up as the remembered changes
        // alone.
        adopt({});
        return;
    }
    if (payload->schemaVersion != schemaVersion || payload->modelVersion != m_modelVersion) {
        const QString text = QStringLiteral("Discarding incompatible embedding store ") +
                             QStringLiteral("(schema=") + QString::number(payload->schemaVersion) +
                             QStringLiteral(", model=") + QString::number(payload->modelVersion) +
                             QStringLiteral(", ") + QStringLiteral("expectedSchema=") +
                             QString::number(schemaVersion) + QStringLiteral(", expectedModel=") +
                             QString::number(m_modelVersion) + QStringLiteral(")");
        storeLog().info(QStringLiteral("{}"), {pub(text)});
        // Removed before adopt() for the same reason as above: an owed write must survive.
        removeFile();
        adopt({});
        return;
    }
    adopt(std::move(payload->entries), history);
}

// Makes `base` the store's content and ends the unread state. The history narrows only `base`: a
// remembered upsert is kept even when its screenshot is not in the set, as it may be newer than
// the set.
void EmbeddingStore::adopt(std::vector<EmbeddingEntry> base,
                           const std::optional<QSet<QUuid>>& history) {
    // Screenshots that left the history while the program was not running, or before their
    // job's entry was written, lose their entries.
    if (history) {
        const auto dropped = std::erase_if(
            base, [&](const EmbeddingEntry& e) { return !history->contains(e.screenshotID); });
        if (dropped > 0) {
            storeLog().info(QStringLiteral("Dropped {} embeddings of screenshots no longer in "
                                           "the history"),
                            {static_cast<qint64>(dropped)});
            // The file still holds the dropped entries; the owed write at the end of this method
            // takes them out.
            m_writeOwed = true;
        }
    }
    // The file's entries first, then every change made before it was read, in order.
    for (const Change& change : m_unreadChanges) apply(change, base);
    m_entries = std::move(base);
    m_unreadChanges.clear();
    m_fileRead = true;
    m_keyUnavailable = false;
    // Comes last because write() encodes m_entries, which must already hold the merged result.
    if (m_writeOwed) write();
}

// Writes the whole list under the current versions, which is how a file of an earlier model moves
// on to this one. A failure is only logged: the entries stay in memory, and the next persist
// writes them all again.
void EmbeddingStore::write() {
    m_writeOwed = false;
    EmbeddingStorePayload payload;
    payload.schemaVersion = schemaVersion;
    payload.modelVersion = m_modelVersion;
    payload.entries = m_entries;
    if (const std::optional<HistoryCryptoError> failure = HistoryCrypto::writeEncrypted(
            payload.encode(), m_storeURL, HistoryCrypto::embeddingPurpose()))
        storeLog().error(QStringLiteral("Failed to persist embeddings: {}"),
                         {pub(failure->localizedDescription())});
}

void EmbeddingStore::removeFile() {
    // A file that is already absent counts as removed.
    if (::unlink(QFile::encodeName(m_storeURL).constData()) != 0 && errno != ENOENT)
        storeLog().error(QStringLiteral("Failed to remove embedding store: {}"),
                         {pub(QString::fromLocal8Bit(std::strerror(errno)))});
}

}  // namespace tavrine
