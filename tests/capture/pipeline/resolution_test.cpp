// Request resolution (frontmost application, category, preset, smart crop), the category-to-preset
// map of the pipeline, and the geometry of the frozen-image crop.
#include <gtest/gtest.h>

#include <QColorSpace>

#include "FakeTime.h"
#include "capture/pipeline/CaptureEntrypointService.h"
#include "capture/pipeline/CapturePipeline.h"
#include "capture/pipeline/CaptureRequestResolver.h"
#include "capture/pipeline/DetectedContext.h"
#include "model/AppSettings.h"
#include "model/PresetManager.h"
#include "platform/foundation/UserDefaults.h"

namespace tavrine {
namespace {

// Joins real settings and a real preset store with a frontmost application that a test can set.
// Members are built in the order of their declaration, and the settings and presets are built from
// the user defaults and the clock, so those two have to stand first.
class ResolverTest : public ::testing::Test {
protected:
    // The resolver gets lambdas that read the fixture when they are called. A test can therefore
    // change detected or the presets after making a resolver, and the resolver must not outlive
    // the fixture.
    CaptureRequestResolver makeResolver() {
        return CaptureRequestResolver(
            settings, [this] { return detected; },
            [this](AppCategory c) { return presets.preset(CapturePipeline::builtInPresetName(c)); },
            [this](const QString& name) { return presets.preset(name); }, time);
    }
    // remove_if moves the presets to keep to the front, erase cuts off the rest, and the shortened
    // list is stored as a whole. A name that is not in the list removes nothing.
    void removePreset(const QString& name) {
        QList<CapturePreset> list = presets.presets();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const CapturePreset& p) { return p.name == name; }),
                   list.end());
        presets.setPresets(list);
    }

    test::FakeTime time;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{*defaults, time};
    PresetManager presets{*defaults};
    DetectedContext detected{QStringLiteral("Xcode"), AppCategory::forBundleIdentifier(
                                                          QStringLiteral("com.apple.dt.Xcode"))};
};

TEST_F(ResolverTest, DetectionPicksTheCategoryPresetWhateverTheActivePreset) {
    // The active preset differs from the expected answer, so a resolver that let it win over the
    // detected category would return Assignment and fail.
    settings.setActivePreset(QStringLiteral("Assignment"));
    const CaptureRequestResolution r = makeResolver().resolve(CaptureMode::window);
    EXPECT_EQ(r.preset.name, QStringLiteral("Code Snippet"));
    EXPECT_EQ(r.detectedContext, detected);
    EXPECT_EQ(r.captureContext.mode, CaptureMode::window);
    EXPECT_EQ(r.captureContext.sourceAppName, QStringLiteral("Xcode"));
    EXPECT_FALSE(r.captureContext.sourceWindowTitle.has_value());
    EXPECT_EQ(r.captureContext.timestamp, time.now());
}

TEST_F(ResolverTest, OtherApplicationsGetQuickCaptureNotTheActivePreset) {
    // The category other has a preset of its own, so the lookup succeeds and the active preset is
    // not needed as a fallback.
    detected = DetectedContext{QStringLiteral("Files"), AppCategory::other};
    settings.setActivePreset(QStringLiteral("Lecture Notes"));
    EXPECT_EQ(makeResolver().resolve(CaptureMode::area).preset.name,
              QStringLiteral("Quick Capture"));
}

TEST_F(ResolverTest, MissingCategoryPresetFallsBackToTheActivePreset) {
    // Xcode still maps to the name Code Snippet, but the lookup of that name now finds nothing.
    removePreset(QStringLiteral("Code Snippet"));
    settings.setActivePreset(QStringLiteral("Lecture Notes"));
    EXPECT_EQ(makeResolver().resolve(CaptureMode::area).preset.name,
              QStringLiteral("Lecture Notes"));
}

TEST_F(ResolverTest, DetectionOffUsesTheActivePresetOrAFreshFallback) {
    settings.setAutoContextDetection(false);
    settings.setActivePreset(QStringLiteral("Assignment"));
    EXPECT_EQ(makeResolver().resolve(CaptureMode::area).preset.name, QStringLiteral("Assignment"));

    settings.setActivePreset(QStringLiteral("No Such Preset"));
    const auto resolver = makeResolver();
    // The active name is unknown, so each call builds a new preset with the same content and a
    // different id. It is not written to the preset store, as the last check shows.
    const CapturePreset first = resolver.resolve(CaptureMode::area).preset;
    const CapturePreset second = resolver.resolve(CaptureMode::area).preset;
    EXPECT_EQ(first.name, QStringLiteral("Quick Capture"));
    // The fallback shares its name with the built-in Quick Capture but not its content: the
    // built-in one has smart crop off, this one has it on.
    EXPECT_TRUE(first.smartCropEnabled);
    EXPECT_EQ(first.copyMode, CopyMode::image);
    EXPECT_FALSE(first.subfolder.has_value());
    EXPECT_FALSE(first.isBuiltIn);
    EXPECT_NE(first.id, second.id);
    EXPECT_FALSE(presets.preset(QStringLiteral("No Such Preset")).has_value());
}

TEST_F(ResolverTest, SmartCropNeedsBothTheSettingAndThePreset) {
    settings.setAutoContextDetection(false);
    struct Case {
        bool setting;
        const char* preset;  // "Assignment" has smart crop on, "Quick Capture" off
        bool expected;
    };
    // The four combinations of a logical AND: either side alone is enough to switch smart crop
    // off.
    for (const Case& c :
         {Case{true, "Assignment", true}, Case{false, "Assignment", false},
          Case{true, "Quick Capture", false}, Case{false, "Quick Capture", false}}) {
        settings.setSmartCropEnabled(c.setting);
        settings.setActivePreset(QString::fromLatin1(c.preset));
        EXPECT_EQ(makeResolver().resolve(CaptureMode::area).smartCropEnabled, c.expected)
            << c.setting << " " << c.preset;
    }
}

// Whose a capture is: a window pick is the picked window's application whatever is in front; with
// one of our windows in front (history, preferences) an area or a display is the application of
// the topmost other window there; otherwise the application in front when it was asked for.
TEST_F(ResolverTest, ACaptureIsCreditedToWhatItIsTakenFrom) {
    const DetectedContext ours{QStringLiteral("Tavrine"), AppCategory::other, 0x600001, true};
    const DetectedContext terminal{QStringLiteral("XTerm"), AppCategory::code};
    const DetectedContext browser{QStringLiteral("Firefox-esr"), AppCategory::web};
    const QRectF area(100, 100, 400, 300);
    struct Case {
        const char* name;
        DetectedContext inFront;
        // A window number stands for a picked window, a rectangle with window 0 for an area, and
        // an empty target means that nothing is known of where the picture comes from.
        CaptureTarget target;
        std::optional<QString> credited;
        const char* preset;
        int lookups;  // of the target's application
    };
    const Case cases[] = {
        {"our window in front, an area",
         ours,
         {0, area},
         QStringLiteral("XTerm"),
         "Code Snippet",
         1},
        {"our window in front, a window pick",
         ours,
         {0x400007, {}},
         QStringLiteral("XTerm"),
         "Code Snippet",
         1},
        {"another application in front, a window pick",
         browser,
         {0x400007, {}},
         QStringLiteral("XTerm"),
         "Code Snippet",
         1},
        {"another application in front, an area",
         browser,
         {0, area},
         QStringLiteral("Firefox-esr"),
         "Assignment",
         0},
        {"our window in front, nothing known of the target",
         ours,
         {},
         QStringLiteral("Tavrine"),
         "Quick Capture",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detected = c.inFront;
        int lookups = 0;
        std::optional<CaptureTarget> lookedUp;
        CaptureRequestResolver resolver = makeResolver();
        // The lookup answers with the terminal whatever it is asked, so XTerm as the credited name
        // shows that the answer came from here. The counter shows that no lookup is made when the
        // application in front decides.
        resolver.setDetectContextAt([&](const CaptureTarget& target) {
            ++lookups;
            lookedUp = target;
            return terminal;
        });
        // The window in front is read first, the target becomes known later, and resolve combines
        // the two. The mode passed is area even for the window picks, so the credit follows from
        // the target and not from the mode.
        resolver.takeContext();
        resolver.setCaptureTarget(c.target);
        const CaptureRequestResolution r = resolver.resolve(CaptureMode::area);
        EXPECT_EQ(r.captureContext.sourceAppName, c.credited);
        EXPECT_EQ(r.detectedContext.appName, c.credited);
        EXPECT_EQ(r.preset.name, QString::fromLatin1(c.preset));
        EXPECT_EQ(lookups, c.lookups);
        // Filled only in the cases that make a lookup; there the target must arrive unchanged.
        if (lookedUp) {
            EXPECT_EQ(lookedUp->window, c.target.window);
            EXPECT_EQ(lookedUp->area, c.target.area);
        }
        // The keyboard still goes back to the window that had it.
        EXPECT_EQ(r.detectedContext.window, c.inFront.window);
        // The target is for one run only.
        detected = ours;
        // A target or context kept from the first run would give another name here; Tavrine shows
        // that the front window is read again and no lookup is made.
        EXPECT_EQ(resolver.resolve(CaptureMode::area).captureContext.sourceAppName,
                  QStringLiteral("Tavrine"));
    }
}

TEST(CategoryPresets, BuiltInNamesAndMissingPresets) {
    // Six categories share four presets: web and document both give Assignment, chat and other
    // both give Quick Capture.
    const std::pair<AppCategory, const char*> table[] = {
        {AppCategory::code, "Code Snippet"},  {AppCategory::lecture, "Lecture Notes"},
        {AppCategory::web, "Assignment"},     {AppCategory::document, "Assignment"},
        {AppCategory::chat, "Quick Capture"}, {AppCategory::other, "Quick Capture"}};
    for (const auto& [category, name] : table)
        EXPECT_EQ(CapturePipeline::builtInPresetName(category), QString::fromLatin1(name));
}

// The category hangs on the identifier and not on the name: an application without an identifier
// keeps its name and is filed under other.
TEST(DetectedContextTest, MissingApplicationOrIdentifierGivesOther) {
    EXPECT_EQ(makeDetectedContext(std::nullopt),
              (DetectedContext{std::nullopt, AppCategory::other}));
    EXPECT_EQ(makeDetectedContext(FrontmostApplicationInfo{QStringLiteral("Tool"), std::nullopt}),
              (DetectedContext{QStringLiteral("Tool"), AppCategory::other}));
    EXPECT_EQ(makeDetectedContext(FrontmostApplicationInfo{QStringLiteral("Firefox-esr"),
                                                           QStringLiteral("firefox-esr")}),
              (DetectedContext{QStringLiteral("Firefox-esr"), AppCategory::web}));
}

TEST(ForeignText, IsCleanedAndBounded) {
    // Control characters are dropped, not turned into spaces, and the ends are trimmed. The
    // newline in the middle vanishes, so the two halves join into one word.
    EXPECT_EQ(cleanedForeignText(QStringLiteral("  Fire\nfox\x01 ")), QStringLiteral("Firefox"));
    // When the cleaning leaves nothing, the result has no value at all, so a caller is not handed
    // an empty name.
    EXPECT_FALSE(cleanedForeignText(QStringLiteral(" \t\x7f")).has_value());
    EXPECT_EQ(cleanedForeignText(QString(300, QLatin1Char('a')))->size(), 128);
    EXPECT_EQ(cleanedForeignText(QStringLiteral("a\u202Eb")),
              QStringLiteral("ab"));  // no bidi override
}

TEST(FrozenCrop, ScalesFlipsRoundsOutwardAndCutsToTheImage) {
    // rect is in points with the origin at the bottom left of the screen; expected is in pixels
    // with the origin at the top left of the image.
    struct Case {
        QRectF rect;
        QSizeF screen;
        QSize image;
        std::optional<QRect> expected;
    };
    // First case: the scale is 2880 / 1440 = 2 and the top edge lies 900 - 100 - 50 = 750 points
    // down, so y is 1500. Second: y runs from 89.7 to 99.8 and becomes 89 to 100, 11 rows. Third:
    // x runs from 90 to 110 and y from 85 to 105, both cut at 100. The last case has a screen of
    // width 0, for which no scale exists.
    const Case cases[] = {
        // A 2x screen 1440 x 900 points with a 2880-pixel-wide image.
        {QRectF(100, 100, 200, 50), QSizeF(1440, 900), QSize(2880, 1800),
         QRect(200, 1500, 400, 100)},
        // Fractions round outward.
        {QRectF(0.3, 0.2, 10.1, 10.1), QSizeF(100, 100), QSize(100, 100), QRect(0, 89, 11, 11)},
        // Partly outside: the part inside.
        {QRectF(90, -5, 20, 20), QSizeF(100, 100), QSize(100, 100), QRect(90, 85, 10, 15)},
        // Wholly outside or empty: no crop (the caller captures live).
        {QRectF(200, 200, 10, 10), QSizeF(100, 100), QSize(100, 100), std::nullopt},
        {QRectF(10, 10, 0, 10), QSizeF(100, 100), QSize(100, 100), std::nullopt},
        {QRectF(10, 10, 5, 5), QSizeF(0, 100), QSize(100, 100), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaptureEntrypointService::frozenCropRect(c.rect, c.screen, c.image), c.expected)
            << c.rect.x() << "," << c.rect.y();
}

// Whatever way a cut is made (shared or copied), it is the pixels and metadata of that part, and
// it outlives every other reference to the snapshot.
TEST(FrozenCrop, ACutIsThatPartOfTheSnapshotAndOutlivesIt) {
    struct Case {
        const char* name;
        QRect cut;
        bool sharesPixels;
    };
    // The two large cuts go on using the snapshot's buffer of 640 * 400 * 4 = 1,024,000 bytes. The
    // small one, 1,200 of 256,000 pixels, is copied, so it does not keep that whole buffer in
    // memory.
    const Case cases[] = {
        {"whole", QRect(0, 0, 640, 400), true},
        {"most, off the origin", QRect(3, 5, 630, 390), true},
        {"a small part", QRect(100, 50, 40, 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage snapshot(640, 400, QImage::Format_RGB32);
        // Colours depend on the position, so a cut that is off by a single pixel differs from the
        // expected part.
        for (int y = 0; y < snapshot.height(); ++y)
            for (int x = 0; x < snapshot.width(); ++x)
                snapshot.setPixel(x, y, qRgb(x & 0xff, y & 0xff, (x ^ y) & 0xff));
        snapshot.setColorSpace(QColorSpace(QColorSpace::SRgb));
        snapshot.setDotsPerMeterX(5669);
        const QImage expected = snapshot.copy(c.cut);
        // constBits gives the address without making a private copy, which bits would do on a
        // shared image. The two pointers mark the buffer, so that the address of the cut can be
        // compared with it after the snapshot is dropped.
        const uchar* begin = snapshot.constBits();
        const uchar* end = begin + snapshot.sizeInBytes();

        QImage cut = CaptureEntrypointService::cutOfFrozenImage(snapshot, c.cut);
        snapshot = QImage();  // the session lets go of its snapshot
        EXPECT_EQ(cut.constBits() >= begin && cut.constBits() < end, c.sharesPixels);
        ASSERT_EQ(cut.size(), c.cut.size());
        EXPECT_EQ(cut.colorSpace(), QColorSpace(QColorSpace::SRgb));
        EXPECT_EQ(cut.dotsPerMeterX(), 5669);
        EXPECT_EQ(cut.convertToFormat(QImage::Format_RGB32), expected);
        cut.setPixel(0, 0, qRgb(1, 2, 3));  // still an ordinary image
        EXPECT_EQ(cut.pixel(0, 0), qRgb(1, 2, 3));
    }
}

}  // namespace
}  // namespace tavrine
