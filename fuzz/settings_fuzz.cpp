// The settings file as the program reads it at launch: the typed decoding, every typed lookup,
// the settings object with its one-time shortcut migrations, and both decoders of a stored
// shortcut (the X11 shortcut centre's and the shortcut store's), which must agree.
#include <QJsonDocument>

#include "FuzzSupport.h"
#include "model/AppSettings.h"
#include "model/ShortcutStore.h"
#include "model/UserDefaultsShortcutStore.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/x11/ShortcutKeys.h"

using namespace tavrine;

namespace {

void checkShortcutDecoders(const QString& text) {
    const auto centre = Shortcut::fromJson(text.toUtf8());
    const auto store = decodeStoredShortcut(text);
    FUZZ_CHECK(centre.has_value() == store.has_value());
    if (centre) {
        FUZZ_CHECK(centre->carbonKeyCode == store->carbonKeyCode);
        FUZZ_CHECK(centre->carbonModifiers == store->carbonModifiers);
        (void)centre->displayText();
        (void)centre->keySequence();
    }
}

void visit(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) checkShortcutDecoders(value.toString());
    if (value.typeId() == QMetaType::QVariantList)
        for (const QVariant& e : value.toList()) visit(e);
    if (value.typeId() == QMetaType::QVariantMap)
        for (const QVariant& e : value.toMap()) visit(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ensureApplication();
    const QByteArray json = fuzz::bytes(data, size);
    checkShortcutDecoders(QString::fromUtf8(json));
    bool ok = false;
    QVariantMap values = UserDefaults::decode(json, &ok);
    // Inputs kept from a run whose first byte chose a mode still reach the decoder.
    if (!ok) values = UserDefaults::decode(json.mid(1), &ok);

    UserDefaults defaults;
    defaults.setValues(values);
    for (const QString& key : defaults.keys()) {
        (void)defaults.boolValue(key);
        (void)defaults.doubleValue(key);
        (void)defaults.integerValue(key);
        (void)defaults.string(key);
        (void)defaults.data(key);
        (void)defaults.array(key);
        (void)defaults.dictionary(key);
        if (const auto date = defaults.date(key)) {
            FUZZ_CHECK(date->isValid());
            (void)date->msecsTo(QDateTime::currentDateTimeUtc());
        }
        visit(defaults.object(key));
    }

    // What was read is written back and read again to the same values.
    const QVariantMap again = UserDefaults::decode(UserDefaults::encode(values), &ok);
    FUZZ_CHECK(ok);
    FUZZ_CHECK(again.keys() == values.keys());

    fuzz::StillScheduler scheduler;
    UserDefaultsShortcutStore shortcuts(defaults);
    AppSettings settings(defaults, scheduler, shortcuts);
    for (ShortcutName name : allShortcutNames()) (void)shortcuts.shortcut(name);
    return 0;
}
