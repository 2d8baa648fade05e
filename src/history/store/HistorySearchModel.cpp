#include "history/store/HistorySearchModel.h"

#include <QHash>
#include <QStringView>
#include <array>
#include <cstring>
#include <vector>

namespace tavrine {

namespace {

// Lower-cases like QString::toLower (the locale-independent Unicode mapping) and tests for the
// query, without allocating for the usual all-ASCII text.
bool containsLowered(QStringView candidate, QStringView query) {
    if (query.size() > candidate.size()) {
        // Lower-casing can lengthen a string (rarely); only then can a longer query still match.
        bool ascii = true;
        for (QChar c : candidate)
            if (c.unicode() >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) return false;
    }
    const char16_t* text = candidate.utf16();
    const qsizetype n = candidate.size();
    const char16_t* q = query.utf16();
    const qsizetype m = query.size();
    if (m == 0) return true;

    auto lowerAscii = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? c + 32 : c; };
    const char16_t first = q[0];
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c >= 0x80) return candidate.toString().toLower().contains(query);
        if (lowerAscii(c) != first || i + m > n) continue;
        qsizetype j = 1;
        for (; j < m; ++j) {
            const char16_t t = text[i + j];
            if (t >= 0x80) return candidate.toString().toLower().contains(query);
            if (lowerAscii(t) != q[j]) break;
        }
        if (j == m) return true;
    }
    return false;
}

bool containsLowered(const std::optional<QString>& candidate, const QString& query) {
    return candidate && containsLowered(QStringView(*candidate), QStringView(query));
}

bool same(const QString& a, const QString& b) {
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

bool same(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (!a || !b) return !a && !b;
    return same(*a, *b);
}

bool same(const QStringList& a, const QStringList& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!same(a.at(i), b.at(i))) return false;
    return true;
}

// 0xFF never occurs in UTF-8, so a query cannot match across two fields.
constexpr char kFieldSeparator = '\xFF';

void appendLowered(QByteArray& blob, const QString& text) {
    blob += text.toLower().toUtf8();
    blob += kFieldSeparator;
}

}  // namespace

// The lower-cased searched fields of every record, as UTF-8 joined by a separator byte. A substring
// of a record's lower-cased text is a substring of its bytes (UTF-8 keeps character boundaries),
// and the separator keeps a match inside one field. Each record's bytes are kept by id while its
// fields are unchanged, and the whole text is rebuilt only when the list itself changed, so that
// typing in the search field costs one scan of the text.
class HistorySearchModel::TextIndex {
public:
    // The indices of the records whose text contains query (lower-cased UTF-8), in order.
    std::vector<qsizetype> search(const QList<ScreenshotItem>& items, const QByteArray& query) {
        if (items.constData() != m_items.constData() || items.size() != m_items.size())
            rebuild(items);
        std::vector<qsizetype> hits;
        const qsizetype m = query.size();
        const qsizetype n = m_text.size();
        if (m == 0 || m > n) return hits;
        // Look for the query's rarest byte with memchr, then compare the whole query around it.
        qsizetype k = 0;
        for (qsizetype i = 1; i < m; ++i)
            if (byteWeight(static_cast<unsigned char>(query[i])) <
                byteWeight(static_cast<unsigned char>(query[k])))
                k = i;
        const char* text = m_text.constData();
        const char* q = query.constData();
        const char key = q[k];
        qsizetype record = 0;
        qsizetype from = 0;  // earliest start of a match still to consider
        while (from + m <= n) {
            const void* found =
                std::memchr(text + from + k, key, static_cast<size_t>(n - m - from + 1));
            if (found == nullptr) break;
            const qsizetype start = static_cast<const char*>(found) - text - k;
            if (std::memcmp(text + start, q, static_cast<size_t>(m)) != 0) {
                from = start + 1;
                continue;
            }
            while (m_starts[static_cast<size_t>(record) + 1] <= start) ++record;
            hits.push_back(record);
            from = m_starts[static_cast<size_t>(record) + 1];  // on to the next record
        }
        return hits;
    }

private:
    struct Entry {
        std::optional<QString> title, sourceAppName, sourceWindowTitle, ocrText, summary;
        QString fileName;
        QStringList tags, autoTags;
        QByteArray lowered;
        quint64 generation = 0;
    };

    const QByteArray& loweredText(const ScreenshotItem& item) {
        Entry& e = m_entries[item.id];
        e.generation = m_generation;
        if (e.lowered.isEmpty() || !same(e.title, item.title) ||
            !same(e.sourceAppName, item.sourceAppName) ||
            !same(e.sourceWindowTitle, item.sourceWindowTitle) || !same(e.ocrText, item.ocrText) ||
            !same(e.summary, item.summary) || !same(e.fileName, item.fileName) ||
            !same(e.tags, item.tags) || !same(e.autoTags, item.autoTags)) {
            e.title = item.title;
            e.sourceAppName = item.sourceAppName;
            e.sourceWindowTitle = item.sourceWindowTitle;
            e.ocrText = item.ocrText;
            e.summary = item.summary;
            e.fileName = item.fileName;
            e.tags = item.tags;
            e.autoTags = item.autoTags;
            e.lowered.clear();
            for (const std::optional<QString>* field :
                 {&item.title, &item.sourceAppName, &item.sourceWindowTitle, &item.ocrText,
                  &item.summary})
                if (*field) appendLowered(e.lowered, **field);
            appendLowered(e.lowered, item.fileName);
            for (const QString& tag : item.tags) appendLowered(e.lowered, tag);
            for (const QString& tag : item.autoTags) appendLowered(e.lowered, tag);
        }
        return e.lowered;
    }

    void rebuild(const QList<ScreenshotItem>& items) {
        ++m_generation;
        m_items = items;
        std::vector<QByteArray> texts;
        texts.reserve(static_cast<size_t>(items.size()));
        qsizetype total = 0;
        for (const ScreenshotItem& item : items) {
            texts.push_back(loweredText(item));
            total += texts.back().size();
        }
        // One buffer, kept from rebuild to rebuild, filled in place.
        if (m_text.capacity() < total) m_text.reserve(total + total / 4);
        m_text.resize(total);
        m_starts.clear();
        m_starts.reserve(texts.size() + 1);
        char* out = m_text.data();
        qsizetype at = 0;
        for (const QByteArray& text : texts) {
            m_starts.push_back(at);
            std::memcpy(out + at, text.constData(), static_cast<size_t>(text.size()));
            at += text.size();
        }
        m_starts.push_back(at);
        // Forget records that are no longer in the list.
        if (m_entries.size() > items.size())
            for (auto it = m_entries.begin(); it != m_entries.end();)
                it = it->generation == m_generation ? std::next(it) : m_entries.erase(it);
    }

    // How common a byte is in lower-cased text (rough letter frequencies): the search looks for
    // the query's least common byte first.
    static int byteWeight(unsigned char c) {
        static const std::array<int, 256> weights = [] {
            std::array<int, 256> w{};
            w.fill(3);
            for (int c = 0x80; c < 0x100; ++c) w[static_cast<size_t>(c)] = 5;
            const char* letters = "etaoinsrhldcumfpgwybvkxjqz";
            const int letterWeights[] = {100, 70, 65, 60, 60, 60, 55, 50, 40, 35, 30, 25, 25,
                                         20,  20, 17, 16, 15, 15, 12, 9,  6,  2,  1,  1,  1};
            for (int i = 0; letters[i]; ++i)
                w[static_cast<unsigned char>(letters[i])] = letterWeights[i];
            for (char d = '0'; d <= '9'; ++d) w[static_cast<unsigned char>(d)] = 10;
            for (char p : {'.', ',', '-', '_', '/', ':'}) w[static_cast<unsigned char>(p)] = 10;
            w[' '] = 180;
            w['\n'] = 20;
            w[0xFF] = 40;
            return w;
        }();
        return weights[c];
    }

    QHash<QUuid, Entry> m_entries;
    quint64 m_generation = 0;
    QList<ScreenshotItem> m_items;    // the list the text was built from (shares its data)
    QByteArray m_text;                // every record's bytes, in list order
    std::vector<qsizetype> m_starts;  // where each record's bytes start, and the end
};

bool HistorySearchModel::sameContent(const ScreenshotItem& a, const ScreenshotItem& b) {
    return a.id == b.id && a.width == b.width && a.height == b.height &&
           a.schemaVersion == b.schemaVersion && a.embeddingVersion == b.embeddingVersion &&
           a.timestamp == b.timestamp && same(a.filePath, b.filePath) &&
           same(a.fileName, b.fileName) && same(a.sourceAppName, b.sourceAppName) &&
           same(a.sourceWindowTitle, b.sourceWindowTitle) && same(a.captureMode, b.captureMode) &&
           same(a.presetName, b.presetName) && same(a.ocrText, b.ocrText) &&
           same(a.title, b.title) && same(a.tags, b.tags) &&
           same(a.smartFileName, b.smartFileName) && same(a.summary, b.summary) &&
           same(a.autoTags, b.autoTags);
}

bool HistorySearchModel::CacheKey::operator==(const CacheKey& other) const {
    if (semanticSearchEnabled != other.semanticSearchEnabled || searchText != other.searchText ||
        semanticResults != other.semanticResults || items.size() != other.items.size())
        return false;
    // The same list (shared data) holds the same records.
    if (items.constData() == other.items.constData()) return true;
    for (qsizetype i = 0; i < items.size(); ++i)
        if (!sameContent(items.at(i), other.items.at(i))) return false;
    return true;
}

bool HistorySearchModel::matches(const ScreenshotItem& item, const QString& query) {
    if (containsLowered(item.title, query)) return true;
    if (containsLowered(item.sourceAppName, query)) return true;
    if (containsLowered(item.sourceWindowTitle, query)) return true;
    if (containsLowered(item.ocrText, query)) return true;
    if (containsLowered(item.summary, query)) return true;
    if (containsLowered(QStringView(item.fileName), QStringView(query))) return true;
    for (const QString& tag : item.tags)
        if (containsLowered(QStringView(tag), QStringView(query))) return true;
    for (const QString& tag : item.autoTags)
        if (containsLowered(QStringView(tag), QStringView(query))) return true;
    return false;
}

QList<ScreenshotItem> HistorySearchModel::filter(const QList<ScreenshotItem>& items,
                                                 const QString& searchText,
                                                 const QSet<QUuid>& semanticResults,
                                                 bool semanticSearchEnabled) {
    if (searchText.isEmpty()) return items;
    const QString query = searchText.toLower();
    QList<ScreenshotItem> hits;
    for (const ScreenshotItem& item : items)
        if (matches(item, query)) hits.append(item);
    if (!hits.isEmpty()) return hits;
    if (semanticSearchEnabled && !semanticResults.isEmpty() && !items.isEmpty()) {
        for (const ScreenshotItem& item : items)
            if (semanticResults.contains(item.id)) hits.append(item);
    }
    return hits;
}

QList<ScreenshotItem> HistorySearchModel::filterIndexed(const QList<ScreenshotItem>& items,
                                                        const QString& searchText,
                                                        const QSet<QUuid>& semanticResults,
                                                        bool semanticSearchEnabled) {
    if (searchText.isEmpty()) return items;
    const QByteArray query = searchText.toLower().toUtf8();
    if (!m_index) m_index = std::make_shared<TextIndex>();
    const std::vector<qsizetype> found = m_index->search(items, query);
    QList<ScreenshotItem> hits;
    hits.reserve(static_cast<qsizetype>(found.size()));
    for (const qsizetype i : found) hits.append(items.at(i));
    if (!hits.isEmpty()) return hits;
    if (semanticSearchEnabled && !semanticResults.isEmpty() && !items.isEmpty()) {
        for (const ScreenshotItem& item : items)
            if (semanticResults.contains(item.id)) hits.append(item);
    }
    return hits;
}

QList<ScreenshotItem> HistorySearchModel::results(const QList<ScreenshotItem>& items,
                                                  const QString& searchText,
                                                  const QSet<QUuid>& semanticResults,
                                                  bool semanticSearchEnabled) {
    CacheKey key{items, searchText, semanticResults, semanticSearchEnabled};
    if (m_cachedKey && *m_cachedKey == key) return m_cachedResult;
    ++m_scanCount;
    m_cachedResult = filterIndexed(items, searchText, semanticResults, semanticSearchEnabled);
    m_cachedKey = std::move(key);
    return m_cachedResult;
}

}  // namespace tavrine
