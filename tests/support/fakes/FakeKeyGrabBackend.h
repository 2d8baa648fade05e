#pragma once

#include <QSet>

#include "platform/x11/KeyGrabber.h"

namespace tavrine::test {

// Records the chords grabbed; a chord in `taken` is refused as another client's (grabFailed
// while it is asked for, as the X11 grabber reports it). The test presses chords by hand.
class FakeKeyGrabBackend final : public KeyGrabBackend {
public:
    bool grab(const KeyChord& chord) override {
        ++grabs;
        grabbed.insert(chord);
        if (taken.contains(chord)) Q_EMIT grabFailed(chord);
        return true;
    }
    void ungrab(const KeyChord& chord) override { grabbed.remove(chord); }
    bool isAvailable() const override { return available; }

    // The key of a grabbed chord goes down; nothing happens for one not grabbed.
    void press(const KeyChord& chord) {
        if (grabbed.contains(chord)) Q_EMIT pressed(chord);
    }

    QSet<KeyChord> grabbed;
    QSet<KeyChord> taken;
    bool available = true;
    int grabs = 0;
};

}  // namespace tavrine::test
