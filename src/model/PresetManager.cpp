/*
 * Loads the stored presets, adds absent built-ins and writes the list back through a replaceable
 * encoder. Every change to the list goes through setPresets(), which cleans subfolders, notifies
 * and saves. While the constructor runs, the initialising flag holds those saves back, so loading
 * and merging end in a single write.
 */
#include "model/PresetManager.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "model/StatusMessageSink.h"
#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {

namespace {

const Logger& presetLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("PresetManager"));
    return logger;
}

// Normalising to form C makes an "é" stored as one character equal to "e" followed by a combining
// accent. Case still matters.
bool sameName(const QString& a, const QString& b) {
    if (a == b) return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

}  // namespace

// The order matters: merging needs the loaded list to see which built-ins it has, and the flag
// falls only after both steps, so neither saves by itself. The closing save() is called directly
// because load() and mergeBuiltIns() may not have changed anything.
PresetManager::PresetManager(UserDefaults& defaults, Encoder encodePresets, QObject* parent)
    : QObject(parent), m_defaults(defaults), m_encodePresets(std::move(encodePresets)) {
    load();
    mergeBuiltIns();
    m_isInitializing = false;
    Q_EMIT isInitializingChanged();
    save();
}

PresetManager::Encoder PresetManager::jsonEncoder() {
    // This encoder has no failure path, so it leaves the error text alone.
    return [](const QList<CapturePreset>& presets, QString*) -> std::optional<QByteArray> {
        QJsonArray array;
        for (const CapturePreset& p : presets) array.append(p.toJson());
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    };
}

std::optional<QList<CapturePreset>> PresetManager::decodePresets(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // An empty array is valid and gives an empty list, which differs from nothing, the sign of
    // unreadable data.
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    QList<CapturePreset> presets;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject()) return std::nullopt;
        auto preset = CapturePreset::fromJson(v.toObject());
        if (!preset) return std::nullopt;
        presets.append(*preset);
    }
    return presets;
}

QList<CapturePreset> PresetManager::builtInPresets() {
    // The ids differ from run to run, but mergeBuiltIns() matches by name, so a built-in already
    // stored keeps its stored id.
    static const QList<CapturePreset> builtIns = {
        {QUuid::createUuid(), QStringLiteral("Quick Capture"), false, CopyMode::image, std::nullopt,
         true},
        {QUuid::createUuid(), QStringLiteral("Lecture Notes"), true, CopyMode::citation,
         QStringLiteral("Lectures"), true},
        {QUuid::createUuid(), QStringLiteral("Code Snippet"), false, CopyMode::image,
         QStringLiteral("Code"), true},
        {QUuid::createUuid(), QStringLiteral("Assignment"), true, CopyMode::multiFormat,
         QStringLiteral("Assignments"), true},
    };
    return builtIns;
}

void PresetManager::setPresets(QList<CapturePreset> presets) {
    assertMainThread("PresetManager::setPresets");
    // The parameter is a copy, so dropping a subfolder here does not touch the caller's list.
    for (CapturePreset& p : presets)
        if (p.subfolder && !CapturePreset::isAcceptableSubfolder(*p.subfolder)) p.subfolder.reset();
    m_presets = std::move(presets);
    // Emitted after the assignment, so a directly connected slot that calls presets() sees the new
    // list.
    Q_EMIT presetsChanged();
    if (!m_isInitializing) save();
}

std::optional<CapturePreset> PresetManager::preset(const QString& named) const {
    for (const CapturePreset& p : m_presets)
        if (sameName(p.name, named)) return p;
    return std::nullopt;
}

void PresetManager::load() {
    const std::optional<QByteArray> data = m_defaults.data(presetsKey);
    if (!data) return;
    std::optional<QList<CapturePreset>> decoded = decodePresets(*data);
    if (!decoded) return;
    setPresets(std::move(*decoded));
}

void PresetManager::mergeBuiltIns() {
    QList<CapturePreset> merged = m_presets;
    for (const CapturePreset& builtIn : builtInPresets()) {
        const bool present = std::any_of(merged.begin(), merged.end(), [&](const CapturePreset& p) {
            return sameName(p.name, builtIn.name);
        });
        if (!present) merged.append(builtIn);
    }
    // The merge only appends, so an equal size means nothing was added. A stored list of "Code
    // Snippet" and one preset with another name gains three built-ins and grows from 2 to 5.
    if (merged.size() != m_presets.size()) setPresets(std::move(merged));
}

void PresetManager::save() {
    QString error;
    const std::optional<QByteArray> bytes = m_encodePresets(m_presets, &error);
    // Returning before the write leaves the previously stored bytes in place; the list in memory
    // keeps its changes.
    if (!bytes) {
        presetLogger().error(QStringLiteral("Failed to encode presets for saving: {}"), {error});
        statusMessageSink(QStringLiteral("Failed to save presets"));
        return;
    }
    m_defaults.set(presetsKey, *bytes);
}

}  // namespace tavrine
