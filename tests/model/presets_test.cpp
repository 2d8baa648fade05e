/*
 * Checks how capture presets are loaded, repaired, looked up and saved, and how a failed save
 * reaches the user. A PresetManager reads its list from the given UserDefaults while it is
 * constructed, adds the built-ins that are missing and writes the result back, so tests fill the
 * store first and inspect it afterwards. Later changes go through setPresets, which saves and
 * emits a signal. The status sink is shared by the whole process, so tests that install one also
 * remove it.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "LogCapture.h"
#include "model/PresetManager.h"
#include "model/StatusMessageSink.h"
#include "platform/foundation/UserDefaults.h"

using namespace tavrine;

namespace {

// Keeps the order of the presets, so comparing the result checks their order as well as their
// names.
QStringList names(const QList<CapturePreset>& presets) {
    QStringList out;
    for (const CapturePreset& p : presets) out << p.name;
    return out;
}

// The order matters: the first test below reads the presets by index, and merged lists end with
// these names in this sequence.
const QStringList builtInNames = {QStringLiteral("Quick Capture"), QStringLiteral("Lecture Notes"),
                                  QStringLiteral("Code Snippet"), QStringLiteral("Assignment")};

QByteArray storedJson(const char* json) {
    return QByteArray(json);
}

// The key must already be stored, because the optional is dereferenced unchecked. Bytes that are
// not a JSON array give an empty array.
QJsonArray storedArray(const UserDefaults& defaults) {
    return QJsonDocument::fromJson(*defaults.data(PresetManager::presetsKey)).array();
}

}  // namespace

TEST(PresetManager, EmptyStoreGivesTheBuiltInsAndSavesThem) {
    UserDefaults defaults;
    PresetManager manager(defaults);
    EXPECT_FALSE(manager.isInitializing());
    // Asserted rather than expected, because the lines below index four entries.
    ASSERT_EQ(names(manager.presets()), builtInNames);
    const auto& p = manager.presets();
    EXPECT_TRUE(p[0].isBuiltIn && !p[0].smartCropEnabled && p[0].copyMode == CopyMode::image &&
                !p[0].subfolder);
    EXPECT_TRUE(p[1].smartCropEnabled && p[1].copyMode == CopyMode::citation &&
                p[1].subfolder == QStringLiteral("Lectures"));
    EXPECT_TRUE(!p[2].smartCropEnabled && p[2].copyMode == CopyMode::image &&
                p[2].subfolder == QStringLiteral("Code"));
    EXPECT_TRUE(p[3].smartCropEnabled && p[3].copyMode == CopyMode::multiFormat &&
                p[3].subfolder == QStringLiteral("Assignments"));

    ASSERT_TRUE(defaults.data(PresetManager::presetsKey).has_value());
    const QJsonArray stored = storedArray(defaults);
    ASSERT_EQ(stored.size(), 4);
    // An absent subfolder is left out of the object, not written as null.
    EXPECT_FALSE(stored[0].toObject().contains("subfolder"));
    EXPECT_EQ(stored[3].toObject().value("copyMode").toString(), QStringLiteral("Multi-Format"));
    EXPECT_EQ(QUuid::fromString(stored[0].toObject().value("id").toString()), p[0].id);

    // The same ids come back at the next start.
    PresetManager again(defaults);
    EXPECT_EQ(again.presets()[2].id, p[2].id);
}

TEST(PresetManager, StoredListsAreReadMergedOrReplaced) {
    struct Case {
        const char* description;
        const char* json;
        QStringList expectedNames;
    };
    // Stored presets come first and the built-ins whose names are missing follow: "Mine" alone
    // gives five entries, while a stored "Quick Capture" gives four because that name is already
    // taken. One bad element discards the whole list, so in the missing-name row even the valid
    // "Mine" is lost.
    const std::vector<Case> cases = {
        {"one custom preset",
         R"([{"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","name":"Mine","smartCropEnabled":false,"copyMode":"Markdown","isBuiltIn":false}])",
         QStringList{"Mine"} + builtInNames},
        {"stored built-in name stays as stored",
         R"([{"name":"Quick Capture","copyMode":"Markdown","isBuiltIn":false}])", builtInNames},
        {"lower-case copy mode spoils the list", R"([{"name":"Mine","copyMode":"markdown"}])",
         builtInNames},
        {"missing name spoils the list", R"([{"copyMode":"Image"},{"name":"Mine"}])", builtInNames},
        {"wrong member type spoils the list", R"([{"name":"Mine","smartCropEnabled":"yes"}])",
         builtInNames},
        {"bad JSON", R"([{"name":)", builtInNames},
        {"not an array", R"({"name":"Mine"})", builtInNames},
        {"unknown members are ignored", R"([{"name":"Mine","colour":"blue"}])",
         QStringList{"Mine"} + builtInNames},
    };
    for (const Case& c : cases) {
        // A fresh store for each row, since the manager writes its list back and would otherwise
        // feed the next row.
        UserDefaults defaults;
        defaults.set(PresetManager::presetsKey, storedJson(c.json));
        PresetManager manager(defaults);
        EXPECT_EQ(names(manager.presets()), c.expectedNames) << c.description;
        // Whatever was read, the list is written back at once.
        EXPECT_EQ(storedArray(defaults).size(), c.expectedNames.size()) << c.description;
    }
}

TEST(PresetManager, StoredBuiltInNameKeepsItsStoredFields) {
    UserDefaults defaults;
    defaults.set(
        PresetManager::presetsKey,
        storedJson(R"([{"name":"Quick Capture","copyMode":"Markdown","isBuiltIn":false}])"));
    PresetManager manager(defaults);
    const auto quick = manager.preset(QStringLiteral("Quick Capture"));
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->copyMode, CopyMode::markdown);
    EXPECT_FALSE(quick->isBuiltIn);
    // The built-in of this name has smart crop off and copies an image. Getting smart crop on and
    // Markdown here shows that gaps are filled from the general defaults, not from the built-in
    // with the same name.
    EXPECT_TRUE(quick->smartCropEnabled);  // missing: on
}

TEST(PresetManager, MissingMembersTakeTheirDefaultsAndANewIdIsStored) {
    UserDefaults defaults;
    defaults.set(PresetManager::presetsKey,
                 storedJson(R"([{"name":"Bare","id":null,"subfolder":null}])"));
    PresetManager manager(defaults);
    const CapturePreset bare = *manager.preset(QStringLiteral("Bare"));
    EXPECT_TRUE(bare.smartCropEnabled);
    EXPECT_EQ(bare.copyMode, CopyMode::image);
    EXPECT_FALSE(bare.subfolder.has_value());
    EXPECT_FALSE(bare.isBuiltIn);
    EXPECT_FALSE(bare.id.isNull());
    // Stored presets precede the built-ins, so "Bare" is at index 0. Its null id counts as
    // missing; the generated one must be written back, or the preset would get a different id at
    // the next start.
    EXPECT_EQ(QUuid::fromString(storedArray(defaults)[0].toObject().value("id").toString()),
              bare.id);
}

TEST(PresetManager, OnlyRelativeNormalSubfoldersAreKept) {
    struct Case {
        QString subfolder;
        bool kept;
    };
    // Single dots inside a name are fine, as in "v1.2" and ".hidden", but two dots in a row are
    // refused even in "a..b", where they do not mean a parent folder. A lone "." as a path part, a
    // leading slash and an embedded null character are refused too.
    const std::vector<Case> cases = {
        {QStringLiteral("Code"), true},
        {QStringLiteral("Work/Slides"), true},
        {QStringLiteral("v1.2"), true},
        {QStringLiteral(".hidden"), true},
        {QStringLiteral("../x"), false},
        {QStringLiteral("a..b"), false},
        {QStringLiteral("Work/../.."), false},
        {QStringLiteral("/etc"), false},
        {QStringLiteral("./Code"), false},
        {QStringLiteral("Code/."), false},
        {QString(QStringLiteral("Co")) + QChar(u'\0') + QStringLiteral("de"), false},
    };
    for (const Case& c : cases) {
        QJsonObject o{{"name", "P"}, {"subfolder", c.subfolder}};
        UserDefaults defaults;
        defaults.set(PresetManager::presetsKey, QJsonDocument(QJsonArray{o}).toJson());
        PresetManager manager(defaults);
        const auto p = manager.preset(QStringLiteral("P"));
        // An unacceptable subfolder costs the preset only that field; the preset itself stays in
        // the list.
        ASSERT_TRUE(p) << c.subfolder.toStdString();
        EXPECT_EQ(p->subfolder.has_value(), c.kept) << c.subfolder.toStdString();
        // The static check must agree with what loading does for the same text.
        EXPECT_EQ(CapturePreset::isAcceptableSubfolder(c.subfolder), c.kept);
    }
}

TEST(PresetManager, LookupIsExactCaseSensitiveAndFirstMatch) {
    UserDefaults defaults;
    defaults.set(
        PresetManager::presetsKey,
        storedJson(
            R"([{"name":"Twin","copyMode":"Citation"},{"name":"Twin","copyMode":"Markdown"},{"name":"Caf\u00e9"}])"));
    PresetManager manager(defaults);
    EXPECT_FALSE(manager.preset(QStringLiteral("quick capture")).has_value());
    EXPECT_EQ(manager.preset(QStringLiteral("Twin"))->copyMode, CopyMode::citation);
    // Canonically equivalent spellings find each other.
    EXPECT_TRUE(manager.preset(QStringLiteral("Cafe") + QChar(0x0301)).has_value());
}

TEST(PresetManager, EveryChangeIsSavedAtOnceAndNotifies) {
    UserDefaults defaults;
    PresetManager manager(defaults);
    // Connected after construction, so the save made by the constructor is not counted.
    QSignalSpy changed(&manager, &PresetManager::presetsChanged);
    auto list = manager.presets();
    list[0].copyMode = CopyMode::markdown;
    // The absolute path breaks the subfolder rule. setPresets drops it just as loading does but
    // keeps the preset, which makes 4 + 1 = 5 stored entries.
    list.append(CapturePreset{QUuid::createUuid(), QStringLiteral("Escaping"), true,
                              CopyMode::image, QStringLiteral("/tmp"), false});
    manager.setPresets(list);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(manager.preset(QStringLiteral("Escaping"))->subfolder.has_value());
    const QJsonArray stored = storedArray(defaults);
    EXPECT_EQ(stored.size(), 5);
    EXPECT_EQ(stored[0].toObject().value("copyMode").toString(), QStringLiteral("Markdown"));
    manager.setPresets(manager.presets());  // an identical list still notifies
    EXPECT_EQ(changed.count(), 2);
}

TEST(PresetManager, EncodingFailureLogsAndReportsTheStatus) {
    UserDefaults defaults;
    // These bytes are no JSON, so the manager starts from the built-ins. They also serve as a
    // marker: a failed save must leave them in place.
    defaults.set(PresetManager::presetsKey, QByteArray("previous"));
    QStringList statuses;
    // The sink and the log capture must be in place before the manager exists, because its
    // constructor already tries to save.
    installStatusMessageSink([&](const QString& m) { statuses << m; });
    test::LogCapture logs;
    // The second argument replaces the encoder. This one fails with a text of its own, which must
    // turn up in the log, while the user sees only the general status.
    PresetManager manager(
        defaults, [](const QList<CapturePreset>&, QString* error) -> std::optional<QByteArray> {
            *error = QStringLiteral("disk says no");
            return std::nullopt;
        });
    // The sink holds a reference to the local list, so it is removed before that list goes out of
    // scope.
    installStatusMessageSink({});
    EXPECT_EQ(statuses, QStringList{QStringLiteral("Failed to save presets")});
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to encode presets for saving: disk says no")));
    EXPECT_EQ(defaults.data(PresetManager::presetsKey), QByteArray("previous"));
}

TEST(CopyMode, RawValues) {
    EXPECT_EQ(copyModeRawValue(CopyMode::multiFormat), QStringLiteral("Multi-Format"));
    EXPECT_EQ(copyModeFromRawValue(QStringLiteral("Citation")), CopyMode::citation);
    // Matching is case-sensitive, the same strictness that makes a lower-case "markdown" spoil a
    // stored list above.
    EXPECT_FALSE(copyModeFromRawValue(QStringLiteral("image")).has_value());
}

TEST(StatusMessageSink, DoesNothingUntilInstalled) {
    // Clears the process-wide sink first, so the result does not depend on an earlier test.
    installStatusMessageSink({});
    statusMessageSink(QStringLiteral("lost"));  // no sink: nothing happens
    QString got;
    installStatusMessageSink([&](const QString& m) { got = m; });
    statusMessageSink(QStringLiteral("Captured!"));
    installStatusMessageSink({});
    EXPECT_EQ(got, QStringLiteral("Captured!"));
}
