// The key stores behind KeychainHelper, without a Secret Service (that one is tested against a
// real gnome-keyring in the x11 tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "HistoryTestSupport.h"
#include "TestEnvironment.h"
#include "platform/security/FileKeyStore.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"
#include "platform/security/SecretServiceKeyStore.h"

using namespace tavrine;

namespace {

// Puts the key stores through one shared contract and then checks what is particular to each.
// checkContract() saves, replaces, reads and removes items in a store that must start empty, and
// it leaves "acct2" behind, which the in-memory and file tests go on to use. Saving returns an
// error or nothing, so a false result means success; reading returns a kind that keeps "not found"
// apart from "failure". Further tests cover the store installed in KeychainHelper, which is shared
// by the whole process, and the copying and clearing of SecureBuffer.
SecureBuffer bytes(const char* text) {
    return SecureBuffer(QByteArrayView(text));
}

// The same contract for every store that can run here.
void checkContract(KeyStore& store) {
    EXPECT_EQ(store.readData("svc", "acct").kind(), KeychainReadResult::Kind::notFound);
    ASSERT_FALSE(store.save(bytes("first"), "svc", "acct"));
    ASSERT_FALSE(store.save(bytes("second"), "svc", "acct"));  // replaces, one item
    ASSERT_FALSE(store.save(bytes("other"), "svc", "acct2"));
    auto r = store.readData("svc", "acct");
    ASSERT_EQ(r.kind(), KeychainReadResult::Kind::found);
    EXPECT_EQ(r.data().toByteArray(), QByteArray("second"));
    EXPECT_EQ(store.readData("svc", "acct2").data().toByteArray(), QByteArray("other"));
    store.remove("svc", "acct");
    store.remove("svc", "acct");  // removing what is gone does nothing
    EXPECT_EQ(store.readData("svc", "acct").kind(), KeychainReadResult::Kind::notFound);
    // Removal is by service and account together: the neighbour under the same service must
    // survive.
    EXPECT_EQ(store.readData("svc", "acct2").kind(), KeychainReadResult::Kind::found);
}

}  // namespace

TEST(KeyStoreBackends, InMemoryStoreKeepsTheContract) {
    InMemoryKeyStore store;
    checkContract(store);
    store.setLocked(true);
    // The item exists, and a locked store must say so differently from notFound. A caller that
    // took "locked" for "no key yet" might create a new key and lose access to the old data.
    EXPECT_EQ(store.readData("svc", "acct2").kind(), KeychainReadResult::Kind::interactionRequired);
    EXPECT_EQ(store.save(bytes("x"), "svc", "acct2"), KeychainHelperError::interactionRequired());
}

TEST(KeyStoreBackends, FileStoreKeepsTheContractWithPrivateFiles) {
    const QString dir = test::makeTempFolder() + "/keys";
    FileKeyStore store(dir);
    checkContract(store);
    // The folder did not exist before, so its mode is the one the store gave it: access for the
    // owner alone.
    EXPECT_EQ(test::modeOf(dir), 0700u);
    const QString item = store.itemPath("svc", "acct2");
    EXPECT_TRUE(item.startsWith(dir + "/"));
    EXPECT_EQ(test::modeOf(item), 0600u);
    // Names with path characters stay inside the folder.
    ASSERT_FALSE(store.save(bytes("v"), "../../escape", "a/b"));
    // One file is the "acct2" item left by the contract check, the other the item just saved. Had
    // the name been used as a path, the second would lie outside this folder.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 2);
}

TEST(KeyStoreBackends, FileStoreRefusesLinksAndOversizedItems) {
    const QString dir = test::makeTempFolder() + "/keys";
    FileKeyStore store(dir);
    ASSERT_FALSE(store.save(bytes("v"), "svc", "real"));
    const QString target = store.itemPath("svc", "real");
    const QString link = store.itemPath("svc", "link");
    // The link leads to a valid item in the same folder, so the refusal is due to the link itself
    // and not to where it points.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
    EXPECT_EQ(store.readData("svc", "link").kind(), KeychainReadResult::Kind::failure);
    // Written past the store, directly to the item's path, to get a size that reading must reject.
    // The status is decode, which marks the item as unusable rather than absent.
    ASSERT_TRUE(test::writeAll(store.itemPath("svc", "big"), QByteArray(5000, 'x')));
    auto big = store.readData("svc", "big");
    EXPECT_EQ(big.kind(), KeychainReadResult::Kind::failure);
    EXPECT_EQ(big.status(), keychain_status::decode);
}

TEST(KeyStoreBackends, SecretServiceWithoutSessionBusIsUnavailable) {
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // Removed before the store is made, so that it cannot pick up the bus of the session running
    // the tests.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The isolated runtime folder has no "bus" socket.
    SecretServiceKeyStore store;
    auto r = store.readData("svc", "acct");
    EXPECT_EQ(r.kind(), KeychainReadResult::Kind::failure);
    EXPECT_EQ(r.status(), keychain_status::notAvailable);
    EXPECT_EQ(store.save(bytes("x"), "svc", "acct"),
              KeychainHelperError::operationFailed(keychain_status::notAvailable));
    // Puts the variable back for later tests in this process, but only if it was set. The checks
    // above are all EXPECT, so a failing one still reaches this line.
    if (!bus.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

TEST(KeyStoreBackends, HelperUsesTheInstalledStore) {
    auto store = std::make_shared<InMemoryKeyStore>();
    KeychainHelper::setKeyStore(store);
    ASSERT_FALSE(KeychainHelper::save(bytes("v"), "svc", "acct"));
    EXPECT_EQ(KeychainHelper::readData("svc", "acct").data().toByteArray(), QByteArray("v"));
    KeychainHelper::deleteItem("svc", "acct");
    EXPECT_EQ(KeychainHelper::readData("svc", "acct").kind(), KeychainReadResult::Kind::notFound);
    // The installed store is global; this one must not remain in use for the tests that follow.
    KeychainHelper::setKeyStore(nullptr);
}

TEST(SecureBuffers, CopyCompareAndWipe) {
    SecureBuffer a(QByteArrayView("secret"));
    SecureBuffer b = a;
    EXPECT_TRUE(a == b);
    // Writing to the copy must leave the first buffer as it was, which shows that the two do not
    // share memory.
    b.data()[0] = 'S';
    EXPECT_TRUE(a != b);
    SecureBuffer moved = std::move(a);
    EXPECT_EQ(moved.size(), 6u);
    // A move has to empty its source, so that the secret is not held in two places.
    EXPECT_TRUE(a.isEmpty());
    moved.clear();
    EXPECT_TRUE(moved.isEmpty());

    QByteArray plain("key bytes");
    char* raw = plain.data();
    secureWipe(plain);
    EXPECT_TRUE(plain.isEmpty());
    (void)raw;  // the buffer itself is released; its content was overwritten first
}
