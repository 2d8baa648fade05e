#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>

#include "TestEnvironment.h"
#include "enrichment/EmbeddingEngine.h"
#include "enrichment/EmbeddingStore.h"
#include "enrichment/SentenceEncoderModels.h"
#include "history/window/HistoryView.h"
#include "platform/language/TinyEncoderFile.h"

using namespace tavrine;

// Without the encoder's file nothing is embedded, and there is nothing to fall back on; once the
// file is there (an update put it back), the next text is embedded, by enrichment and search
// alike, without a restart.
TEST(SentenceEncoderModels, AMissingFileEmbedsNothingUntilItIsThere) {
    const QString path = test::makeTempFolder() + "/encoder.bin";
    EmbeddingEngine::EmbeddingResources resources(sentenceEncoderLoaders(path));
    EXPECT_FALSE(QCoro::waitFor(resources.wordEmbedding())->embedding);
    EXPECT_FALSE(QCoro::waitFor(EmbeddingEngine::embed(QStringLiteral("hello"), resources)));
    EXPECT_FALSE(QCoro::waitFor(EmbeddingEngine::embed(QStringLiteral("hello"), resources,
                                                       EmbeddingEngine::Priority::interactive)));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test::tinyFile(sentence_encoder::kInt8Rows));
    file.close();
    const auto stored = QCoro::waitFor(EmbeddingEngine::embed(QStringLiteral("hello"), resources));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 4u);
    EXPECT_EQ(QCoro::waitFor(EmbeddingEngine::embed(QStringLiteral("hello"), resources,
                                                    EmbeddingEngine::Priority::interactive)),
              stored);
}

// What the text means, not the words it shares: each query scores its screen above the history's
// minimum and above the other screen.
TEST(SentenceEncoderModels, TheBundledEncoderFindsScreensByMeaning) {
    const QString path =
        QCoreApplication::applicationDirPath() + "/../Tavrine.app/sentence-encoder.bin";
    if (!QFile::exists(path)) GTEST_SKIP() << "no sentence-encoder.bin was built";
    EmbeddingEngine::EmbeddingResources resources(sentenceEncoderLoaders(path));
    auto embed = [&resources](const char* text) {
        const auto v = QCoro::waitFor(EmbeddingEngine::embed(QString::fromUtf8(text), resources));
        EXPECT_TRUE(v) << text;
        return v.value_or(EmbeddingVector{});
    };
    const EmbeddingVector crash = embed(
        "NAME READY STATUS RESTARTS AGE api-7d9f 0/1 CrashLoopBackOff 14 41m Back-off restarting "
        "failed container");
    const EmbeddingVector pipeline = embed(
        "Pipelines #4821 main Failed test stage FAILED tests/test_checkout.py AssertionError: "
        "assert 90.0 == 85.5 1 failed, 212 passed");
    const EmbeddingVector restarting = embed("container keeps restarting");
    const EmbeddingVector broken = embed("ci build broken by a failing unit test");
    ASSERT_EQ(crash.size(), 384u);
    EXPECT_GE(EmbeddingStore::score(restarting, crash), HistoryView::semanticSearchMinimumScore);
    EXPECT_GT(EmbeddingStore::score(restarting, crash),
              EmbeddingStore::score(restarting, pipeline));
    EXPECT_GE(EmbeddingStore::score(broken, pipeline), HistoryView::semanticSearchMinimumScore);
    EXPECT_GT(EmbeddingStore::score(broken, pipeline), EmbeddingStore::score(broken, crash));
}
