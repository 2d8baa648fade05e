// The history file: the encrypted envelope as read from disk, and the plaintext record list
// inside it. The first byte picks the layer: 0 opens the rest as an envelope, 1 decodes the rest
// as the plaintext list, anything else seals the rest first and then opens and decodes it.
#include <memory>

#include "FuzzSupport.h"
#include "history/store/HistoryCrypto.h"
#include "history/store/HistoryStorage.h"
#include "platform/security/InMemoryKeyStore.h"
#include "platform/security/KeychainHelper.h"

using namespace tavrine;

namespace {

void decodeRecords(const QByteArray& plain) {
    const auto decoded = HistoryStorage::decodeHistory(plain, QStringLiteral("fuzz"));
    if (!decoded) return;
    int dropped = 0;
    const QList<ScreenshotItem> unique =
        HistoryStorage::removeDuplicateIDs(decoded->items, &dropped);
    FUZZ_CHECK(unique.size() + dropped == decoded->items.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    static const bool keyStoreReady = [] {
        KeychainHelper::setKeyStore(std::make_shared<InMemoryKeyStore>());
        return true;
    }();
    (void)keyStoreReady;
    if (size == 0) return 0;
    const QByteArray rest = fuzz::bytes(data + 1, size - 1);
    switch (data[0]) {
        case 0: {
            const auto opened = HistoryCrypto::decrypt(rest, HistoryCrypto::historyPurpose());
            if (opened) decodeRecords(opened.value());
            break;
        }
        case 1:
            decodeRecords(rest);
            break;
        default: {
            const auto sealed = HistoryCrypto::encrypt(rest, HistoryCrypto::historyPurpose());
            FUZZ_CHECK(sealed.ok());
            FUZZ_CHECK(sealed.value().size() == rest.size() + HistoryCrypto::payloadOverhead);
            const auto opened =
                HistoryCrypto::decrypt(sealed.value(), HistoryCrypto::historyPurpose());
            FUZZ_CHECK(opened.ok() && opened.value() == rest);
            // Any damaged byte makes the envelope fail to open.
            QByteArray damaged = sealed.value();
            damaged[static_cast<qsizetype>(rest.size() % damaged.size())] ^= 0x01;
            FUZZ_CHECK(!HistoryCrypto::decrypt(damaged, HistoryCrypto::historyPurpose()).ok());
            decodeRecords(opened.value());
            break;
        }
    }
    return 0;
}
