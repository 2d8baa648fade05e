#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "model/CapturePreset.h"

namespace tavrine {

class UserDefaults;

// Keeps the list of capture presets: loads it from the user defaults ("capturePresets", a data
// value holding a UTF-8 JSON array), makes sure the four built-ins are present, writes the list
// back at once whenever it changes, and finds presets by name. Main thread only.
class PresetManager : public QObject {
    Q_OBJECT
public:
    // Turns the list into bytes; on failure returns nothing and describes the error.
    using Encoder =
        std::function<std::optional<QByteArray>(const QList<CapturePreset>&, QString* error)>;

    static inline const QString presetsKey = QStringLiteral("capturePresets");

    // Loads, merges the built-ins and saves once, always.
    explicit PresetManager(UserDefaults& defaults, Encoder encodePresets = jsonEncoder(),
                           QObject* parent = nullptr);

    // The JSON encoder of the stored format (compact array of preset objects).
    static Encoder jsonEncoder();
    // Decodes a stored list; nothing when any preset fails to read.
    static std::optional<QList<CapturePreset>> decodePresets(const QByteArray& data);
    // The four built-ins, in order, with ids made once per process.
    static QList<CapturePreset> builtInPresets();

    const QList<CapturePreset>& presets() const { return m_presets; }
    // Replaces the whole list; always notifies, then saves unless still initialising. A subfolder
    // that is not acceptable is dropped.
    void setPresets(QList<CapturePreset> presets);
    bool isInitializing() const { return m_isInitializing; }

    // A copy of the first preset whose name equals the given one (case-sensitive; canonically
    // equivalent texts count as equal), or nothing.
    std::optional<CapturePreset> preset(const QString& named) const;

Q_SIGNALS:
    void presetsChanged();
    void isInitializingChanged();

private:
    void load();
    void mergeBuiltIns();
    void save();

    QList<CapturePreset> m_presets;
    bool m_isInitializing = true;
    UserDefaults& m_defaults;
    Encoder m_encodePresets;
};

}  // namespace tavrine
