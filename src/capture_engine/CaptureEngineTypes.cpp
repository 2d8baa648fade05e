/*
 * Turns the engine's errors and enum values into text. CaptureError holds a kind and a payload and
 * derives two texts from them: a sentence for the user and a shorter one for logs, which what()
 * also returns. localizedDescription chooses the text for an exception of any type, and the
 * caseName functions spell out enumerators. The switches have no default branch, so a compiler
 * that warns about unhandled enumerators can point at each place a new value needs.
 */
#include "capture_engine/CaptureEngineTypes.h"

namespace tavrine {

CaptureError::CaptureError(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)) {
    // Built last because logDescription reads both members. The bytes are stored since what()
    // returns a pointer that must stay valid as long as the exception does.
    m_what = logDescription().toUtf8();
}

QString CaptureError::errorDescription() const {
    switch (m_kind) {
        case Kind::invalidRegion:
            return QStringLiteral(
                "The selected capture area is invalid. Select a larger area and try again.");
        case Kind::timeout:
            // The payload opens the sentence, so it should read as its subject: "Window capture"
            // gives "Window capture timed out. Try again. If it keeps happening, restart Tavrine."
            return m_payload + QStringLiteral(" timed out. Try again. ") +
                   QStringLiteral("If it keeps happening, restart Tavrine.");
        case Kind::noContent:
            return m_payload + QStringLiteral(" did not produce an image. Try again.");
        case Kind::windowUnavailable:
            // The payload is left out here; the specific reason appears only in the log text.
            return QStringLiteral(
                "The selected window is no longer available. Pick the window again and retry.");
        case Kind::configurationFailed:
            return QStringLiteral(
                "Screen capture is unavailable in this session. Tavrine needs an X11 session "
                "(Wayland is not supported yet); log in to an X11 session or reinstall Tavrine, "
                "then try again.");
        case Kind::captureFailed:
            return QStringLiteral(
                "Capture failed before an image was produced. Try again. If it keeps happening, "
                "restart Tavrine.");
        case Kind::noDisplay:
            return QStringLiteral(
                "No display is available for capture. Connect a display and try again.");
        case Kind::noPermission:
            return QStringLiteral(
                "Screen capture is not available. Tavrine needs access to the X11 display; log in "
                "to an X11 session, then try again.");
        case Kind::cancelled:
            return QStringLiteral("Capture was cancelled.");
    }
    // Each kind returns above, so only a value outside the enum gets here.
    return {};
}

// Called from the constructor, so it may depend on m_kind and m_payload but not on m_what.
QString CaptureError::logDescription() const {
    switch (m_kind) {
        case Kind::invalidRegion:
            return QStringLiteral("Invalid capture region: ") + m_payload;
        case Kind::timeout:
            return m_payload + QStringLiteral(" timed out");
        case Kind::noContent:
            return m_payload + QStringLiteral(" returned no image content");
        case Kind::windowUnavailable:
        case Kind::configurationFailed:
        case Kind::captureFailed:
            // These payloads stand alone as the whole message. An empty one therefore gives an
            // empty log text and an empty what().
            return m_payload;
        case Kind::noDisplay:
            return QStringLiteral("No display found for capture");
        case Kind::noPermission:
            return QStringLiteral("Screen recording permission is required");
        case Kind::cancelled:
            return QStringLiteral("Capture was cancelled");
    }
    return {};
}

// Repeats the enumerator's spelling, independent of the wording of both descriptions. Renaming an
// enumerator does not change the string by itself.
QString CaptureError::caseName(Kind kind) {
    switch (kind) {
        case Kind::invalidRegion:
            return QStringLiteral("invalidRegion");
        case Kind::timeout:
            return QStringLiteral("timeout");
        case Kind::noContent:
            return QStringLiteral("noContent");
        case Kind::windowUnavailable:
            return QStringLiteral("windowUnavailable");
        case Kind::configurationFailed:
            return QStringLiteral("configurationFailed");
        case Kind::captureFailed:
            return QStringLiteral("captureFailed");
        case Kind::noDisplay:
            return QStringLiteral("noDisplay");
        case Kind::noPermission:
            return QStringLiteral("noPermission");
        case Kind::cancelled:
            return QStringLiteral("cancelled");
    }
    return {};
}

QString localizedDescription(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so no error is answered with an
    // empty string first.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        // This handler must stand before the std::exception one: CaptureError derives from it, and
        // the later handler would return the log text from what() instead of the user's sentence.
        return e.errorDescription();
    } catch (const ScreenCaptureServiceError& e) {
        return e.localizedDescription();
    } catch (const std::exception& e) {
        // CaptureCancellationError ends up here and gives "The operation was cancelled". The bytes
        // are read as UTF-8.
        return QString::fromUtf8(e.what());
    } catch (...) {
        // Catches thrown values that do not derive from std::exception, so nothing thrown by the
        // rethrow leaves this function.
        return QStringLiteral("Unknown error");
    }
}

// One of several overloads chosen by the enum's type, so callers use the same name for each of
// them.
QString caseName(SCKDisableReason reason) {
    switch (reason) {
        case SCKDisableReason::permissionDenied:
            return QStringLiteral("permissionDenied");
        case SCKDisableReason::missingEntitlements:
            return QStringLiteral("missingEntitlements");
        case SCKDisableReason::transientFailures:
            return QStringLiteral("transientFailures");
    }
    return {};
}

QString caseName(ScreenCaptureFailureContext context) {
    switch (context) {
        case ScreenCaptureFailureContext::captureOperation:
            return QStringLiteral("captureOperation");
        case ScreenCaptureFailureContext::freezeSnapshot:
            return QStringLiteral("freezeSnapshot");
        case ScreenCaptureFailureContext::shareableContentLookup:
            return QStringLiteral("shareableContentLookup");
    }
    return {};
}

QString caseName(ScreenRecordingState state) {
    switch (state) {
        case ScreenRecordingState::denied:
            return QStringLiteral("denied");
        case ScreenRecordingState::grantedNeedsValidation:
            return QStringLiteral("grantedNeedsValidation");
        case ScreenRecordingState::working:
            return QStringLiteral("working");
        case ScreenRecordingState::needsRelaunch:
            return QStringLiteral("needsRelaunch");
        case ScreenRecordingState::staleRecord:
            return QStringLiteral("staleRecord");
        case ScreenRecordingState::repairing:
            return QStringLiteral("repairing");
        case ScreenRecordingState::configurationFailed:
            // The same string as CaptureError's kind of that name, so the text alone does not tell
            // a state from an error.
            return QStringLiteral("configurationFailed");
    }
    return {};
}

QString caseName(ScreenCaptureAccessProbeResult result) {
    switch (result) {
        case ScreenCaptureAccessProbeResult::authorized:
            return QStringLiteral("authorized");
        case ScreenCaptureAccessProbeResult::userDeclined:
            return QStringLiteral("userDeclined");
        case ScreenCaptureAccessProbeResult::configurationFailure:
            // Ends in "Failure", unlike the "configurationFailed" of the state and the error kind;
            // a search for one does not find the other.
            return QStringLiteral("configurationFailure");
        case ScreenCaptureAccessProbeResult::transientFailure:
            return QStringLiteral("transientFailure");
    }
    return {};
}

QString caseName(ScreenCapturePermissionAlertAction action) {
    switch (action) {
        case ScreenCapturePermissionAlertAction::cancel:
            return QStringLiteral("cancel");
        case ScreenCapturePermissionAlertAction::openSystemSettings:
            return QStringLiteral("openSystemSettings");
        case ScreenCapturePermissionAlertAction::restartApp:
            return QStringLiteral("restartApp");
    }
    return {};
}

QString caseName(PermissionState state) {
    switch (state) {
        case PermissionState::neverGranted:
            return QStringLiteral("neverGranted");
        case PermissionState::grantedButFailing:
            return QStringLiteral("grantedButFailing");
        case PermissionState::confirmRepairRelaunch:
            return QStringLiteral("confirmRepairRelaunch");
    }
    // As in the other overloads, a value outside the enum gives an empty string rather than an
    // error.
    return {};
}

}  // namespace tavrine
