/*
 * Checks the JSON form of a screenshot record and the meaning of equality between records. One
 * helper builds an item with all the fields used here filled in, the other the smallest object
 * that still decodes; the tests alter one of them and encode, decode or compare it. Encoding and
 * decoding report failure through an empty optional, and one bad record fails its whole list.
 * Equality looks at the id alone, so the round-trip test has to compare the fields one by one.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "model/ScreenshotItem.h"

using namespace tavrine;

namespace {

// Uses values that differ from the decoding defaults, such as schemaVersion 2 instead of 1, so a
// field lost on the way shows up. Each call makes a new id, so two results are never the same
// item.
ScreenshotItem fullItem() {
    ScreenshotItem item;
    item.id = QUuid::createUuid();
    // The last three digits are milliseconds; they would disappear if the timestamp were stored in
    // whole seconds.
    item.timestamp = QDateTime::fromMSecsSinceEpoch(1'800'000'000'123, Qt::UTC);
    item.filePath = QStringLiteral("/home/u/Pictures/Tavrine/2027-01-15/Tavrine_x.png");
    item.fileName = QStringLiteral("Tavrine_x.png");
    item.sourceAppName = QStringLiteral("Editor");
    item.sourceWindowTitle = QStringLiteral("notes.txt");
    item.captureMode = QStringLiteral("window");
    item.presetName = QStringLiteral("Code Snippet");
    item.ocrText = QStringLiteral("int main() {}");
    item.width = 640;
    item.height = 480;
    item.title = QStringLiteral("notes.txt");
    item.tags = {QStringLiteral("Work"), QStringLiteral("c")};
    item.schemaVersion = 2;
    item.smartFileName = QStringLiteral("main-function");
    item.summary = QStringLiteral("A C program.");
    item.autoTags = {QStringLiteral("code")};
    item.embeddingVersion = 1;
    return item;
}

// Holds just the required members. An empty filePath is accepted, but leaving the key out is not.
QJsonObject minimalObject() {
    return QJsonObject{{"id", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
                       {"timestamp", 821692800.5},
                       {"filePath", ""},
                       {"fileName", "a.png"},
                       {"captureMode", "area"}};
}

}  // namespace

TEST(ScreenshotItem, RoundTripKeepsEveryField) {
    const ScreenshotItem item = fullItem();
    const auto bytes = ScreenshotItem::encodeList({item});
    ASSERT_TRUE(bytes);
    const auto decoded = ScreenshotItem::decodeList(*bytes);
    ASSERT_TRUE(decoded);
    // Asserted because first() needs a non-empty list.
    ASSERT_EQ(decoded->size(), 1);
    const ScreenshotItem& d = decoded->first();
    // Comparing d with item as a whole would pass as soon as the ids match, even if other fields
    // were lost.
    EXPECT_EQ(d.id, item.id);
    EXPECT_EQ(d.timestamp, item.timestamp);  // milliseconds kept
    EXPECT_EQ(d.filePath, item.filePath);
    EXPECT_EQ(d.fileName, item.fileName);
    EXPECT_EQ(d.sourceAppName, item.sourceAppName);
    EXPECT_EQ(d.sourceWindowTitle, item.sourceWindowTitle);
    EXPECT_EQ(d.captureMode, item.captureMode);
    EXPECT_EQ(d.presetName, item.presetName);
    EXPECT_EQ(d.ocrText, item.ocrText);
    EXPECT_EQ(d.width, item.width);
    EXPECT_EQ(d.height, item.height);
    EXPECT_EQ(d.title, item.title);
    EXPECT_EQ(d.tags, item.tags);
    EXPECT_EQ(d.schemaVersion, item.schemaVersion);
    EXPECT_EQ(d.smartFileName, item.smartFileName);
    EXPECT_EQ(d.summary, item.summary);
    EXPECT_EQ(d.autoTags, item.autoTags);
    EXPECT_EQ(d.embeddingVersion, item.embeddingVersion);
}

TEST(ScreenshotItem, JsonFormUsesTheReferenceDateAndLeavesOutAbsentValues) {
    ScreenshotItem item = fullItem();
    // Timestamps are stored as seconds after the reference date, so an offset of 1500 milliseconds
    // must appear as 1.5.
    item.timestamp =
        QDateTime::fromMSecsSinceEpoch(ScreenshotItem::referenceDateOffsetMSecs + 1500, Qt::UTC);
    item.summary.reset();
    item.embeddingVersion.reset();
    item.filePath.clear();
    item.tags.clear();
    const QJsonObject o = *item.toJson();
    EXPECT_DOUBLE_EQ(o.value("timestamp").toDouble(), 1.5);
    EXPECT_FALSE(o.contains("summary"));
    EXPECT_FALSE(o.contains("embeddingVersion"));
    EXPECT_EQ(o.value("filePath").toString(), QString());
    // toString() also gives an empty result for a null or missing value, so the type is checked
    // separately. Unlike an absent optional, an empty required text or tag list is still written.
    EXPECT_TRUE(o.value("filePath").isString());
    EXPECT_TRUE(o.value("tags").isArray());
    // QUuid writes lower-case letters, while the stored form is upper-case and without braces.
    // Reading accepts either case, as the decoding rules below show.
    EXPECT_EQ(o.value("id").toString(), item.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(ScreenshotItem::fromJson(o)->summary, std::nullopt);
}

TEST(ScreenshotItem, MinimalRecordTakesDefaults) {
    const auto item = ScreenshotItem::fromJson(minimalObject());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->width, 0);
    EXPECT_EQ(item->height, 0);
    EXPECT_TRUE(item->tags.isEmpty());
    EXPECT_TRUE(item->autoTags.isEmpty());
    EXPECT_EQ(item->schemaVersion, 1);
    // One check for eight optionals: it fails as soon as any of them holds a value.
    EXPECT_FALSE(item->title || item->sourceAppName || item->sourceWindowTitle ||
                 item->presetName || item->ocrText || item->smartFileName || item->summary ||
                 item->embeddingVersion);
    // 821692800.5 seconds become 821692800500 milliseconds, added to the offset of the reference
    // date.
    EXPECT_EQ(item->timestamp.toMSecsSinceEpoch(),
              ScreenshotItem::referenceDateOffsetMSecs + 821692800500);
}

TEST(ScreenshotItem, DecodingRules) {
    struct Case {
        const char* description;
        std::function<void(QJsonObject&)> change;
        bool decodes;
    };
    // Null counts as absent, which breaks the required fileName but not the optional title. A
    // wrong type is an error even in a member that may be left out, and a number with a fraction
    // is no valid height. Unknown keys are ignored.
    const std::vector<Case> cases = {
        {"missing captureMode", [](QJsonObject& o) { o.remove("captureMode"); }, false},
        {"missing id", [](QJsonObject& o) { o.remove("id"); }, false},
        {"missing timestamp", [](QJsonObject& o) { o.remove("timestamp"); }, false},
        {"missing filePath", [](QJsonObject& o) { o.remove("filePath"); }, false},
        {"null fileName", [](QJsonObject& o) { o.insert("fileName", QJsonValue::Null); }, false},
        {"id not a UUID", [](QJsonObject& o) { o.insert("id", "not-a-uuid"); }, false},
        {"lower-case id",
         [](QJsonObject& o) { o.insert("id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"); }, true},
        {"timestamp as text", [](QJsonObject& o) { o.insert("timestamp", "2027-01-01"); }, false},
        {"null title", [](QJsonObject& o) { o.insert("title", QJsonValue::Null); }, true},
        {"width as text", [](QJsonObject& o) { o.insert("width", "640"); }, false},
        {"fractional height", [](QJsonObject& o) { o.insert("height", 1.5); }, false},
        {"tag that is a number",
         [](QJsonObject& o) {
             o.insert("tags", QJsonArray{"a", 1});
         },
         false},
        {"tags not a list", [](QJsonObject& o) { o.insert("tags", "a"); }, false},
        {"unknown key", [](QJsonObject& o) { o.insert("colour", "blue"); }, true},
        {"embeddingVersion as text", [](QJsonObject& o) { o.insert("embeddingVersion", "1"); },
         false},
    };
    for (const Case& c : cases) {
        // Each row changes its own copy, so the changes do not add up.
        QJsonObject o = minimalObject();
        c.change(o);
        EXPECT_EQ(ScreenshotItem::fromJson(o).has_value(), c.decodes) << c.description;
    }
    // The top level must be an array and its elements must be objects. An empty array is a valid
    // list of no items, not a failure.
    EXPECT_FALSE(ScreenshotItem::decodeList("{}").has_value());
    EXPECT_FALSE(ScreenshotItem::decodeList("[1]").has_value());
    EXPECT_EQ(ScreenshotItem::decodeList("[]")->size(), 0);
}

TEST(ScreenshotItem, IdentityIsTheIdAlone) {
    ScreenshotItem a = fullItem();
    ScreenshotItem b = a;
    b.title = QStringLiteral("Renamed");
    b.tags = {QStringLiteral("other")};
    EXPECT_EQ(a, b);
    // Equal items need equal hashes, or a QSet could keep both. Here a and b collapse into one
    // entry, which leaves two in the set below.
    EXPECT_EQ(qHash(a), qHash(b));
    ScreenshotItem c = a;
    c.id = QUuid::createUuid();
    EXPECT_NE(a, c);
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    // Lists compare item by item, so a changed title does not matter but the order does.
    EXPECT_EQ((QList<ScreenshotItem>{a, c}), (QList<ScreenshotItem>{b, c}));
    EXPECT_NE((QList<ScreenshotItem>{a, c}), (QList<ScreenshotItem>{c, a}));
    EXPECT_EQ(QSet<ScreenshotItem>({a, b, c}).size(), 2);
}

TEST(ScreenshotItem, InvalidTimestampFailsTheEncoding) {
    ScreenshotItem item = fullItem();
    item.timestamp = QDateTime();
    QString error;
    // The valid first item does not save the list: no partial result comes back, and the reason is
    // put into error.
    EXPECT_FALSE(ScreenshotItem::encodeList({fullItem(), item}, &error).has_value());
    EXPECT_FALSE(error.isEmpty());
}
