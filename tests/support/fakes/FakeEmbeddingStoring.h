#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QUuid>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/EmbeddingStoring.h"

namespace tavrine::test {

// An embedding store that does nothing but record what it was asked; it keeps every upserted
// vector (unless told to refuse or to throw) and finds nothing.
class FakeEmbeddingStoring final : public EmbeddingStoring {
public:
    QCoro::Task<void> load() override {
        ++loads;
        co_return;
    }
    QCoro::Task<void> remove(QSet<QUuid> ids) override {
        removals.push_back(std::move(ids));
        co_return;
    }
    QCoro::Task<void> reset() override {
        ++resets;
        co_return;
    }

    QCoro::Task<bool> upsert(QUuid id, EmbeddingVector vector, QString textHash) override {
        if (upsertThrows) throw std::runtime_error("upsert failed");
        if (refuses) co_return false;
        upserts.push_back(Upsert{id, std::move(vector), std::move(textHash)});
        co_return true;
    }
    QCoro::Task<void> persist() override {
        if (persistThrows) throw std::runtime_error("persist failed");
        ++persists;
        co_return;
    }
    bool refuses = false;
    bool upsertThrows = false;
    bool persistThrows = false;
    struct Upsert {
        QUuid id;
        EmbeddingVector vector;
        QString textHash;
    };
    std::vector<Upsert> upserts;
    int persists = 0;
    int loads = 0;
    int resets = 0;
    std::vector<QSet<QUuid>> removals;
};

}  // namespace tavrine::test
