#pragma once

#include <QString>

namespace tavrine {

// The capture sound: the freedesktop sound theme's "camera-shutter" event played through
// libcanberra (PulseAudio or ALSA, whichever the desktop uses). Playing never blocks and never
// fails loudly: without a sound server or theme the sound is skipped and the reason logged once.
class CaptureSound {
public:
    // The sound theme event played for a capture.
    static inline const QString eventID = QStringLiteral("camera-shutter");

    // Plays the capture sound. Main thread.
    static void play();
};

}  // namespace tavrine
