#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <variant>
#include <vector>

#include "model/EmbeddingStoring.h"
#include "platform/concurrency/SerialExecutor.h"

namespace tavrine {

// One stored vector: the embedding of a screenshot's recognised text.
struct EmbeddingEntry {
    QUuid screenshotID;
    EmbeddingVector vector;
    // The enrichment's fingerprint of the embedded text; kept as it is, never read here.
    QString textHash;
    bool operator==(const EmbeddingEntry&) const = default;
};

// What the store file holds once opened: a JSON object with "schemaVersion", "modelVersion" and
// "entries" (each {"screenshotID": upper-case UUID text, "vector": [numbers], "textHash": text}).
// Reading needs all six keys, in any order, ignores others and accepts lower-case UUIDs.
struct EmbeddingStorePayload {
    int schemaVersion = 1;
    int modelVersion = 0;
    std::vector<EmbeddingEntry> entries;

    QByteArray encode() const;
    static std::optional<EmbeddingStorePayload> decode(const QByteArray& json, QString* error);
};

// The vectors of the history's screenshots, kept in memory in insertion order (an updated entry
// moves to the end) and mirrored whole into "embeddings.enc", sealed by the history cipher under
// the store's own purpose. Every operation runs alone on the store's serial executor.
//
// The store never writes a file it has not read: until the file has been read (or found absent,
// discarded or reset), changes are applied in memory and remembered, and a write they ask for is
// put off. When the file is then read, its entries come first and the remembered changes are
// applied on top, in their order, before the owed write. Once the file is known (read, or
// removed by a reset), a load reads nothing again: memory then holds the file and every change
// since. A file that cannot be opened because the key is not available stays on disk untouched;
// the store says so once and asks the key store no more until the key is to be had (another
// part of the program has read it) or a load asks again, and the next write after that reads the
// file first. It is discarded only when it was opened with the key and failed to authenticate or
// decode, or holds another layout or a later model version. A file of an earlier model version is
// read for the list of its screenshots alone: their vectors do not compare with the current
// model's and are never searched; the enrichment computes them again (coverage() lists them as
// outdated until each is replaced or removed), and the next write puts the file under the current
// version, without them. Vectors with a number that is not finite are refused.
class EmbeddingStore final : public EmbeddingStoring {
public:
    static constexpr int schemaVersion = 1;

    // "embeddings.enc" in the program's data folder.
    static QString defaultStoreURL();

    // Starts empty; nothing is read until load(). Without a location the default one is used.
    EmbeddingStore(std::optional<QString> storeURL, int modelVersion);
    ~EmbeddingStore() override;

    QCoro::Task<void> load() override;
    QCoro::Task<void> loadForHistory(QSet<QUuid> screenshotIDs) override;
    QCoro::Task<void> remove(QSet<QUuid> screenshotIDs) override;
    QCoro::Task<void> reset() override;
    QCoro::Task<bool> upsert(QUuid screenshotID, EmbeddingVector vector, QString textHash) override;
    QCoro::Task<void> persist() override;
    QCoro::Task<std::optional<EmbeddingCoverage>> coverage() override;
    QCoro::Task<QList<EmbeddingSearchHit>> search(EmbeddingVector query, int limit,
                                                  double minimumScore) override;

    // The entries in store order.
    QCoro::Task<std::vector<EmbeddingEntry>> entries();

    const QString& storeURL() const { return m_storeURL; }
    int modelVersion() const { return m_modelVersion; }

    // Cosine similarity, 0 for an empty query, different lengths or a zero vector on either side.
    static double score(const EmbeddingVector& query, const EmbeddingVector& stored);
    // The search over a list of entries (see EmbeddingStoring::search).
    static QList<EmbeddingSearchHit> nearest(const std::vector<EmbeddingEntry>& entries,
                                             const EmbeddingVector& query, int limit,
                                             double minimumScore);

private:
    using Change = std::variant<EmbeddingEntry, QSet<QUuid>>;

    // Executor-only. `history`, when given, is what the entries read from the file are kept to.
    void loadNow(const std::optional<QSet<QUuid>>& history);
    bool upsertNow(EmbeddingEntry entry);
    void removeNow(const QSet<QUuid>& ids);
    void persistNow();
    void resetNow();
    void readFile(const std::optional<QSet<QUuid>>& history = std::nullopt);
    void adopt(std::vector<EmbeddingEntry> base,
               const std::optional<QSet<QUuid>>& history = std::nullopt);
    void write();
    void removeFile();
    static void apply(const Change& change, std::vector<EmbeddingEntry>& entries);

    const QString m_storeURL;
    const int m_modelVersion;
    std::vector<EmbeddingEntry> m_entries;
    // Screenshots whose vector in the file read is of an earlier model, not yet replaced.
    QSet<QUuid> m_outdated;
    bool m_fileRead = false;        // the file's content (or absence) is known
    bool m_loadRequested = false;   // load() has run at least once
    bool m_writeOwed = false;       // a write was asked for before the file was read
    bool m_keyUnavailable = false;  // the last read found no key; said once, not asked again
    std::vector<Change> m_unreadChanges;
    // Declared last: destroyed first, after its queued work.
    SerialExecutor m_executor;
};

}  // namespace tavrine
