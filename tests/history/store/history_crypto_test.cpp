// The history cipher: known answers (computed independently with Python's `cryptography` package
// and `openssl kdf ... HKDF`), the accepted forms, the root key's life cycle and the file rules.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <thread>
#include <vector>

#include "HistoryTestSupport.h"
#include "TestEnvironment.h"
#include "history/store/HistoryCrypto.h"
#include "platform/security/CryptoPrimitives.h"

using namespace tavrine;
using tavrine::test::HistoryCipherTest;

namespace {

// fromHex skips characters that are not hex digits, so a mistyped constant shows up as a shorter
// array, not as an error.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Root key 00..1f, nonce 00..0b.
constexpr const char* kHistoryKey =
    "6ae4bb2ac9f7b4f1ab8125e376797ee25d19fd4de7290c7d671c7bb60eb4a554";
constexpr const char* kEmbeddingKey =
    "9168e07d604fabe32ca69299696d90afc20f0c8ffb852c7da71777256bab021a";
// A payload is one format byte (01), the 12-byte nonce, the ciphertext and a 16-byte
// authentication tag. With no plaintext that is 1 + 12 + 0 + 16 = 29 bytes; "[]" takes 31.
constexpr const char* kPayloadEmpty = "01000102030405060708090a0bc7ee37967c56e4ee2a60e46a6971d4d0";
constexpr const char* kPayloadEmptyList =
    "01000102030405060708090a0bf16d908e3613f5027c4af61e70a9156a8094";
constexpr const char* kPayloadOneRecord =
    "01000102030405060708090a0bf14b232cb5ae31c46e1d9373323dd2ba821ad39b6ee9160b5e1525e0";  // [{"id":"x"}]
// Same plaintext and nonce as kPayloadEmptyList; only the purpose key differs, and with it
// everything after the nonce.
constexpr const char* kEmbeddingPayloadEmptyList =
    "01000102030405060708090a0bb22e569fd4d645aabd521d1e4af4126afaff";
// "[]" sealed directly under the root key, no format byte (the oldest form).
constexpr const char* kRootBoxEmptyList =
    "000102030405060708090a0b1c5f15304c90e6fa11cf1afc669f581eeeff";

}  // namespace

TEST(HistoryCryptoKnownAnswers, PurposeKeysAreHkdfSha256OfTheRootKey) {
    const SecureBuffer root = test::sequenceKey();
    auto history = HistoryCrypto::derivePurposeKey(root, HistoryCrypto::historyPurpose());
    auto embedding = HistoryCrypto::derivePurposeKey(root, HistoryCrypto::embeddingPurpose());
    ASSERT_TRUE(history && embedding);
    EXPECT_EQ(history->toByteArray().toHex(), QByteArray(kHistoryKey));
    EXPECT_EQ(embedding->toByteArray().toHex(), QByteArray(kEmbeddingKey));
    // "No salt" is the RFC's salt of 32 zero bytes.
    auto zeroSalt = crypto::hkdfSha256(root, "history-encryption", 32, QByteArray(32, '\0'));
    ASSERT_TRUE(zeroSalt);
    // HMAC pads a short key with zeros, so no salt and 32 zero bytes must derive the same key.
    // This also ties historyPurpose() to the text "history-encryption": another text would derive
    // another key, and payloads sealed under the present one would no longer open.
    EXPECT_EQ(zeroSalt->toByteArray().toHex(), QByteArray(kHistoryKey));
}

TEST_F(HistoryCipherTest, KnownPayloadBytesForAFixedKeyAndNonce) {
    putRootKey(test::sequenceKey());
    useFixedNonce();
    struct Case {
        QByteArray plain;
        QString purpose;
        const char* payload;
    } cases[] = {
        {QByteArray(), HistoryCrypto::historyPurpose(), kPayloadEmpty},
        {"[]", HistoryCrypto::historyPurpose(), kPayloadEmptyList},
        {R"([{"id":"x"}])", HistoryCrypto::historyPurpose(), kPayloadOneRecord},
        {"[]", HistoryCrypto::embeddingPurpose(), kEmbeddingPayloadEmptyList},
    };
    for (const Case& c : cases) {
        // With key and nonce both fixed, encryption is deterministic and can be compared byte for
        // byte. Decrypting afterwards checks the other direction against the same constants.
        auto payload = HistoryCrypto::encrypt(c.plain, c.purpose);
        ASSERT_TRUE(payload.ok()) << qPrintable(payload.error().localizedDescription());
        EXPECT_EQ(payload.value().toHex(), QByteArray(c.payload)) << c.plain.constData();
        // 29 is the fixed overhead: format byte, nonce and tag. The ciphertext is as long as the
        // plaintext, so the 12-byte record list gives 41 bytes.
        EXPECT_EQ(payload.value().size(), c.plain.size() + 29);
        auto back = HistoryCrypto::decrypt(payload.value(), c.purpose);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), c.plain);
    }
}

TEST_F(HistoryCipherTest, WrittenFileHoldsExactlyThePayload) {
    putRootKey(test::sequenceKey());
    useFixedNonce();
    const QString path = test::makeTempFolder() + "/new/deeper/history.enc";
    // writeEncrypted returns an optional error, so a false result means success. Neither "new" nor
    // "deeper" exists yet; the write has to create both.
    ASSERT_FALSE(
        HistoryCrypto::writeEncrypted(R"([{"id":"x"}])", path, HistoryCrypto::historyPurpose()));
    EXPECT_EQ(test::readAll(path).toHex(), QByteArray(kPayloadOneRecord));
    EXPECT_EQ(test::modeOf(path), 0600u);
    // Both created levels must be private to the owner, not just the innermost folder.
    EXPECT_EQ(test::modeOf(QFileInfo(path).absolutePath()), 0700u);
    EXPECT_EQ(test::modeOf(QFileInfo(QFileInfo(path).absolutePath()).absolutePath()), 0700u);
}

TEST_F(HistoryCipherTest, OlderFormsStillDecrypt) {
    putRootKey(test::sequenceKey());
    // Dropping the leading 01 leaves 30 bytes that start with the nonce: 12 for the nonce, 2 of
    // ciphertext and 16 for the tag.
    const QByteArray purposeBox = hex(kPayloadEmptyList).mid(1);  // no format byte, purpose key
    const QByteArray rootBox = hex(kRootBoxEmptyList);            // no format byte, root key
    for (const QString& purpose :
         {HistoryCrypto::historyPurpose(), HistoryCrypto::embeddingPurpose()}) {
        // The oldest form was sealed with the root key itself, so the purpose passed in makes no
        // difference and the same box opens under both.
        auto r = HistoryCrypto::decrypt(rootBox, purpose);
        ASSERT_TRUE(r.ok()) << qPrintable(purpose);
        EXPECT_EQ(r.value(), QByteArray("[]"));
    }
    auto r = HistoryCrypto::decrypt(purposeBox, HistoryCrypto::historyPurpose());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), QByteArray("[]"));
    // The purpose-key box under another purpose opens under no form.
    auto wrong = HistoryCrypto::decrypt(purposeBox, HistoryCrypto::embeddingPurpose());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().code(), HistoryCryptoError::Code::authenticationFailure);
}

// No key is stored and no nonce is fixed here, so the first call makes the root key and each call
// draws its own nonce.
TEST_F(HistoryCipherTest, FreshNonceAndPurposeSeparation) {
    auto a = HistoryCrypto::encrypt("same", HistoryCrypto::historyPurpose());
    auto b = HistoryCrypto::encrypt("same", HistoryCrypto::historyPurpose());
    ASSERT_TRUE(a.ok() && b.ok());
    // Key and plaintext are the same in both calls, so differing payloads can only come from
    // differing nonces. Reusing a nonce under one key would break the cipher's secrecy.
    EXPECT_NE(a.value(), b.value());
    EXPECT_EQ(HistoryCrypto::decrypt(a.value(), HistoryCrypto::historyPurpose()).value(),
              QByteArray("same"));
    EXPECT_EQ(HistoryCrypto::decrypt(b.value(), HistoryCrypto::historyPurpose()).value(),
              QByteArray("same"));
    auto other = HistoryCrypto::decrypt(a.value(), HistoryCrypto::embeddingPurpose());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code(), HistoryCryptoError::Code::authenticationFailure);

    auto empty = HistoryCrypto::encrypt(QByteArray(), HistoryCrypto::historyPurpose());
    ASSERT_TRUE(empty.ok());
    // An empty plaintext still gives a full 29-byte payload, which keeps it apart from an empty
    // file: decrypt refuses zero bytes as too short.
    EXPECT_EQ(empty.value().size(), 29);
    EXPECT_EQ(static_cast<unsigned char>(empty.value().at(0)), 0x01);
    EXPECT_TRUE(
        HistoryCrypto::decrypt(empty.value(), HistoryCrypto::historyPurpose()).value().isEmpty());
}

TEST_F(HistoryCipherTest, DamagedAndShortInputs) {
    auto payload = HistoryCrypto::encrypt("[1,2,3]", HistoryCrypto::historyPurpose());
    ASSERT_TRUE(payload.ok());
    // Every flipped byte, the format byte included, is detected.
    for (int i = 0; i < payload.value().size(); ++i) {
        QByteArray damaged = payload.value();
        // XOR with 0x40 flips exactly one bit, so the byte is sure to change. The format byte goes
        // from 01 to 41, which must not let the rest open as one of the older forms.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x40);
        auto r = HistoryCrypto::decrypt(damaged, HistoryCrypto::historyPurpose());
        ASSERT_FALSE(r.ok()) << "byte " << i;
        EXPECT_EQ(r.error().code(), HistoryCryptoError::Code::authenticationFailure)
            << "byte " << i;
    }
    // The smallest box is 28 bytes, a 12-byte nonce and a 16-byte tag around no ciphertext.
    // Lengths 0 and 27 are therefore refused by size, while 28 and 29 are long enough to be tried
    // and then fail authentication.
    struct Case {
        QByteArray data;
        HistoryCryptoError::Code code;
    } cases[] = {
        {QByteArray(), HistoryCryptoError::Code::incorrectParameterSize},
        {QByteArray(27, '\x01'), HistoryCryptoError::Code::incorrectParameterSize},
        // 28 bytes starting with 0x01 skip format 1 (it needs 29) and are one whole box.
        {QByteArray(28, '\x01'), HistoryCryptoError::Code::authenticationFailure},
        {QByteArray(29, '\x01'), HistoryCryptoError::Code::authenticationFailure},
    };
    for (const Case& c : cases) {
        auto r = HistoryCrypto::decrypt(c.data, HistoryCrypto::historyPurpose());
        ASSERT_FALSE(r.ok()) << c.data.size();
        EXPECT_EQ(r.error().code(), c.code) << c.data.size();
    }
}

TEST_F(HistoryCipherTest, RootKeyIsMadeOnceSavedAndCached) {
    ASSERT_TRUE(HistoryCrypto::encrypt("x", HistoryCrypto::historyPurpose()).ok());
    // Service and account are written out instead of being taken from HistoryCrypto, so that
    // renaming either fails here. Under a new name the stored key would not be found, and files
    // sealed with it would stay closed.
    auto stored = store->value("com.tavrine.app.security", "ehrwpxo-erif-obm-w0");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 32u);
    EXPECT_EQ(store->saveCount(), 1);
    // The baseline is taken after the first call, which has to read the store. What matters is
    // that the count stays put from then on, not its value.
    const int reads = store->readCount();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(HistoryCrypto::encrypt("x", HistoryCrypto::historyPurpose()).ok());
    EXPECT_EQ(store->readCount(), reads);  // asked once per process
    auto key = HistoryCrypto::rootKey();
    ASSERT_TRUE(key.ok());
    // The cached key must equal the saved one; otherwise payloads written now could not be opened
    // by the next process.
    EXPECT_TRUE(key.value() == *stored);
}

TEST_F(HistoryCipherTest, ConcurrentFirstCallsShareOneKey) {
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. A failed call leaves its element empty, and that does not
    // decrypt below.
    std::vector<QByteArray> payloads(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < payloads.size(); ++i)
        threads.emplace_back([&payloads, i] {
            auto r = HistoryCrypto::encrypt("concurrent", HistoryCrypto::historyPurpose());
            if (r.ok()) payloads[i] = r.value();
        });
    for (auto& t : threads) t.join();
    // A second save would replace the first key, and whatever had been sealed under the first
    // could no longer be opened.
    EXPECT_EQ(store->saveCount(), 1);
    HistoryCrypto::resetForTesting();  // read the stored key back: every payload opens under it
    for (const QByteArray& p : payloads)
        EXPECT_EQ(HistoryCrypto::decrypt(p, HistoryCrypto::historyPurpose()).value(),
                  QByteArray("concurrent"));
}

TEST_F(HistoryCipherTest, KeyStoreOutcomesBecomeCipherErrors) {
    struct Case {
        const char* name;
        std::function<void(InMemoryKeyStore&)> arrange;
        HistoryCryptoError expected;
    } cases[] = {
        {"locked", [](InMemoryKeyStore& s) { s.setLocked(true); },
         HistoryCryptoError::keyStorageUnavailable()},
        {"read failure", [](InMemoryKeyStore& s) { s.setReadFailure(-25291); },
         HistoryCryptoError::keyReadFailed(-25291)},
        {"save needs interaction",
         [](InMemoryKeyStore& s) { s.setSaveFailure(KeychainHelperError::interactionRequired()); },
         HistoryCryptoError::keyStorageUnavailable()},
        {"save fails",
         [](InMemoryKeyStore& s) { s.setSaveFailure(KeychainHelperError::operationFailed(-36)); },
         HistoryCryptoError::keyWriteFailed("Keyring status -36")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new store and an empty cache. The previous case ended with a
        // successful encryption, and its cached key would hide the failure arranged next. The
        // arranging comes after this call because SetUp replaces the store.
        SetUp();
        c.arrange(*store);
        auto enc = HistoryCrypto::encrypt("x", HistoryCrypto::historyPurpose());
        ASSERT_FALSE(enc.ok());
        EXPECT_EQ(enc.error(), c.expected);
        // Forty bytes pass the size check, so the error seen is the key store's. The two save
        // cases show that decrypting with no stored key also tries to make and save one.
        auto dec = HistoryCrypto::decrypt(QByteArray(40, 'x'), HistoryCrypto::historyPurpose());
        ASSERT_FALSE(dec.ok());
        EXPECT_EQ(dec.error(), c.expected);
        EXPECT_EQ(store->itemCount(), 0);
        // Failures are not cached: once the store works, the next call succeeds.
        store->setLocked(false);
        store->setReadFailure(std::nullopt);
        store->setSaveFailure(std::nullopt);
        EXPECT_TRUE(HistoryCrypto::encrypt("x", HistoryCrypto::historyPurpose()).ok());
    }
    EXPECT_EQ(HistoryCryptoError::keyStorageUnavailable().localizedDescription(),
              QStringLiteral("Keyring unexpectedly required user interaction."));
    EXPECT_EQ(HistoryCryptoError::keyReadFailed(-25300).localizedDescription(),
              QStringLiteral("Keyring status -25300"));
}

TEST_F(HistoryCipherTest, WrongLengthKeyIsNeverReplaced) {
    // Sixteen bytes, where a root key has 32.
    const SecureBuffer shortKey(QByteArrayView("0123456789abcdef"));
    putRootKey(shortKey);
    // The second round shows that the refusal is lasting: the first must not have cached, padded
    // or replaced the key.
    for (int i = 0; i < 2; ++i) {
        auto r = HistoryCrypto::encrypt("x", HistoryCrypto::historyPurpose());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), HistoryCryptoError::Code::invalidKeyMaterial);
    }
    // putRootKey is not counted as a save, so a count above 0 would mean that the cipher had
    // written a key of its own. Overwriting the stored one would destroy it for good.
    EXPECT_EQ(store->saveCount(), 0);
    EXPECT_TRUE(*store->value(HistoryCrypto::keychainService(), HistoryCrypto::rootKeyAccount()) ==
                shortKey);
}

TEST_F(HistoryCipherTest, WriteRulesForFilesAndFolders) {
    const QString dir = test::makeTempFolder();
    const QString path = dir + "/history.enc";
    // Starts from an existing, world-readable file, to show that a write tightens the mode to 0600
    // and does not carry over the old 0644.
    ASSERT_TRUE(test::writeAll(path, "old contents"));
    ::chmod(QFile::encodeName(path).constData(), 0644);
    ASSERT_FALSE(HistoryCrypto::writeEncrypted("[]", path, HistoryCrypto::historyPurpose()));
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(HistoryCrypto::decrypt(test::readAll(path), HistoryCrypto::historyPurpose()).value(),
              QByteArray("[]"));
    // An existing folder keeps its mode.
    ::chmod(QFile::encodeName(dir).constData(), 0750);
    ASSERT_FALSE(HistoryCrypto::writeEncrypted("[1]", path, HistoryCrypto::historyPurpose()));
    EXPECT_EQ(test::modeOf(dir), 0750u);
    // No leftover temporary files.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // A key failure ends the write before the disk is touched.
    const QByteArray before = test::readAll(path);
    // Without this reset the key cached by the writes above would be used, the locked store would
    // not be asked and the write would succeed.
    HistoryCrypto::resetForTesting();
    store->setLocked(true);
    auto e = HistoryCrypto::writeEncrypted("[2]", path, HistoryCrypto::historyPurpose());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), HistoryCryptoError::Code::keyStorageUnavailable);
    EXPECT_EQ(test::readAll(path), before);
}

// Uses no fixture because the audit looks at file modes alone and needs no key.
TEST(HistoryCryptoAudit, PermissionFindings) {
    const QString dir = test::makeTempFolder();
    const QString path = dir + "/history.enc";
    // A payload file that does not exist yet is no finding. checkPermissions at the end of the
    // test is stricter and reports a path it cannot read.
    EXPECT_TRUE(HistoryCrypto::auditPayloadPermissions(path).isEmpty());
    ASSERT_TRUE(test::writeAll(path, "x"));
    struct Case {
        mode_t mode;
        QStringList findings;
    } cases[] = {
        {0600, {}},
        {0640,
         {"History encrypted payload file permission drift (" + path +
          "): expected 0600, got 0640"}},
        {0644,
         {"History encrypted payload file permission drift (" + path +
          "): expected 0600, got 0644"}},
    };
    for (const Case& c : cases) {
        ::chmod(QFile::encodeName(path).constData(), c.mode);
        EXPECT_EQ(HistoryCrypto::auditPayloadPermissions(path), c.findings);
        EXPECT_EQ(test::modeOf(path), static_cast<unsigned>(c.mode));  // the audit repairs nothing
    }
    QStringList findings;
    HistoryCrypto::checkPermissions(dir + "/missing", 0600, "Thing", findings);
    ASSERT_EQ(findings.size(), 1);
    // Compares the beginning only; what follows the colon is left unchecked.
    EXPECT_TRUE(
        findings[0].startsWith("Could not read permissions for Thing at " + dir + "/missing: "));
}

TEST(HistoryCryptoLocation, FilesLiveInTheDataFolder) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/some/data");
    // The variable has to be looked up on every call: the test changes it between two calls in one
    // process and expects a different folder each time.
    EXPECT_EQ(applicationSupportFileURL("history.enc"),
              QStringLiteral("/some/data/Tavrine/history.enc"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(applicationSupportFileURL("history.enc"),
              QDir::homePath() + "/.local/share/Tavrine/history.enc");
    qputenv("XDG_DATA_HOME", saved);
    EXPECT_EQ(HistoryCrypto::keychainService(), QStringLiteral("com.tavrine.app.security"));
}

// Both encrypted stores leave a file alone when the key could not be had, and treat it as damaged
// only when the key was had and the bytes do not open with it.
TEST(HistoryCryptoErrorKinds, KeyUnavailableOnlyForKeyStoreAndLibraryFailures) {
    // A stored key of the wrong length counts as unavailable, since it says nothing about the
    // file's bytes. A full disk does not: the fault lies with the file, not the key. Rating a key
    // failure as false here would have an intact file taken for a damaged one.
    const struct {
        HistoryCryptoError error;
        bool keyUnavailable;
    } cases[] = {
        {HistoryCryptoError::keyStorageUnavailable(), true},
        {HistoryCryptoError::keyReadFailed(-25300), true},
        {HistoryCryptoError::keyWriteFailed(QStringLiteral("no")), true},
        {HistoryCryptoError::invalidKeyMaterial(), true},
        {HistoryCryptoError::cryptoLibraryFailure(), true},
        {HistoryCryptoError::missingCombinedBox(), false},
        {HistoryCryptoError::incorrectParameterSize(), false},
        {HistoryCryptoError::authenticationFailure(), false},
        {HistoryCryptoError::fileSystem(QStringLiteral("disk full")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.isKeyUnavailable(), c.keyUnavailable)
            << c.error.localizedDescription().toStdString();
}
