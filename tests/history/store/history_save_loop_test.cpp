// Not a test of its own: the child process of the x11 test that kills a writer with SIGKILL in
// the middle of a stream of saves. It runs only when TAVRINE_HISTORY_SAVE_LOOP names the history
// file; it then saves revision after revision (revision n holds records n..n+4) and appends n to
// the progress file after each completed save, until it is killed.
#include <gtest/gtest.h>

#include <QFile>

#include "HistoryTestSupport.h"
#include "history/store/HistoryPersistenceWorker.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/SecretServiceKeyStore.h"

using namespace tavrine;

TEST(HistorySaveLoopChild, SavesUntilKilled) {
    const QString path = qEnvironmentVariable("TAVRINE_HISTORY_SAVE_LOOP");
    const QString progressPath = qEnvironmentVariable("TAVRINE_HISTORY_SAVE_PROGRESS");
    if (path.isEmpty() || progressPath.isEmpty())
        GTEST_SKIP() << "runs only as the x11 test's child";
    KeychainHelper::setKeyStore(std::make_shared<SecretServiceKeyStore>());
    UserDefaults defaults;
    HistoryPersistenceWorker worker(defaults, "screenshotHistoryEncrypted", "screenshotHistory");
    worker.setFileVerified(path);  // this process is the file's only writer
    QFile progress(progressPath);
    ASSERT_TRUE(progress.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered));
    for (quint64 n = 1; n < 1'000'000; ++n) {
        QString error;
        ASSERT_TRUE(worker.persistSynchronously(
            test::encode(test::makeItems(static_cast<int>(n), 5)), path, n, &error))
            << qPrintable(error);
        progress.write(QByteArray::number(n) + '\n');
    }
}
