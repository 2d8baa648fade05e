#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "capture/pipeline/AppCategory.h"
#include "capture/pipeline/DetectedContext.h"
#include "model/CaptureContext.h"
#include "model/CaptureMode.h"
#include "model/CapturePreset.h"
#include "platform/foundation/Clock.h"

namespace tavrine {

class AppSettings;

// What one capture run works with: the application in front, the run's context, the preset that
// governs it and whether smart crop applies.
struct CaptureRequestResolution {
    DetectedContext detectedContext;
    CaptureContext captureContext;
    CapturePreset preset;
    bool smartCropEnabled = false;
};

// Turns a capture mode into a resolution at the start of every run. Reads the settings anew on
// every call; the only state it keeps is the context taken when the capture was asked for.
// Main thread.
class CaptureRequestResolver final {
public:
    using DetectContext = std::function<DetectedContext()>;
    using DetectContextAt = std::function<DetectedContext(const CaptureTarget&)>;
    using PresetForCategory = std::function<std::optional<CapturePreset>(AppCategory)>;
    using PresetByName = std::function<std::optional<CapturePreset>(const QString&)>;

    CaptureRequestResolver(const AppSettings& settings, DetectContext detectContext,
                           PresetForCategory presetForCategory, PresetByName presetByName,
                           const Clock& clock);

    // Never fails: a missing application gives no name and `other`; missing presets give a fresh
    // "Quick Capture" preset with smart crop on and copy mode image, not added to the list.
    CaptureRequestResolution resolve(CaptureMode mode) const;

    // Reads the application in front now, when a capture is asked for and before any overlay
    // of ours takes the keyboard (or the window manager, meanwhile, hands it to another window
    // of ours); the next resolve() credits the capture to it instead of reading again.
    void takeContext() const;
    bool hasTakenContext() const { return m_takenContext.has_value(); }
    // Forgets the context taken (the request ended without a run).
    void forgetContext() {
        m_takenContext.reset();
        m_target = {};
    }
    // How the application of a capture's target is read (see setCaptureTarget); without it the
    // window in front is credited with every capture.
    void setDetectContextAt(DetectContextAt detectContextAt) {
        m_detectContextAt = std::move(detectContextAt);
    }
    // What the next run captures, once the user has chosen it. The next resolve() credits a
    // window pick to the picked window's application, and any capture taken while one of our
    // windows was in front to the application of the topmost other window in its area; else the
    // context taken stands.
    void setCaptureTarget(CaptureTarget target) { m_target = std::move(target); }

    // The preset used when neither the category's nor the active preset exists.
    static CapturePreset makeFallbackPreset();

private:
    const AppSettings& m_settings;
    DetectContext m_detectContext;
    PresetForCategory m_presetForCategory;
    PresetByName m_presetByName;
    const Clock& m_clock;
    DetectContextAt m_detectContextAt;
    // Set for the next run, used (and dropped) by its resolution.
    mutable CaptureTarget m_target;
    // Taken when the capture was asked for, used (and dropped) by the run's resolution.
    mutable std::optional<DetectedContext> m_takenContext;
};

}  // namespace tavrine
