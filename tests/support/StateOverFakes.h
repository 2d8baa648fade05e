#pragma once

// The application's state as the tests of the panels, the distribution and the review use it: its
// defaults in memory, its history file in a fresh folder behind a history store that keeps
// nothing, embeddings kept nowhere, and the test's FakeTime as its clock and scheduler.
#include <memory>

#include "FakeTime.h"
#include "TestEnvironment.h"
#include "fakes/FakeEmbeddingStoring.h"
#include "fakes/FakeHistoryPersisting.h"
#include "model/AppState.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine::test {

struct StateOverFakes {
    explicit StateOverFakes(FakeTime& time)
        : state{*defaults,
                makeTempFolder(QStringLiteral("data")) + QStringLiteral("/history.enc"),
                std::make_shared<FakeHistoryPersisting>(),
                std::make_shared<FakeEmbeddingStoring>(),
                time,
                time} {}

    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppState state;
};

}  // namespace tavrine::test
