/*
 * Pins the wording and equality of the capture engine's plain value types. A CaptureError has one
 * text for the user and another for logs, and what() repeats the log text. The tests build errors
 * through the factory functions and compare whole strings, so changed wording in a listed case
 * fails here. The rest covers the defaults and equality of PermissionUIModel, and the names and
 * descriptions that enum values and exceptions turn into.
 */
#include <gtest/gtest.h>

#include "capture_engine/CaptureEngineTypes.h"

using namespace tavrine;

namespace {

// One row of the table: an error and the exact texts expected of it, held as UTF-8 and decoded
// before they are compared with a QString.
struct TextCase {
    CaptureError error;
    const char* userText;
    const char* logText;
};

TEST(CaptureErrorTest, UserAndLogTextsPerCase) {
    // The timeout argument is pasted in unchanged, so an empty name leaves both texts starting
    // with a space. noContent also puts its argument into both texts, while windowUnavailable,
    // configurationFailed and captureFailed use theirs as the whole log text and keep it out of
    // the user text.
    const TextCase cases[] = {
        {CaptureError::invalidRegion(QStringLiteral("(10.0, 20.0, 0.0, 50.0)")),
         "The selected capture area is invalid. Select a larger area and try again.",
         "Invalid capture region: (10.0, 20.0, 0.0, 50.0)"},
        {CaptureError::timeout(QStringLiteral("screencapture")),
         "screencapture timed out. Try again. If it keeps happening, restart Tavrine.",
         "screencapture timed out"},
        {CaptureError::timeout(QString()),
         " timed out. Try again. If it keeps happening, restart Tavrine.", " timed out"},
        {CaptureError::noContent(QStringLiteral("screencapture output file")),
         "screencapture output file did not produce an image. Try again.",
         "screencapture output file returned no image content"},
        {CaptureError::windowUnavailable(QStringLiteral("gone")),
         "The selected window is no longer available. Pick the window again and retry.", "gone"},
        {CaptureError::configurationFailed(
             QStringLiteral("X server capture is unavailable for this build")),
         "Screen capture is unavailable in this session. Tavrine needs an X11 session (Wayland is "
         "not "
         "supported yet); log in to an X11 session or reinstall Tavrine, then try again.",
         "X server capture is unavailable for this build"},
        {CaptureError::captureFailed(QStringLiteral("screencapture exited with status 1")),
         "Capture failed before an image was produced. Try again. If it keeps happening, restart "
         "Tavrine.",
         "screencapture exited with status 1"},
        {CaptureError::noDisplay(),
         "No display is available for capture. Connect a display and try again.",
         "No display found for capture"},
        {CaptureError::noPermission(),
         "Screen capture is not available. Tavrine needs access to the X11 display; log in to an "
         "X11 "
         "session, then try again.",
         "Screen recording permission is required"},
        {CaptureError::cancelled(), "Capture was cancelled.", "Capture was cancelled"},
    };
    for (const auto& c : cases) {
        // Adds the error kind to a failure message, since all rows share the expectations below.
        // The two timeout rows get the same name.
        SCOPED_TRACE(CaptureError::caseName(c.error.kind()).toStdString());
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.userText));
        EXPECT_EQ(c.error.logDescription(), QString::fromUtf8(c.logText));
        // what() returns a C string, so the characters must be compared; plain equality would
        // compare addresses.
        EXPECT_STREQ(c.error.what(), c.logText);
    }
}

TEST(CaptureErrorTest, PayloadFreeUserTextsIgnoreThePayload) {
    EXPECT_EQ(CaptureError::invalidRegion(QStringLiteral("a")).errorDescription(),
              CaptureError::invalidRegion(QStringLiteral("b")).errorDescription());
    EXPECT_EQ(CaptureError::windowUnavailable(QStringLiteral("a")).errorDescription(),
              CaptureError::windowUnavailable(QStringLiteral("b")).errorDescription());
    EXPECT_EQ(CaptureError::configurationFailed(QStringLiteral("a")).errorDescription(),
              CaptureError::configurationFailed(QStringLiteral("b")).errorDescription());
    EXPECT_EQ(CaptureError::captureFailed(QStringLiteral("a")).errorDescription(),
              CaptureError::captureFailed(QStringLiteral("b")).errorDescription());
    // The payload still counts for equality: these two errors show the user the same text but
    // differ in their arguments.
    EXPECT_NE(CaptureError::captureFailed(QStringLiteral("a")),
              CaptureError::captureFailed(QStringLiteral("b")));
}

TEST(PermissionUIModelTest, EqualityFieldByField) {
    PermissionUIModel a;
    // These defaults are the baseline: b starts as a copy of them and then departs from them in
    // one field at a time.
    EXPECT_EQ(a.status, ScreenRecordingState::grantedNeedsValidation);
    EXPECT_FALSE(a.guidanceText);
    PermissionUIModel b = a;
    EXPECT_EQ(a, b);
    b.isAlertCooldownActive = true;
    EXPECT_NE(a, b);
    // Clears the cooldown flag again, so that guidanceText is the only difference in the next
    // check.
    b = a;
    b.guidanceText = QStringLiteral("x");
    EXPECT_NE(a, b);
    a.guidanceText = QStringLiteral("x");
    EXPECT_EQ(a, b);
}

TEST(CaptureEngineTypesTest, CaseNamesForLogLines) {
    EXPECT_EQ(caseName(ScreenCaptureFailureContext::freezeSnapshot), "freezeSnapshot");
    EXPECT_EQ(caseName(ScreenCaptureFailureContext::shareableContentLookup),
              "shareableContentLookup");
    EXPECT_EQ(caseName(ScreenRecordingState::staleRecord), "staleRecord");
    EXPECT_EQ(caseName(ScreenCaptureAccessProbeResult::transientFailure), "transientFailure");
    // A CaptureError is described by its user text, which ends in a full stop here; the log text
    // has none.
    EXPECT_EQ(localizedDescription(std::make_exception_ptr(CaptureError::cancelled())),
              "Capture was cancelled.");
    // A service error is described by its message alone, without the error code.
    EXPECT_EQ(localizedDescription(std::make_exception_ptr(ScreenCaptureServiceError(
                  ScreenCaptureServiceError::kProtocolError, QStringLiteral("X error 8")))),
              "X error 8");
}

}  // namespace
