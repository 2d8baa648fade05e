#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

#include "model/ScreenshotItem.h"

namespace tavrine {

// Turns the history list, the search text and the ids found by meaning into the list the history
// window shows. Text search is a case-insensitive substring match over a record's descriptive
// fields; when the text matches nothing, the records found by meaning are shown instead, in the
// history's order. The last inputs and result are remembered, because the window asks on every
// redraw. Main thread only.
class HistorySearchModel {
public:
    struct CacheKey {
        QList<ScreenshotItem> items;
        QString searchText;
        QSet<QUuid> semanticResults;
        bool semanticSearchEnabled = false;

        // Equal when the lists match record by record in all 18 fields (not only in id), the
        // texts are equal, the id sets hold the same ids and the flags agree.
        bool operator==(const CacheKey& other) const;
    };

    // The list to show; recomputed only when an input changed.
    QList<ScreenshotItem> results(const QList<ScreenshotItem>& items, const QString& searchText,
                                  const QSet<QUuid>& semanticResults, bool semanticSearchEnabled);

    // The computation itself, without the cache: empty text gives the items unchanged; else the
    // items whose text matches; else, with semantic search on and ids given, the items whose id
    // is among them; else nothing.
    static QList<ScreenshotItem> filter(const QList<ScreenshotItem>& items,
                                        const QString& searchText,
                                        const QSet<QUuid>& semanticResults,
                                        bool semanticSearchEnabled);

    // True when any of title, source application, window title, recognised text, summary, file
    // name, tags and generated tags, lower-cased, contains query (already lower-cased).
    static bool matches(const ScreenshotItem& item, const QString& query);

    // Whether two records agree in every field.
    static bool sameContent(const ScreenshotItem& a, const ScreenshotItem& b);

    const std::optional<CacheKey>& cachedKey() const { return m_cachedKey; }
    const QList<ScreenshotItem>& cachedResult() const { return m_cachedResult; }
    // How many results did not come from the cache.
    int scanCount() const { return m_scanCount; }

private:
    class TextIndex;
    QList<ScreenshotItem> filterIndexed(const QList<ScreenshotItem>& items,
                                        const QString& searchText,
                                        const QSet<QUuid>& semanticResults,
                                        bool semanticSearchEnabled);

    // Each record's searched fields, lower-cased once and kept while the record's text is
    // unchanged, so typing in the search field does not lower-case the whole history again.
    std::shared_ptr<TextIndex> m_index;
    std::optional<CacheKey> m_cachedKey;
    QList<ScreenshotItem> m_cachedResult;
    int m_scanCount = 0;
};

}  // namespace tavrine
