#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "model/HistoryPersistence.h"
#include "model/ScreenshotItem.h"

namespace tavrine::test {

// A history worker that queues writes until the test runs them, in any order, with the worker's
// revision rule. The synchronous write runs every queued write first, like the real executor.
// Left alone, it keeps the writes queued and never touches a disk.
class FakeHistoryPersisting final : public HistoryPersisting {
public:
    struct Write {
        QByteArray payload;
        QString path;
        quint64 revision = 0;
    };

    QCoro::Task<void> persist(QByteArray payload, QString path, quint64 revision) override {
        queued.push_back({std::move(payload), std::move(path), revision});
        co_return;
    }

    bool persistSynchronously(const QByteArray& payload, const QString& path, quint64 revision,
                              QString* error) override {
        ++synchronousWrites;
        runQueued();
        if (failSynchronous) {
            if (error) *error = QStringLiteral("disk full");
            return false;
        }
        if (!apply({payload, path, revision})) {
            if (error) *error = QStringLiteral("dropped as older");
            return false;
        }
        return true;
    }

    // Runs one queued write (by position) on the "executor".
    void run(size_t index) {
        Write w = queued.at(index);
        queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(index));
        apply(w);
    }
    void runQueued() {
        while (!queued.empty()) run(0);
    }

    bool apply(const Write& w) {
        if (w.revision < latestRevisionRequested) return false;
        latestRevisionRequested = w.revision;
        file = w;
        writtenRevisions.push_back(w.revision);
        return true;
    }

    // The records in the "file".
    QList<ScreenshotItem> fileItems() const {
        if (!file) return {};
        return ScreenshotItem::decodeList(file->payload).value_or(QList<ScreenshotItem>{});
    }

    std::vector<Write> queued;
    std::vector<quint64> writtenRevisions;
    std::optional<Write> file;
    quint64 latestRevisionRequested = 0;
    int synchronousWrites = 0;
    bool failSynchronous = false;
};

}  // namespace tavrine::test
