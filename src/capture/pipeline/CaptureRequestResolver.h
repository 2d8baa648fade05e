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
    void forgetContext() { m_takenContext.reset(); }

    // The preset used when neither the category's nor the active preset exists.
    static CapturePreset makeFallbackPreset();

private:
    const AppSettings& m_settings;
    DetectContext m_detectContext;
    PresetForCategory m_presetForCategory;
    PresetByName m_presetByName;
    const Clock& m_clock;
    // Taken when the capture was asked for, used (and dropped) by the run's resolution.
    mutable std::optional<DetectedContext> m_takenContext;
};

}  // namespace tavrine
