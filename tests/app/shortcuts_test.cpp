/*
 * Tests global shortcuts with a fake in place of the real key grabs, so that the tests fire the
 * key signals themselves. A released chord travels from the fake through ShortcutCenter and
 * HotKeyManager to the router, whose handler appends the resulting command to a list that the
 * tests compare. Nothing is grabbed until registerShortcuts() runs, so a test that expects grabs
 * calls it first. The table tests pin the conversions between key codes, keysyms, modifier masks
 * and JSON on which that path rests, and the recorder tests enter from the other end, with key
 * events typed into the widget.
 */
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <vector>

#include "LogCapture.h"
#include "app/HotKeyManager.h"
#include "model/AppCommandRouter.h"
#include "model/UserDefaultsShortcutStore.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/ShortcutCenter.h"
#include "platform/x11/ShortcutRecorder.h"

namespace tavrine {
namespace {

// Records grabs; the test presses and releases chords by hand.
class FakeKeyGrabBackend final : public KeyGrabBackend {
public:
    // Reports success even for a chord in `taken` and announces the failure by signal instead, so
    // a test of a refused grab exercises the grabFailed path and not the return value. The chord
    // stays in `grabbed` either way.
    bool grab(const KeyChord& chord) override {
        grabbed.insert(chord);
        if (taken.contains(chord)) Q_EMIT grabFailed(chord);
        return true;
    }
    void ungrab(const KeyChord& chord) override { grabbed.remove(chord); }
    bool isAvailable() const override { return true; }

    // Emits only for a chord that is grabbed at this moment. A test that releases a chord nobody
    // registered therefore sends no command and fails at its check of `sent`.
    void release(const KeyChord& chord) {
        if (grabbed.contains(chord)) Q_EMIT released(chord);
    }

    QSet<KeyChord> grabbed;
    // Chords to be treated as held by another program. Fill it before the grab happens, since
    // grab() looks here only once, at the time of the call.
    QSet<KeyChord> taken;
};

const KeyChord kCtrlAltC{XK_c, xmod::control | xmod::alt};
const KeyChord kCtrlAltW{XK_w, xmod::control | xmod::alt};
const KeyChord kCtrlAltF{XK_f, xmod::control | xmod::alt};
const KeyChord kShiftSuperR{XK_r, xmod::shift | xmod::super};

// Member order matters: the centre uses `defaults` and `notifications`, and the manager uses the
// centre and the router, so each is declared after what it refers to and destroyed before it.
class ShortcutFixture : public ::testing::Test {
protected:
    ShortcutFixture() {
        auto b = std::make_unique<FakeKeyGrabBackend>();
        // The raw pointer is taken before the move, because the centre owns the backend
        // afterwards. It stays usable as long as `center` lives.
        backend = b.get();
        center = std::make_unique<ShortcutCenter>(defaults, std::move(b), &notifications);
        manager = std::make_unique<HotKeyManager>(*center, router);
        router.registerHandler([this](const AppCommand& c) { sent.push_back(c); });
    }

    UserDefaults defaults;
    NotificationCenter notifications;
    FakeKeyGrabBackend* backend = nullptr;
    std::unique_ptr<ShortcutCenter> center;
    AppCommandRouter router;
    std::unique_ptr<HotKeyManager> manager;
    std::vector<AppCommand> sent;
    test::LogCapture logs;
};

TEST(ShortcutKeys, TablesRoundTrip) {
    // Each row is checked in both directions, so a code entered in only one of the two lookup
    // tables fails here.
    const struct {
        int code;
        quint32 keysym;
        const char* text;
    } keys[] = {{8, XK_c, "C"},      {13, XK_w, "W"},
                {3, XK_f, "F"},      {15, XK_r, "R"},
                {20, XK_3, "3"},     {21, XK_4, "4"},
                {23, XK_5, "5"},     {0x2B, XK_comma, ","},
                {0x60, XK_F5, "F5"}, {0x31, XK_space, "Space"},
                {0x7E, XK_Up, "↑"},  {0x52, XK_KP_0, "Num 0"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.code);
        EXPECT_EQ(shortcutkeys::keysymFor(k.code), k.keysym);
        EXPECT_EQ(shortcutkeys::carbonKeyCodeFor(k.keysym), k.code);
        EXPECT_EQ(shortcutkeys::keyText(k.code), QString::fromUtf8(k.text));
    }
    // Both cases of a letter lead to the same key: XK_c and XK_C each give 8. The unknown inputs
    // below give 0, an empty string or no value, depending on the function.
    EXPECT_EQ(shortcutkeys::carbonKeyCodeFor(XK_C), 8);  // upper-case keysym
    EXPECT_EQ(shortcutkeys::keysymFor(0x0A), 0u);        // no key here
    EXPECT_EQ(shortcutkeys::keyText(999), QString());
    EXPECT_FALSE(shortcutkeys::carbonKeyCodeFor(XK_Num_Lock).has_value());
}

TEST(ShortcutKeys, ModifierFormsAgree) {
    // control + option as event flags, carbon bits and X masks.
    const Shortcut s = Shortcut::fromEventFlags(8, 0xC0000);
    // 0xC0000 is 0x40000 (control) plus 0x80000 (option). The carbon form of the same pair is 4096
    // + 2048 = 6144, the number that the stored JSON and the other tests use.
    EXPECT_EQ(s.carbonModifiers, carbon::controlKey | carbon::optionKey);
    EXPECT_EQ(s.carbonModifiers, 6144);
    EXPECT_EQ(s.modifierFlags(), 0xC0000u);
    EXPECT_EQ(shortcutkeys::xModifiersFor(s.carbonModifiers), xmod::control | xmod::alt);
    // 0x120000 is 0x20000 (shift) plus 0x100000 (command), which becomes 512 + 256 = 768 in carbon
    // bits. Command is Super on X and Meta in Qt.
    const Shortcut r = Shortcut::fromEventFlags(15, 0x120000);
    EXPECT_EQ(r.carbonModifiers, carbon::shiftKey | carbon::cmdKey);
    EXPECT_EQ(shortcutkeys::xModifiersFor(r.carbonModifiers), xmod::shift | xmod::super);
    // Lock bits in an X mask have no carbon counterpart and must drop out; otherwise the same
    // chord would compare as different while Num Lock is on.
    EXPECT_EQ(shortcutkeys::carbonModifiersFor(xmod::shift | xmod::super | 0x10 /* Num Lock */),
              r.carbonModifiers);
    EXPECT_EQ(s.displayText(), QStringLiteral("Ctrl+Alt+C"));
    EXPECT_EQ(r.displayText(), QStringLiteral("Shift+Super+R"));
    EXPECT_EQ(r.keySequence(), QKeySequence(Qt::ShiftModifier | Qt::MetaModifier | Qt::Key_R));
}

TEST(ShortcutKeys, StoredJson) {
    const Shortcut s{8, 6144};
    // The written text is compared byte for byte, so member order and the absence of spaces are
    // fixed on writing. Reading accepts the members in either order, as the third check shows.
    EXPECT_EQ(s.toJson(), QByteArray(R"({"carbonKeyCode":8,"carbonModifiers":6144})"));
    EXPECT_EQ(Shortcut::fromJson(s.toJson()), s);
    EXPECT_EQ(Shortcut::fromJson(R"({"carbonModifiers":768,"carbonKeyCode":21})"),
              (Shortcut{21, 768}));
    // A value is rejected rather than converted: the string "8" and the fraction 8.5 both give no
    // shortcut, as does an object that lacks one of the two members.
    for (const char* bad :
         {"", "[]", "{}", R"({"carbonKeyCode":8})", R"({"carbonKeyCode":"8","carbonModifiers":1})",
          R"({"carbonKeyCode":8.5,"carbonModifiers":1})", "not json"})
        EXPECT_FALSE(Shortcut::fromJson(bad).has_value()) << bad;
}

TEST_F(ShortcutFixture, RegistrationGrabsTheFourDefaultsAndReleasesSendCommands) {
    EXPECT_TRUE(backend->grabbed.isEmpty());  // declared, but nothing grabbed without handlers
    manager->registerShortcuts();
    EXPECT_EQ(backend->grabbed, (QSet<KeyChord>{kCtrlAltC, kCtrlAltW, kCtrlAltF, kShiftSuperR}));
    // The chords are released in a fixed order because `sent` keeps arrival order, which ties each
    // chord to its own command.
    backend->release(kCtrlAltC);
    backend->release(kCtrlAltW);
    backend->release(kCtrlAltF);
    backend->release(kShiftSuperR);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], AppCommand::captureArea);
    EXPECT_EQ(sent[1], AppCommand::captureWindow);
    EXPECT_EQ(sent[2], AppCommand::captureFullscreen);
    EXPECT_EQ(sent[3], AppCommand::captureRepeat);
}

TEST_F(ShortcutFixture, CopyShortcutsFireOnlyOnceRecorded) {
    manager->registerShortcuts();
    // The name is known and has a handler, but it has no default chord, so registering grabs
    // nothing for it.
    EXPECT_FALSE(center->shortcut(QStringLiteral("copyAsMarkdown")).has_value());
    const Shortcut cmdShiftM{0x2E, carbon::cmdKey | carbon::shiftKey};
    // One change has to be announced exactly once on each of two channels, the Qt signal and the
    // notification centre. Both listeners are attached before setShortcut() so that neither misses
    // it.
    QSignalSpy changed(center.get(), &ShortcutCenter::shortcutChanged);
    int notified = 0;
    notifications.addObserver(ShortcutCenter::changeNotification, [&](const QVariantMap& info) {
        ++notified;
        EXPECT_EQ(info.value(QStringLiteral("name")).toString(), QStringLiteral("copyAsMarkdown"));
    });
    center->setShortcut(QStringLiteral("copyAsMarkdown"), cmdShiftM);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(notified, 1);
    const KeyChord chord = ShortcutCenter::chordFor(cmdShiftM);
    // The handler was registered earlier, so recording a chord grabs it straight away without a
    // second registerShortcuts().
    ASSERT_TRUE(backend->grabbed.contains(chord));
    backend->release(chord);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], AppCommand::copyLastAsMarkdown);
}

TEST_F(ShortcutFixture, ClearResetAndPause) {
    manager->registerShortcuts();
    // Clearing with nullopt differs from reset(): the name then has no chord at all, and its
    // default does not come back.
    center->setShortcut(QStringLiteral("captureArea"), std::nullopt);
    EXPECT_FALSE(center->shortcut(QStringLiteral("captureArea")).has_value());
    EXPECT_FALSE(backend->grabbed.contains(kCtrlAltC));
    // Another chord is stored first so that reset() has something to drop. The stored entry is
    // removed rather than overwritten with the default, which the check on `defaults` proves.
    center->setShortcut(QStringLiteral("captureArea"),
                        Shortcut{0x13, carbon::shiftKey | carbon::cmdKey});
    center->reset(QStringLiteral("captureArea"));
    EXPECT_EQ(center->shortcut(QStringLiteral("captureArea")), (Shortcut{8, 6144}));
    EXPECT_TRUE(backend->grabbed.contains(kCtrlAltC));
    EXPECT_FALSE(defaults.contains(ShortcutCenter::defaultsKey(QStringLiteral("captureArea"))));

    // Pausing gives up the grabs but keeps the shortcuts, so resuming restores all four without
    // registering again.
    center->setPaused(true);
    EXPECT_TRUE(backend->grabbed.isEmpty());
    center->setPaused(false);
    EXPECT_EQ(backend->grabbed.size(), 4);
}

TEST_F(ShortcutFixture, StoredFormIsSharedWithTheSettingsStore) {
    // What the settings' migrations read and reset through their store, the centre sees, and back.
    UserDefaultsShortcutStore settingsStore(defaults);
    // Two objects work on the same UserDefaults here. A write through one must be visible through
    // the other at once, so neither may hold on to an old value.
    settingsStore.setShortcut(ShortcutName::captureWindow,
                              KeyCombination{23, carbonModifier::control | carbonModifier::option});
    EXPECT_EQ(center->shortcut(QStringLiteral("captureWindow")), (Shortcut{23, 6144}));
    settingsStore.setShortcut(ShortcutName::captureWindow, std::nullopt);
    EXPECT_FALSE(center->shortcut(QStringLiteral("captureWindow")).has_value());
    settingsStore.resetToDefault(ShortcutName::captureWindow);
    EXPECT_EQ(center->shortcut(QStringLiteral("captureWindow")), (Shortcut{13, 6144}));

    center->setShortcut(QStringLiteral("copyOCRText"), Shortcut{0x1F, carbon::cmdKey});
    EXPECT_EQ(settingsStore.shortcut(ShortcutName::copyOCRText),
              (KeyCombination{0x1F, carbon::cmdKey}));
    // The text is decimal: 0x1F is written as 31 and the command bit as 256.
    EXPECT_EQ(settingsStore.storedText(ShortcutName::copyOCRText),
              QStringLiteral(R"({"carbonKeyCode":31,"carbonModifiers":256})"));
    center->setShortcut(QStringLiteral("copyOCRText"), std::nullopt);
    EXPECT_FALSE(settingsStore.shortcut(ShortcutName::copyOCRText).has_value());

    // The store over the centre announces changes as the settings store does.
    ShortcutCenterStore store(*center);
    QSignalSpy spy(&store, &ShortcutStore::shortcutChanged);
    // The combination set here equals the default, 15 with 512 + 256 = 768. Both calls are still
    // announced, which is why two signals are expected although the effective shortcut stays the
    // same.
    store.setShortcut(ShortcutName::captureRepeat,
                      KeyCombination{15, carbonModifier::shift | carbonModifier::command});
    store.resetToDefault(ShortcutName::captureRepeat);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(store.shortcut(ShortcutName::captureRepeat), (KeyCombination{15, 768}));
}

TEST_F(ShortcutFixture, AChordHeldElsewhereIsLoggedAndTheOthersStillWork) {
    // This has to come before registerShortcuts(), because the failure is emitted while the chord
    // is being grabbed.
    backend->taken.insert(kCtrlAltC);
    manager->registerShortcuts();
    EXPECT_TRUE(logs.contains(
        QStringLiteral("Global shortcut captureArea (Ctrl+Alt+C) is held by another application")));
    backend->release(kCtrlAltW);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], AppCommand::captureWindow);
}

TEST_F(ShortcutFixture, TwoNamesOnOneChordBothFire) {
    manager->registerShortcuts();
    // captureArea already uses this chord. The centre accepts the duplicate, and one key release
    // then sends both commands, captureArea first.
    center->setShortcut(QStringLiteral("copyWithCitation"), Shortcut{8, 6144});
    backend->release(kCtrlAltC);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], AppCommand::captureArea);
    EXPECT_EQ(sent[1], AppCommand::copyLastWithCitation);
}

TEST(ShortcutRecorderKeys, KeyEventsBecomeShortcuts) {
    // A letter needs more than Shift, or recording it would take a typing key; F5 is accepted
    // alone. The keypad 5 gives 0x57 and not the 23 of the digit row, and a key without a code
    // gives nothing.
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        std::optional<Shortcut> result;
    } cases[] = {
        {Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier,
         Shortcut{0x2E, carbon::controlKey | carbon::shiftKey}},
        {Qt::Key_2, Qt::MetaModifier | Qt::ShiftModifier,
         Shortcut{0x13, carbon::cmdKey | carbon::shiftKey}},
        {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, Shortcut{8, 6144}},
        {Qt::Key_F5, Qt::NoModifier, Shortcut{0x60, 0}},
        {Qt::Key_5, Qt::KeypadModifier | Qt::AltModifier, Shortcut{0x57, carbon::optionKey}},
        {Qt::Key_M, Qt::NoModifier, std::nullopt},
        {Qt::Key_M, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Launch0, Qt::ControlModifier, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ShortcutRecorder::shortcutForKeyEvent(c.key, c.mods, 0), c.result);
    }
}

TEST_F(ShortcutFixture, RecorderRecordsClearsAndRefusesTakenCombinations) {
    manager->registerShortcuts();
    ShortcutRecorder recorder(*center, QStringLiteral("copyAsMarkdown"));
    recorder.show();
    QSignalSpy refused(&recorder, &ShortcutRecorder::refused);
    EXPECT_EQ(recorder.text(), QString());

    QTest::mouseClick(&recorder, Qt::LeftButton);
    ASSERT_TRUE(recorder.isRecording());
    // Recording pauses the centre, which drops its grabs, so that a chord already in use can reach
    // the widget instead of firing its command.
    EXPECT_TRUE(center->isPaused());
    // A refused chord leaves the recorder recording, so the next key press is still taken as an
    // attempt. Only an accepted one ends recording and resumes the centre.
    QTest::keyClick(&recorder, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);  // captureArea's
    EXPECT_EQ(refused.count(), 1);
    EXPECT_TRUE(recorder.isRecording());
    QTest::keyClick(&recorder, Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(center->isPaused());
    EXPECT_EQ(center->shortcut(QStringLiteral("copyAsMarkdown")),
              (Shortcut{0x2E, carbon::controlKey | carbon::shiftKey}));
    EXPECT_EQ(recorder.text(), QStringLiteral("Ctrl+Shift+M"));

    // Escape leaves the stored chord alone, while Backspace clears it. Each needs a fresh click
    // first, because the recording before it has ended.
    QTest::mouseClick(&recorder, Qt::LeftButton);
    QTest::keyClick(&recorder, Qt::Key_Escape);
    EXPECT_EQ(recorder.text(), QStringLiteral("Ctrl+Shift+M"));
    QTest::mouseClick(&recorder, Qt::LeftButton);
    QTest::keyClick(&recorder, Qt::Key_Backspace);
    EXPECT_FALSE(center->shortcut(QStringLiteral("copyAsMarkdown")).has_value());
    EXPECT_EQ(recorder.text(), QString());
}

}  // namespace
}  // namespace tavrine
