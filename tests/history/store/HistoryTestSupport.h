/*
 * Supplies the history tests with three kinds of material: a repeatable key and nonce with plain
 * file access, predictable screenshot records with their encoded forms, and a fixture around an
 * in-memory key store. Records are derived from a number, so a test can compare ids and order
 * without keeping the originals. The fixture resets the store, the cached root key and the nonce
 * source before and after each test, because they are reached through static calls and outlive it.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <memory>

#include "history/store/HistoryCrypto.h"
#include "model/ScreenshotItem.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"

namespace tavrine::test {

// The fixed root key of the known-answer tests: bytes 00..1f.
inline SecureBuffer sequenceKey() {
    SecureBuffer key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    return key;
}

// The fixed nonce of the known-answer tests: bytes 00..0b.
inline QByteArray sequenceNonce() {
    QByteArray nonce(12, Qt::Uninitialized);
    for (int i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<char>(i);
    return nonce;
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

inline bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

inline unsigned modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A record with a recognisable id (…-0000000000nn) and fields derived from n.
inline ScreenshotItem makeItem(int n, const QString& title = {}) {
    ScreenshotItem item;
    // The number is printed in decimal and padded to twelve digits, so n = 10 ends in
    // 000000000010, not 00000000000a.
    item.id = QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
    item.timestamp =
        QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + n * 1000LL + 250, Qt::UTC);
    item.filePath = QStringLiteral("/home/u/Pictures/Tavrine/shot-%1.png").arg(n);
    item.fileName = QStringLiteral("shot-%1.png").arg(n);
    item.captureMode = QStringLiteral("area");
    item.width = 100 + n;
    item.height = 50 + n;
    // An empty title counts as none given: makeItem(7) is titled "Shot 7", so a record with an
    // empty title has to be set up by the caller.
    item.title = title.isEmpty() ? QStringLiteral("Shot %1").arg(n) : title;
    item.schemaVersion = 2;
    return item;
}

inline QList<ScreenshotItem> makeItems(int from, int count) {
    QList<ScreenshotItem> items;
    // The numbers ascend: makeItems(1, 3) gives records 1, 2 and 3, each a second later than the
    // one before. A count of 0 gives an empty list.
    for (int i = 0; i < count; ++i) items.append(makeItem(from + i));
    return items;
}

inline QByteArray encode(const QList<ScreenshotItem>& items) {
    return *ScreenshotItem::encodeList(items);
}

inline QList<QUuid> idsOf(const QList<ScreenshotItem>& items) {
    QList<QUuid> ids;
    for (const ScreenshotItem& item : items) ids.append(item.id);
    return ids;
}

// The JSON array of records with the record at index `damaged` losing its required "captureMode".
inline QByteArray encodeWithDamagedRecord(const QList<ScreenshotItem>& items, int damaged) {
    QJsonArray array = QJsonDocument::fromJson(encode(items)).array();
    // toObject returns a copy, so the change reaches the array only through the replace below. The
    // index must be that of an existing record.
    QJsonObject broken = array.at(damaged).toObject();
    broken.remove(QStringLiteral("captureMode"));
    array.replace(damaged, broken);
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

inline void drainEvents() {
    // Handling one event can queue another, hence several passes. It does not wait, so work still
    // running on another thread has to be awaited first.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Every test starts with an empty in-memory key store and no cached root key.
class HistoryCipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<InMemoryKeyStore>();
        KeychainHelper::setKeyStore(store);
        HistoryCrypto::resetForTesting();
        HistoryCrypto::setNonceSourceForTesting(nullptr);
    }
    void TearDown() override {
        HistoryCrypto::setNonceSourceForTesting(nullptr);
        HistoryCrypto::resetForTesting();
        KeychainHelper::setKeyStore(nullptr);
    }
    void putRootKey(const SecureBuffer& key) {
        store->put(HistoryCrypto::keychainService(), HistoryCrypto::rootKeyAccount(), key);
    }
    void useFixedNonce() {
        HistoryCrypto::setNonceSourceForTesting([] { return sequenceNonce(); });
    }

    std::shared_ptr<InMemoryKeyStore> store;
};

}  // namespace tavrine::test
