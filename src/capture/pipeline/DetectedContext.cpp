#include "capture/pipeline/DetectedContext.h"

namespace tavrine {

DetectedContext makeDetectedContext(const std::optional<FrontmostApplicationInfo>& application) {
    if (!application) return DetectedContext{std::nullopt, AppCategory::other};
    return DetectedContext{
        application->localizedName,
        AppCategory::forBundleIdentifier(application->bundleIdentifier.value_or(QString()))};
}

DetectedContext detectContext() {
    DetectedContext context = makeDetectedContext(frontmostApplication());
    context.window = activeWindow();
    return context;
}

}  // namespace tavrine
