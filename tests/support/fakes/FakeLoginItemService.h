#pragma once

#include <QStringList>
#include <optional>

#include "platform/system/LoginItem.h"

namespace tavrine::test {

// A login item that records each call and answers with the failure the test set (none: success).
class FakeLoginItemService final : public LoginItemService {
public:
    std::optional<LoginItemError> registerLoginItem() override {
        calls << QStringLiteral("register");
        return registerFailure;
    }
    std::optional<LoginItemError> unregisterLoginItem() override {
        calls << QStringLiteral("unregister");
        return unregisterFailure;
    }

    std::optional<LoginItemError> registerFailure;
    std::optional<LoginItemError> unregisterFailure;
    QStringList calls;
};

}  // namespace tavrine::test
