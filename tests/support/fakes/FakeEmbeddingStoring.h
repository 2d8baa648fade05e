#pragma once

#include <QCoroTask>
#include <QSet>
#include <QUuid>
#include <utility>
#include <vector>

#include "model/EmbeddingStoring.h"

namespace tavrine::test {

// An embedding store that does nothing but count what it was asked.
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

    int loads = 0;
    int resets = 0;
    std::vector<QSet<QUuid>> removals;
};

}  // namespace tavrine::test
