#pragma once

#include <QHashFunctions>
#include <array>

namespace tavrine {

// The actions the quick-access panel offers on a fresh capture, in the panel's order.
enum class CaptureQuickAction : int {
    copy,      // copy the image
    save,      // save to disk
    markdown,  // copy as Markdown
    citation,  // copy with citation
    annotate,  // open the annotation editor
    pin,       // pin to the screen
    beautify,  // open beautify
    redact,    // review and mask personal data
    dismiss,   // close the panel
};

inline constexpr std::array<CaptureQuickAction, 9> kAllCaptureQuickActions = {
    CaptureQuickAction::copy,     CaptureQuickAction::save,     CaptureQuickAction::markdown,
    CaptureQuickAction::citation, CaptureQuickAction::annotate, CaptureQuickAction::pin,
    CaptureQuickAction::beautify, CaptureQuickAction::redact,   CaptureQuickAction::dismiss,
};

inline size_t qHash(CaptureQuickAction action, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(action), seed);
}

}  // namespace tavrine
