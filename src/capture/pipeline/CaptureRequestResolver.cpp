/*
 * Turns a capture mode into the full terms of one capture: source application, context, preset and
 * smart crop. takeContext() may run ahead of resolve() to fix which application was in front
 * before the capture changes that. resolve() uses up the taken context and the target, so both
 * serve one capture only.
 */
#include "capture/pipeline/CaptureRequestResolver.h"

#include <utility>

#include "model/AppSettings.h"

namespace tavrine {

CaptureRequestResolver::CaptureRequestResolver(const AppSettings& settings,
                                               DetectContext detectContext,
                                               PresetForCategory presetForCategory,
                                               PresetByName presetByName, const Clock& clock)
    : m_settings(settings),
      m_detectContext(std::move(detectContext)),
      m_presetForCategory(std::move(presetForCategory)),
      m_presetByName(std::move(presetByName)),
      m_clock(clock) {}

// The last resort when no lookup gives a preset. Each call creates a new id, so two fallback
// presets never compare as the same one by id.
CapturePreset CaptureRequestResolver::makeFallbackPreset() {
    CapturePreset preset;
    preset.id = QUuid::createUuid();
    preset.name = QStringLiteral("Quick Capture");
    preset.smartCropEnabled = true;
    preset.copyMode = CopyMode::image;
    preset.subfolder = std::nullopt;
    preset.isBuiltIn = false;
    return preset;
}

// A second call before resolve() replaces the first result. Without a detector the category is
// other and the application is unknown.
void CaptureRequestResolver::takeContext() const {
    m_takenContext =
        m_detectContext ? m_detectContext() : DetectedContext{std::nullopt, AppCategory::other};
}

CaptureRequestResolution CaptureRequestResolver::resolve(CaptureMode mode) const {
    if (!m_takenContext) takeContext();
    // Both values are cleared as they are read, so a later capture cannot inherit them.
    DetectedContext detected = *std::exchange(m_takenContext, std::nullopt);
    const CaptureTarget target = std::exchange(m_target, CaptureTarget{});
    // A picked window is always credited to its own application. An area, with window 0, is looked
    // up again only when one of our windows was in front; otherwise the application detected first
    // stands.
    if (m_detectContextAt && !target.isEmpty() &&
        (target.window != 0 || detected.ownWindowInFront)) {
        // The keyboard still goes back to the window that had it.
        DetectedContext credited = m_detectContextAt(target);
        credited.window = detected.window;
        credited.ownWindowInFront = detected.ownWindowInFront;
        detected = credited;
    }

    CaptureContext context;
    context.mode = mode;
    context.sourceAppName = detected.appName;
    context.sourceWindowTitle = std::nullopt;
    context.timestamp = m_clock.now();

    auto byName = [this](const QString& name) -> std::optional<CapturePreset> {
        return m_presetByName ? m_presetByName(name) : std::nullopt;
    };
    // With detection on, the order is category preset, active preset, fallback; with it off, the
    // category is not consulted.
    std::optional<CapturePreset> preset;
    if (m_settings.autoContextDetection()) {
        if (m_presetForCategory) preset = m_presetForCategory(detected.category);
        if (!preset) preset = byName(m_settings.activePreset());
    } else {
        preset = byName(m_settings.activePreset());
    }
    if (!preset) preset = makeFallbackPreset();

    // Either side can switch cropping off: setting on and preset off gives false.
    const bool smartCrop = m_settings.smartCropEnabled() && preset->smartCropEnabled;
    return CaptureRequestResolution{detected, context, *preset, smartCrop};
}

}  // namespace tavrine
