/*
 * Filters the screenshot history by a search text and remembers the last answer. Each item's text
 * fields and tags are searched for the lower-cased query, and the set of semantic results is used
 * just when no item matched that way. Hits keep the order of the given list. results() compares
 * its inputs with those of the previous scan and runs filter() again when something differs.
 */
#include "history/HistorySearchModel.h"

#include <QStringView>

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
        // Lower-casing ASCII text keeps its length, so a longer query cannot be inside it.
        if (ascii) return false;
    }
    const char16_t* text = candidate.utf16();
    const qsizetype n = candidate.size();
    const char16_t* q = query.utf16();
    const qsizetype m = query.size();
    // An empty query is contained in any text; leaving here also keeps q[0] below from being read.
    if (m == 0) return true;

    // Only the candidate is lowered here; the query must arrive in lower case, or its capitals
    // would never match.
    auto lowerAscii = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? c + 32 : c; };
    const char16_t first = q[0];
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c >= 0x80) return candidate.toString().toLower().contains(query);
        // The scan goes on even where the query no longer fits, because a later non-ASCII
        // character can still send the text to the full Unicode test above. For "abc" in "xABC", i
        // = 1 fits (1 + 3 <= 4) and j runs to 3, a match.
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

}  // namespace

// Decides whether a cached result may still stand for an item. A field that matches() reads has to
// be compared here too, or an edit to it would leave an outdated result in use.
bool HistorySearchModel::sameContent(const ScreenshotItem& a, const ScreenshotItem& b) {
    return a.id == b.id && a.timestamp == b.timestamp && a.filePath == b.filePath && a.fileName == b.fileName &&
           a.sourceAppName == b.sourceAppName && a.sourceWindowTitle == b.sourceWindowTitle &&
           a.captureMode == b.captureMode && a.presetName == b.presetName && a.ocrText == b.ocrText &&
           a.width == b.width && a.height == b.height && a.title == b.title && a.tags == b.tags &&
           a.schemaVersion == b.schemaVersion && a.smartFileName == b.smartFileName && a.summary == b.summary &&
           a.autoTags == b.autoTags && a.embeddingVersion == b.embeddingVersion;
}

bool HistorySearchModel::CacheKey::operator==(const CacheKey& other) const {
    if (semanticSearchEnabled != other.semanticSearchEnabled || searchText != other.searchText ||
        semanticResults != other.semanticResults || items.size() != other.items.size())
        return false;
    // Items are compared position by position, so a mere change of order also counts as different;
    // the result follows the list's order and would otherwise be stale.
    for (qsizetype i = 0; i < items.size(); ++i)
        if (!sameContent(items.at(i), other.items.at(i))) return false;
    return true;
}

// Expects a query already in lower case. The query has to lie within one field or one tag; words
// spread over title and tags do not match together.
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

QList<ScreenshotItem> HistorySearchModel::filter(const QList<ScreenshotItem>& items, const QString& searchText,
                                                 const QSet<QUuid>& semanticResults, bool semanticSearchEnabled) {
    if (searchText.isEmpty()) return items;
    const QString query = searchText.toLower();
    QList<ScreenshotItem> hits;
    for (const ScreenshotItem& item : items)
        if (matches(item, query)) hits.append(item);
    if (!hits.isEmpty()) return hits;
    // Reached when the text search found nothing. A single text hit is therefore enough to keep
    // the semantic results out of the answer.
    if (semanticSearchEnabled && !semanticResults.isEmpty() && !items.isEmpty()) {
        for (const ScreenshotItem& item : items)
            if (semanticResults.contains(item.id)) hits.append(item);
    }
    return hits;
}

QList<ScreenshotItem> HistorySearchModel::results(const QList<ScreenshotItem>& items, const QString& searchText,
                                                  const QSet<QUuid>& semanticResults, bool semanticSearchEnabled) {
    CacheKey key{items, searchText, semanticResults, semanticSearchEnabled};
    if (m_cachedKey && *m_cachedKey == key) return m_cachedResult;
    ++m_scanCount;
    // filter() reads the original arguments, not the key, so the key can be moved away afterwards.
    // It is stored once the new result is in place, which keeps the stored key and result a pair.
    m_cachedResult = filter(items, searchText, semanticResults, semanticSearchEnabled);
    m_cachedKey = std::move(key);
    return m_cachedResult;
}

}  // namespace tavrine
