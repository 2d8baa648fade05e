/*
 * Works out which application a capture is credited to, from the active window or from the
 * capture's target. Both routes end in makeDetectedContext(), which gives a missing application no
 * name and `other`.
 */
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
    context.ownWindowInFront = isOwnWindow(context.window);
    return context;
}

DetectedContext detectContextAt(const CaptureTarget& target) {
    // A picked window wins: its area is then not looked at.
    if (target.window != 0) return makeDetectedContext(applicationOfWindow(target.window));
    if (target.area.isEmpty()) return makeDetectedContext(std::nullopt);
    // The area is in Qt coordinates, so it is converted to root pixels first.
    const quint32 window = topmostOtherWindowIn(rootPixelsOf(target.area));
    return makeDetectedContext(window ? applicationOfWindow(window) : std::nullopt);
}

}  // namespace tavrine
