#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "history/store/HistoryCrypto.h"
#include "model/ScreenshotItem.h"

namespace tavrine {

class Logger;

// The outcome of reading the history from storage.
struct HistoryLoadResult {
    enum class Source { file, defaultsEncrypted, defaultsLegacy };
    Source source;
    QList<ScreenshotItem> items;  // in stored order
    bool recovered = false;       // the list failed as a whole; the items were read one by one
};

// The lenient decoding of a history list.
struct DecodedHistory {
    QList<ScreenshotItem> items;
    bool recovered = false;
};

// Why reading found nothing, when it found a file it could not use.
struct HistoryStorageProblem {
    bool fileUnreadable = false;                    // a history file exists and gave no records
    std::optional<HistoryCryptoError> cryptoError;  // when it could not be decrypted
};

// Reading and decoding the stored history: pure functions of their arguments (plus the file and
// the key store), safe off the main thread. Log lines go to "com.tavrine.app" / "AppState".
class HistoryStorage {
public:
    HistoryStorage() = delete;

    // The file when it exists (failure: nothing, and the user-defaults copies are not consulted);
    // otherwise the encrypted user-defaults copy, then the plain one.
    static std::optional<HistoryLoadResult> loadHistoryFromStorage(
        const QString& fileURL, const std::optional<QByteArray>& encryptedDefaultsData,
        const std::optional<QByteArray>& legacyDefaultsData,
        HistoryStorageProblem* problem = nullptr);

    // The list as a whole, else record by record when the data is a JSON array of objects.
    static std::optional<DecodedHistory> decodeHistory(const QByteArray& data,
                                                       const QString& sourceLabel);

    // Keeps the first record of each id, in order.
    static QList<ScreenshotItem> removeDuplicateIDs(const QList<ScreenshotItem>& items,
                                                    int* dropped = nullptr);

    // Keeps the file's current content under a new name beside it, "<name>.<UTC time>.<kind>"
    // (a hard link where the file system allows, else a copy; never replacing anything), so that
    // a later replacement of the file leaves the old bytes there. Returns the new path.
    static std::optional<QString> keepCopy(const QString& path, const QString& kind,
                                           QString* error = nullptr);

    static const Logger& logger();
};

}  // namespace tavrine
