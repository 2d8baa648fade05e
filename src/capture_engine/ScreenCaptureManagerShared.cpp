// The process-wide engine. Kept apart so that only code that uses it needs the system defaults of
// the permission operations.
#include <mutex>

#include "capture_engine/ScreenCaptureManager.h"

namespace tavrine {

namespace {

std::mutex& authorityMutex() {
    static std::mutex m;
    return m;
}

ScreenCaptureManager::PreflightAuthorityProvider& sharedAuthority() {
    static ScreenCaptureManager::PreflightAuthorityProvider authority;
    return authority;
}

}  // namespace

void ScreenCaptureManager::setSharedPreflightAuthority(PreflightAuthorityProvider authority) {
    std::lock_guard lock(authorityMutex());
    sharedAuthority() = std::move(authority);
}

ScreenCaptureManager& ScreenCaptureManager::shared() {
    static ScreenCaptureManager* instance = [] {
        Collaborators c;
        c.permissionDependencies = ScreenCapturePermissionDependencies::live();
        c.cgPreflightAuthorityProvider = [] {
            PreflightAuthorityProvider authority;
            {
                std::lock_guard lock(authorityMutex());
                authority = sharedAuthority();
            }
            return authority ? authority() : true;
        };
        return new ScreenCaptureManager(std::move(c));
    }();
    return *instance;
}

}  // namespace tavrine
