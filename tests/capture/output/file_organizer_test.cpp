/*
 * Exercises FileOrganizer from name building to the bytes on disk, using real temporary folders,
 * links, modes and a lowered file-size limit. A screenshot with a fixed capture time goes in
 * through the save helper, which waits for saveScreenshot and hands back the final path; the tests
 * then look at that path, the mode bits and the full folder listing. The name functions are
 * checked on their own first, because their results decide which paths the save tests expect.
 * Other tests call writeNewFile, writeData, writeImage or validatePath directly to reach races,
 * refused links and write errors that a plain save would not show.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <csignal>

#include "CaptureTestSupport.h"
#include "TestEnvironment.h"
#include "capture/output/FileOrganizer.h"
#include "capture/output/ImageProcessor.h"
#include "model/ProcessedScreenshot.h"
#include "platform/imaging/ImageCodecs.h"

using namespace tavrine;

namespace {

// Each expected path depends on this value: the date gives the folder 2026-12-13, and the time
// with its milliseconds padded to three digits gives 14-03-07-042. Since it is fixed, two shots of
// the same app want the same file name, which is how the tests provoke collisions.
const QDateTime kCaptureTime(QDate(2026, 12, 13), QTime(14, 3, 7, 42));  // local time

CaptureContext context(std::optional<QString> app) {
    return CaptureContext{CaptureMode::area, std::move(app), std::nullopt, kCaptureTime};
}

std::shared_ptr<ProcessedScreenshot> shot(
    std::optional<QString> app = QStringLiteral("Google Chrome"), QSize size = QSize(64, 40)) {
    return ProcessedScreenshot::make(test::busyPicture(size), context(std::move(app)));
}

// Uses lstat so that a link is reported as itself and not as its target. The mask keeps the
// setuid, setgid and sticky bits along with the permissions, so a stray special bit also breaks an
// equality check. A missing path gives -1, which matches no real mode.
int modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return st.st_mode & 07777;
}

// Lists entries recursively, relative to the folder, which must be passed without a trailing slash
// because one extra character is cut for the separator. Hidden and system entries are included so
// that dot-named temporaries and dangling links show up. The result is sorted because the iterator
// promises no order.
QStringList everythingUnder(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(folder.size() + 1);
    out.sort();
    return out;
}

// Blocks until the asynchronous save has finished and returns its path. An exception from the save
// comes out here, which the tests for refused saves rely on.
QString save(const std::shared_ptr<ProcessedScreenshot>& s, const QString& base,
             std::optional<QString> subfolder = std::nullopt,
             const QString& format = QStringLiteral("png")) {
    return test::runToEnd(FileOrganizer::saveScreenshot(s, base, std::move(subfolder), format));
}

// Passes only if the callable throws a FileOrganizerError equal to pathTraversal, with the exact
// user-visible text. Any other exception type is not caught here and fails the running test.
// ADD_FAILURE records the missing throw without ending the test, so several refusals can be
// checked in a row.
template <typename F>
void expectPathTraversal(F&& f) {
    try {
        f();
        ADD_FAILURE() << "expected pathTraversal";
    } catch (const FileOrganizerError& e) {
        EXPECT_EQ(e, FileOrganizerError::pathTraversal());
        EXPECT_EQ(e.localizedDescription(),
                  QStringLiteral("Save path resolved outside the base directory"));
    }
}

}  // namespace

TEST(FileOrganizerNames, CleaningKeepsLettersMarksDigitsAndHyphens) {
    struct Case {
        QString input;
        QString expected;
    };
    // Separators, dots, spaces, control characters and emoji are dropped rather than replaced, so
    // "../../etc/passwd" becomes "etcpasswd" and cannot carry a path. Input with nothing left, or
    // empty from the start, becomes "Unknown". The limit of 50 counts user-perceived characters,
    // not code units: the accented case keeps 50 pairs, which is 100 UTF-16 units.
    const Case cases[] = {
        {QStringLiteral("Google Chrome"), QStringLiteral("GoogleChrome")},
        {QStringLiteral("Google-chrome"), QStringLiteral("Google-chrome")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("etcpasswd")},
        {QStringLiteral("a/b\\c:d*e?f\"g<h>i|j.k_l m\tn\no"), QStringLiteral("abcdefghijklmno")},
        {QStringLiteral("!!! ... ///"), QStringLiteral("Unknown")},
        {QStringLiteral("🙂🚀👨‍👩‍👧"), QStringLiteral("Unknown")},
        {QString(), QStringLiteral("Unknown")},
        {QStringLiteral("Écran 名前 नमस्ते ٣٤"), QStringLiteral("Écran名前नमस्ते٣٤")},
        {QStringLiteral("Slack 🚀 (beta) — v2.1"), QStringLiteral("Slackbetav21")},
        {QString(80, QLatin1Char('a')), QString(50, QLatin1Char('a'))},
        // Fifty user-perceived characters, each a letter with a combining accent.
        {QStringLiteral("e\u0301").repeated(60), QStringLiteral("e\u0301").repeated(50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(FileOrganizer::sanitizeFileNameComponent(c.input), c.expected);
    }
}

TEST(FileOrganizerNames, GeneratedNamesAndHints) {
    struct Case {
        std::optional<QString> app;
        const char* format;
        std::optional<QString> hint;
        QString expected;
    };
    // Two fallbacks meet here. A format that is not supported, such as gif, still gets a name
    // ending in .png, although saving in that format is refused elsewhere. A hint replaces the
    // whole generated stem, but one that cleans to "Unknown", whether typed that way or left over
    // from "...", is ignored in favour of the time and app name.
    const Case cases[] = {
        {QStringLiteral("Google Chrome"), "png", std::nullopt,
         QStringLiteral("Tavrine_14-03-07-042_GoogleChrome.png")},
        {std::nullopt, "png", std::nullopt, QStringLiteral("Tavrine_14-03-07-042_Unknown.png")},
        {QStringLiteral("🙂 !!/"), "jpeg", std::nullopt,
         QStringLiteral("Tavrine_14-03-07-042_Unknown.jpeg")},
        {QStringLiteral("Safari"), "tiff", std::nullopt,
         QStringLiteral("Tavrine_14-03-07-042_Safari.tiff")},
        {QStringLiteral("Safari"), "heic", std::nullopt,
         QStringLiteral("Tavrine_14-03-07-042_Safari.heic")},
        {QStringLiteral("Safari"), "gif", std::nullopt,
         QStringLiteral("Tavrine_14-03-07-042_Safari.png")},
        {QStringLiteral("Safari"), "jpeg", QStringLiteral("My Shot"),
         QStringLiteral("MyShot.jpeg")},
        {QStringLiteral("Safari"), "png", QStringLiteral("Unknown"),
         QStringLiteral("Tavrine_14-03-07-042_Safari.png")},
        {QStringLiteral("Safari"), "png", QStringLiteral("..."),
         QStringLiteral("Tavrine_14-03-07-042_Safari.png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(FileOrganizer::fileName(context(c.app), QString::fromLatin1(c.format), c.hint),
                  c.expected);
    }
}

// Window classes whose fifty cleaned characters are more bytes than a file name may hold.
const QString kConjuncts = QStringLiteral("\u0915\u094d\u0937").repeated(26);       // 234 bytes
const QString kAccentedLetter = QStringLiteral("a") + QString(120, QChar(0x0301));  // 241 bytes

// The limit is 255 bytes of UTF-8, and the room for the longest suffix is held back in advance.
// For png that leaves 255 - 21 - 4 - 9 = 221 bytes: 24 conjuncts of 9 bytes take 216, and a 25th
// would need 225. For the accented letter, 1 + 110 * 2 = 221 fits exactly, while heic with its
// longer extension has 220 and stops at 109 marks. A png hint has 255 - 4 - 9 = 242 bytes, so the
// 241-byte letter fits but a following two-byte é does not.
TEST(FileOrganizerNames, LongNamesAreCutToFitTheFileSystemWithAnyCollisionSuffix) {
    const QString stamp = QStringLiteral("Tavrine_14-03-07-042_");
    const QString accent(1, QChar(0x0301));
    struct Case {
        QString app;
        const char* format;
        std::optional<QString> hint;
        QString expected;
    };
    const Case cases[] = {
        // 21 bytes of prefix, 4 or 5 of extension and 9 kept for "-" and eight hex digits leave
        // 221 or 220 bytes: whole conjuncts, never a virama without the consonant after it.
        {kConjuncts, "png", std::nullopt,
         stamp + QStringLiteral("\u0915\u094d\u0937").repeated(24) + QStringLiteral(".png")},
        {kConjuncts, "jpeg", std::nullopt,
         stamp + QStringLiteral("\u0915\u094d\u0937").repeated(24) + QStringLiteral(".jpeg")},
        // One user-perceived character larger than the room: its letter and the marks that fit.
        {kAccentedLetter, "png", std::nullopt,
         stamp + QStringLiteral("a") + accent.repeated(110) + QStringLiteral(".png")},
        {kAccentedLetter, "heic", std::nullopt,
         stamp + QStringLiteral("a") + accent.repeated(109) + QStringLiteral(".heic")},
        // A hint has the room of the whole name.
        {QStringLiteral("Safari"), "png", kAccentedLetter,
         kAccentedLetter + QStringLiteral(".png")},
        {QStringLiteral("Safari"), "tiff", kAccentedLetter,
         kAccentedLetter + QStringLiteral(".tiff")},
        {QStringLiteral("Safari"), "png", kConjuncts, kConjuncts + QStringLiteral(".png")},
        {QStringLiteral("Safari"), "png", kAccentedLetter + QStringLiteral("\u00e9"),
         kAccentedLetter + QStringLiteral(".png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        const QString name =
            FileOrganizer::fileName(context(c.app), QString::fromLatin1(c.format), c.hint);
        EXPECT_EQ(name, c.expected);
        // These four values cover each form of the suffix: none, the shortest number, the largest
        // number and the random hex one. The last is the longest at 9 bytes, so a base name that
        // fits with it fits with the others.
        for (int n :
             {1, 2, FileOrganizer::kLastNumberedSuffix, FileOrganizer::kLastNumberedSuffix + 1})
            EXPECT_LE(FileOrganizer::collisionName(name, n).toUtf8().size(), 255) << n;
    }
}

// Follows the long names through to the file system, where a name above the limit would make the
// save fail. Two apps saved twice each at the same capture time give the four files counted at the
// end.
TEST(FileOrganizerSave, AWindowClassOfManyBytesStillSaves) {
    const QString base = test::makeTempFolder(QStringLiteral("long"));
    for (const QString& app : {kConjuncts, kAccentedLetter}) {
        for (int copy = 0; copy < 2; ++copy) {  // the second takes a collision suffix
            const QString path = save(shot(app), base);
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
            EXPECT_LE(QFileInfo(path).fileName().toUtf8().size(), 255);
        }
    }
    EXPECT_EQ(QDir(base + QStringLiteral("/2026-12-13")).entryList(QDir::Files).size(), 4);
}

TEST(FileOrganizerNames, FormatOfAnExistingFile) {
    // Matching ignores case and looks only at the extension of the last path component: "/a.jpg/b"
    // has none and falls back to png, while the dot in "dir.v2" does not hide the .jpg after it.
    // Unknown extensions also give png, so a caller cannot tell them from a real png by this
    // result.
    const std::pair<const char*, const char*> cases[] = {
        {"IMG.JPG", "jpeg"}, {"a.jpeg", "jpeg"},          {"x.tif", "tiff"},
        {"x.TIFF", "tiff"},  {"x.heif", "heic"},          {"x.HEIC", "heic"},
        {"x.gif", "png"},    {"noextension", "png"},      {"x.png", "png"},
        {"/a.jpg/b", "png"}, {"dir.v2/shot.jpg", "jpeg"},
    };
    for (const auto& [path, format] : cases)
        EXPECT_EQ(FileOrganizer::imageFormat(QString::fromLatin1(path)),
                  QString::fromLatin1(format))
            << path;
}

// Number 1 means the plain name, so the first visible suffix is -2. The suffix goes before the
// last dot, which turns "a.b.png" into "a.b-10000.png". From 10001 on the suffix is random, so
// only its shape of eight uppercase hex digits can be checked.
TEST(FileOrganizerNames, CollisionSequence) {
    EXPECT_EQ(FileOrganizer::collisionName(QStringLiteral("a.png"), 1), QStringLiteral("a.png"));
    EXPECT_EQ(FileOrganizer::collisionName(QStringLiteral("a.png"), 2), QStringLiteral("a-2.png"));
    EXPECT_EQ(FileOrganizer::collisionName(QStringLiteral("a.b.png"), 10000),
              QStringLiteral("a.b-10000.png"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^a-[0-9A-F]{8}\\.png$"))
                    .match(FileOrganizer::collisionName(QStringLiteral("a.png"), 10001))
                    .hasMatch());
}

TEST(FileOrganizerSave, WritesDatedFoldersAndFilesWithPrivateModes) {
    const QString root = test::makeTempFolder(QStringLiteral("save"));
    const QString base = root + QStringLiteral("/Pictures/Tavrine");  // neither exists yet
    auto s = shot();
    const QString path = save(s, base);
    EXPECT_EQ(path, base + QStringLiteral("/2026-12-13/Tavrine_14-03-07-042_GoogleChrome.png"));
    // The missing parent of the save directory is private too, not just the folders from the save
    // directory downwards.
    EXPECT_EQ(modeOf(root + QStringLiteral("/Pictures")), 0700);
    EXPECT_EQ(modeOf(base), 0700);
    EXPECT_EQ(modeOf(base + QStringLiteral("/2026-12-13")), 0700);
    EXPECT_EQ(modeOf(path), 0600);
    const QImage written = imaging::decodeImageFile(path);
    ASSERT_EQ(written.size(), s->cgImage().size());
    // PNG is lossless, so the decoded file has to match the source picture exactly. The listing
    // after it is compared in full, which would also reveal a temporary file left behind.
    EXPECT_EQ(test::maxChannelDifference(written, s->cgImage()), 0);
    EXPECT_EQ(everythingUnder(base),
              (QStringList{QStringLiteral("2026-12-13"),
                           QStringLiteral("2026-12-13/Tavrine_14-03-07-042_GoogleChrome.png")}));
    // The screenshot itself is not changed: recording the location is the caller's job.
    EXPECT_FALSE(s->filePath());

    // An existing save directory keeps its mode.
    const QString open = root + QStringLiteral("/open");
    // The mode is set by chmod after creation because the process umask would otherwise influence
    // it. The save then has to add its day folder without tightening a directory the user already
    // had.
    QDir().mkpath(open);
    ::chmod(QFile::encodeName(open).constData(), 0755);
    save(shot(), open);
    EXPECT_EQ(modeOf(open), 0755);
}

TEST(FileOrganizerSave, SubfoldersFormatsAndHints) {
    const QString base = test::makeTempFolder(QStringLiteral("sub"));
    // An empty subfolder is a value, unlike the default nullopt, yet both put the day folder
    // directly in the save directory.
    EXPECT_EQ(save(shot(), base, QString()),
              base + QStringLiteral("/2026-12-13/Tavrine_14-03-07-042_GoogleChrome.png"));
    // Both levels of "Work/Notes" are made, and the day folder goes below them, not above. The
    // format picks the extension.
    const QString nested = save(shot(), base, QStringLiteral("Work/Notes"), QStringLiteral("jpeg"));
    EXPECT_EQ(nested, base + QStringLiteral(
                                 "/Work/Notes/2026-12-13/Tavrine_14-03-07-042_GoogleChrome.jpeg"));
    EXPECT_EQ(modeOf(base + QStringLiteral("/Work")), 0700);
    EXPECT_EQ(modeOf(base + QStringLiteral("/Work/Notes")), 0700);

    struct Case {
        const char* format;
        QByteArray magic;
        int offset;
    };
    // The signature is read from the file so that the encoding is checked and not just the
    // extension. The offset is where it starts: a HEIC file opens with a four-byte box size, so
    // "ftyp" begins at byte 4. Each format yields a different extension, so the four files share
    // one folder and one stem without colliding.
    const Case formats[] = {{"png", "\x89PNG", 0},
                            {"jpeg", "\xff\xd8\xff", 0},
                            {"tiff", "II*", 0},
                            {"heic", "ftyp", 4}};
    for (const Case& c : formats) {
        SCOPED_TRACE(c.format);
        auto s = shot(QStringLiteral("Files"));
        s->setFileName(QStringLiteral("My Shot.png"));  // saved before as PNG: the name is kept
        const QString path =
            save(s, base, QStringLiteral("formats"), QString::fromLatin1(c.format));
        EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("MyShot.") + QLatin1String(c.format));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll().mid(c.offset, c.magic.size()), c.magic);
        // Only the dimensions are compared, since pixel values need not survive a lossy format
        // such as JPEG.
        EXPECT_EQ(imaging::decodeImageFile(path).size(), s->cgImage().size());
        EXPECT_EQ(modeOf(path), 0600);
    }
}

// The clipboard stage encodes the PNG once and caches it in the screenshot; a PNG save writes
// those bytes instead of encoding again. The encoder here marks its output, so bytes of a second
// encoding (the stock encoder) would differ.
TEST(FileOrganizerSave, APngSaveWritesTheBytesTheClipboardStageEncoded) {
    const QString base = test::makeTempFolder(QStringLiteral("once"));
    struct Case {
        const char* format;
        bool encodedBefore;  // the clipboard stage ran first
        bool writesEncoded;  // the file holds the screenshot's own PNG bytes
        int encodings;       // calls of the screenshot's encoder in all
    };
    // An existing encoding is reused only when the target is PNG. With no cached bytes the save
    // must not call the screenshot's encoder at all, hence zero encodings in the second row. In
    // the jpeg row the one encoding comes from the clipboard step, and the save adds none.
    const Case cases[] = {
        {"png", true, true, 1},
        {"png", false, false, 0},  // nothing cached: the save encodes on its own
        {"jpeg", true, false, 1},  // another format is encoded from the image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.encodedBefore ? " after clipboard" : " alone"));
        // The encoder lambda holds a reference to this counter, so it has to be declared before
        // the screenshot and outlive it. A fresh one per case keeps the counts apart.
        int encodings = 0;
        auto s = std::make_shared<ProcessedScreenshot>(
            QUuid::createUuid(), test::busyPicture(QSize(48, 32)), context(QStringLiteral("Once")),
            std::nullopt, QImage(), [&encodings](const QImage& image) -> QByteArray {
                ++encodings;
                return ImageProcessor::pngData(image) + QByteArrayLiteral("marked");
            });
        QByteArray clipboardBytes;
        if (c.encodedBefore) clipboardBytes = s->pngData();
        const QString path = save(s, base, QString(), QString::fromLatin1(c.format));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray written = f.readAll();
        // When the clipboard step was skipped, clipboardBytes is still empty, so the comparison is
        // false for a file with content. The "marked" ending separately shows which encoder
        // produced the bytes, as the stock one does not add it.
        EXPECT_EQ(written == clipboardBytes, c.writesEncoded);
        EXPECT_EQ(written.endsWith("marked"), c.writesEncoded);
        EXPECT_EQ(encodings, c.encodings);
        // The final name holds the complete file; no temporary is left beside it.
        EXPECT_EQ(QDir(QFileInfo(path).absolutePath())
                      .entryList(QDir::Files | QDir::Hidden)
                      .filter(QStringLiteral("Once")),
                  QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden));
    }
}

// The format has to be checked before the path is touched. The save directory does not exist
// beforehand, so even an empty folder left by a refused save would be noticed.
TEST(FileOrganizerSave, UnknownFormatFailsBeforeAnyFolderIsMade) {
    const QString base = test::makeTempFolder(QStringLiteral("fmt")) + QStringLiteral("/missing");
    try {
        save(shot(), base, QStringLiteral("Work"), QStringLiteral("gif"));
        FAIL() << "expected unsupportedImageFormat";
    } catch (const FileOrganizerError& e) {
        EXPECT_EQ(e, FileOrganizerError::unsupportedImageFormat(QStringLiteral("gif")));
        EXPECT_EQ(e.localizedDescription(), QStringLiteral("Unsupported image format: gif"));
    }
    EXPECT_FALSE(QFileInfo::exists(base));
}

TEST(FileOrganizerSave, SubfoldersThatEscapeAreRefusedBeforeAnythingIsWritten) {
    const QString root = test::makeTempFolder(QStringLiteral("esc"));
    const QString base = root + QStringLiteral("/base");
    const QString outside = root + QStringLiteral("/outside");
    QDir().mkpath(outside);
    // The forms differ on purpose: a plain climb, a climb to a sibling folder that exists, one
    // hidden behind an ordinary first component, and one with a leading slash. The third starts
    // inside but resolves to root/outside, so looking only at the start of the text would not
    // catch it.
    const QStringList subfolders = {QStringLiteral("../../tmp"), QStringLiteral("../outside"),
                                    QStringLiteral("a/../../outside"),
                                    QStringLiteral("/../../outside")};
    for (const QString& sub : subfolders) {
        SCOPED_TRACE(sub.toStdString());
        expectPathTraversal([&] { save(shot(), base, sub); });
        // The save directory is still missing, so the refusal came before any folder was made. It
        // is created only after this loop for that reason.
        EXPECT_FALSE(QFileInfo::exists(base));
    }
    // A link inside the save directory that leads elsewhere.
    QDir().mkpath(base);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(base + QStringLiteral("/link")).constData()),
              0);
    expectPathTraversal([&] { save(shot(), base, QStringLiteral("link")); });
    // The last part does not exist yet, so the link has to be found while resolving the part of
    // the path that does.
    expectPathTraversal([&] { save(shot(), base, QStringLiteral("link/deeper")); });
    EXPECT_TRUE(everythingUnder(outside).isEmpty());
    // ".." that stays inside is fine.
    EXPECT_EQ(save(shot(), base, QStringLiteral("a/../b")),
              base + QStringLiteral("/b/2026-12-13/Tavrine_14-03-07-042_GoogleChrome.png"));
}

TEST(FileOrganizerSave, ALinkPlantedAfterTheCheckIsNotFollowed) {
    const QString root = test::makeTempFolder(QStringLiteral("plant"));
    const QString base = root + QStringLiteral("/base");
    const QString outside = root + QStringLiteral("/outside");
    QDir().mkpath(base);
    QDir().mkpath(outside);
    // The check has passed; now a link replaces the day folder.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(base + QStringLiteral("/2026-12-13")).constData()),
              0);
    // Calls writeNewFile with ready folder names instead of going through saveScreenshot, which
    // puts the test at the moment after the path was checked. The refusal therefore has to happen
    // while the folders themselves are being entered.
    expectPathTraversal([&] {
        FileOrganizer::writeNewFile(base, {QStringLiteral("2026-12-13")}, QStringLiteral("x.png"),
                                    QByteArray("data"));
    });
    EXPECT_TRUE(everythingUnder(outside).isEmpty());
    // Even a link that points back inside the save directory is refused: no folder below the
    // save directory is entered through a link.
    QDir().mkpath(base + QStringLiteral("/real"));
    // The relative target "real" is resolved from the link's own folder, so alias leads to
    // base/real. validatePath accepts a link of this kind, as the ValidationResolvesLinks test
    // shows, so saving is stricter than that check alone.
    ASSERT_EQ(::symlink("real", QFile::encodeName(base + QStringLiteral("/alias")).constData()), 0);
    expectPathTraversal([&] { save(shot(), base, QStringLiteral("alias")); });
    EXPECT_TRUE(everythingUnder(base + QStringLiteral("/real")).isEmpty());
    // A link as the final name is a taken name, not a way out.
    QDir().mkpath(base + QStringLiteral("/d"));
    // The target "victim" does not exist, so the link dangles. A test for existence that follows
    // links would call the name free, and creating through it would make a file outside. Taking
    // x-2.png while the outside folder stays empty rules out both.
    ASSERT_EQ(::symlink(QFile::encodeName(outside + QStringLiteral("/victim")).constData(),
                        QFile::encodeName(base + QStringLiteral("/d/x.png")).constData()),
              0);
    EXPECT_EQ(FileOrganizer::writeNewFile(base, {QStringLiteral("d")}, QStringLiteral("x.png"),
                                          QByteArray("data")),
              base + QStringLiteral("/d/x-2.png"));
    EXPECT_TRUE(everythingUnder(outside).isEmpty());
}

TEST(FileOrganizerSave, CollisionsAreNumberedAndNeverOverwritten) {
    const QString base = test::makeTempFolder(QStringLiteral("coll"));
    const QString first = save(shot(), base);
    const QString second = save(shot(), base);
    const QString third = save(shot(), base);
    EXPECT_TRUE(first.endsWith(QStringLiteral("/Tavrine_14-03-07-042_GoogleChrome.png")));
    EXPECT_TRUE(second.endsWith(QStringLiteral("/Tavrine_14-03-07-042_GoogleChrome-2.png")));
    EXPECT_TRUE(third.endsWith(QStringLiteral("/Tavrine_14-03-07-042_GoogleChrome-3.png")));
    // A directory takes a name too.
    QDir().mkpath(base + QStringLiteral("/2026-12-13/Tavrine_14-03-07-042_GoogleChrome-4.png"));
    // With the plain name and -2 and -3 held by files and -4 by a directory, the next free number
    // is 5.
    EXPECT_TRUE(save(shot(), base).endsWith(QStringLiteral("-5.png")));
}

// Sixteen tasks compete for one name in a folder that does not exist yet, so making the folder and
// claiming the name are both contested. Each writer has its own text: 16 distinct paths show that
// no name was handed out twice, and 16 distinct contents show that no file was overwritten or
// mixed.
TEST(FileOrganizerSave, ManySavesOfOneNameAtOnceEachGetTheirOwnFile) {
    const QString base = test::makeTempFolder(QStringLiteral("race"));
    constexpr int kWriters = 16;
    QList<QFuture<QString>> writers;
    for (int i = 0; i < kWriters; ++i)
        writers << QtConcurrent::run([base, i] {
            return FileOrganizer::writeNewFile(base, {QStringLiteral("day")},
                                               QStringLiteral("same.png"),
                                               QByteArray("writer ") + QByteArray::number(i));
        });
    QSet<QString> paths;
    QSet<QByteArray> contents;
    for (auto& w : writers) {
        // Waits for that writer and rethrows an exception it raised, so a failed write ends the
        // test here.
        const QString path = w.result();
        paths << path;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        contents << f.readAll();
        EXPECT_EQ(modeOf(path), 0600);
    }
    EXPECT_EQ(paths.size(), kWriters);
    EXPECT_EQ(contents.size(), kWriters);
    EXPECT_EQ(everythingUnder(base + QStringLiteral("/day")).size(),
              kWriters);  // no temporary files left
}

TEST(FileOrganizerSave, AfterTenThousandNumberedNamesARandomSuffixIsUsed) {
    const QString base = test::makeTempFolder(QStringLiteral("full"));
    const QString day = base + QStringLiteral("/day");
    QDir().mkpath(day);
    // Fills the whole numbered range with empty files, from shot.png for 1 to shot-10000.png, so
    // no numbered name is left. Both uniqueFileURL and writeNewFile must then move on to the
    // random form, while a free name in another folder still comes back unchanged.
    for (int n = 1; n <= 10000; ++n) {
        QFile f(day + QLatin1Char('/') +
                FileOrganizer::collisionName(QStringLiteral("shot.png"), n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QRegularExpression random(QStringLiteral("/shot-[0-9A-F]{8}\\.png$"));
    EXPECT_TRUE(
        random.match(FileOrganizer::uniqueFileURL(day, QStringLiteral("shot.png"))).hasMatch());
    const QString path =
        FileOrganizer::writeNewFile(base, {QStringLiteral("day")}, QStringLiteral("shot.png"), "x");
    EXPECT_TRUE(random.match(path).hasMatch()) << path.toStdString();
    EXPECT_EQ(FileOrganizer::uniqueFileURL(base, QStringLiteral("free.png")),
              base + QStringLiteral("/free.png"));
}

TEST(FileOrganizerSave, AFailedWriteLeavesNoStrayFile) {
    const QString base = test::makeTempFolder(QStringLiteral("fail"));
    // A day folder name taken by a file: the folder cannot be made.
    QFile blocker(base + QStringLiteral("/2026-12-13"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A plain file in the way is a file system error, not a path traversal, and the blocking file
    // must still be there afterwards.
    EXPECT_THROW(save(shot(), base), FileSystemError);
    EXPECT_EQ(everythingUnder(base), QStringList{QStringLiteral("2026-12-13")});

    // The disk refuses the bytes half way (a file-size limit stands in for a full disk).
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write returns EFBIG instead and the code under test can handle it.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. At 4096 bytes the 65536-byte payloads fail after part of the data
    // has been accepted.
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int failures = 0;
    try {
        // This call also makes the "big" folder, which the writeData call below writes into, so
        // the order matters.
        FileOrganizer::writeNewFile(base, {QStringLiteral("big")}, QStringLiteral("big.png"),
                                    QByteArray(64 * 1024, 'x'));
    } catch (const FileSystemError& e) {
        ++failures;
        EXPECT_EQ(e.code(), EFBIG);
    }
    try {
        FileOrganizer::writeData(QByteArray(64 * 1024, 'x'),
                                 base + QStringLiteral("/big/over.png"));
    } catch (const FileSystemError& e) {
        ++failures;
        EXPECT_EQ(e.code(), EFBIG);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    // Checked once the limit and the signal handler are back in place. A write that did not throw
    // would show up as a count below 2. The folder must then be empty, with neither a partial file
    // nor a temporary from either attempt.
    EXPECT_EQ(failures, 2);
    EXPECT_TRUE(everythingUnder(base + QStringLiteral("/big")).isEmpty());
}

TEST(FileOrganizerWrite, WriteImageReplacesAtomicallyWithMode0600) {
    const QString folder = test::makeTempFolder(QStringLiteral("over"));
    const QString path = folder + QStringLiteral("/edited.jpg");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old contents");
    }
    ::chmod(QFile::encodeName(path).constData(), 0644);
    // The old file had mode 0644, so finding 0600 afterwards shows that its permissions were not
    // carried over. The .jpg extension is mapped to the jpeg format, and the JPEG signature
    // confirms that the old text is gone.
    const QImage image = test::busyPicture(QSize(30, 20));
    test::runToEnd(FileOrganizer::writeImage(image, path, FileOrganizer::imageFormat(path)));
    EXPECT_EQ(modeOf(path), 0600);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("\xff\xd8\xff"));
    EXPECT_EQ(everythingUnder(folder), QStringList{QStringLiteral("edited.jpg")});
    // No folders are made for it.
    EXPECT_THROW(test::runToEnd(FileOrganizer::writeImage(
                     image, folder + QStringLiteral("/no/such.png"), QStringLiteral("png"))),
                 FileSystemError);
    // An explicit unknown format is an error here, whereas imageFormat turns an unknown extension
    // into png.
    EXPECT_THROW(test::runToEnd(FileOrganizer::writeImage(image, path, QStringLiteral("bmp"))),
                 FileOrganizerError);
}

TEST(FileOrganizerPaths, ValidationResolvesLinks) {
    const QString root = test::makeTempFolder(QStringLiteral("val"));
    const QString base = root + QStringLiteral("/base");
    QDir().mkpath(base + QStringLiteral("/inside"));
    QDir().mkpath(root + QStringLiteral("/elsewhere"));
    ::symlink(QFile::encodeName(root + QStringLiteral("/elsewhere")).constData(),
              QFile::encodeName(base + QStringLiteral("/out")).constData());
    ::symlink("inside", QFile::encodeName(base + QStringLiteral("/in")).constData());
    // A save directory reached through a link is compared by its real location.
    ::symlink(QFile::encodeName(base).constData(),
              QFile::encodeName(root + QStringLiteral("/viaLink")).constData());

    // Accepted paths may pass through a link that stays inside, may name folders that do not exist
    // yet, and may reach the save directory by its link or its real location, because both sides
    // are resolved before they are compared.
    EXPECT_NO_THROW(FileOrganizer::validatePath(base + QStringLiteral("/inside/x.png"), base));
    EXPECT_NO_THROW(FileOrganizer::validatePath(base + QStringLiteral("/in/x.png"), base));
    EXPECT_NO_THROW(FileOrganizer::validatePath(base + QStringLiteral("/new/deeper/x.png"), base));
    EXPECT_NO_THROW(FileOrganizer::validatePath(root + QStringLiteral("/viaLink/a/x.png"),
                                                root + QStringLiteral("/viaLink")));
    EXPECT_NO_THROW(FileOrganizer::validatePath(base + QStringLiteral("/x.png"),
                                                root + QStringLiteral("/viaLink")));
    // A base directory that does not exist yet.
    EXPECT_NO_THROW(FileOrganizer::validatePath(root + QStringLiteral("/later/day/x.png"),
                                                root + QStringLiteral("/later")));
    expectPathTraversal(
        [&] { FileOrganizer::validatePath(base + QStringLiteral("/out/x.png"), base); });
    expectPathTraversal(
        [&] { FileOrganizer::validatePath(base + QStringLiteral("/../x.png"), base); });
    // "base2" begins with the same characters as "base" but is a sibling, so the comparison must
    // respect component boundaries and not just a text prefix.
    expectPathTraversal(
        [&] { FileOrganizer::validatePath(root + QStringLiteral("/base2/x.png"), base); });
    // The link "in" becomes "inside", "." disappears, and "a/.." cancels out although neither a
    // nor b exists. The expected text is built from base, so it relies on the temporary folder's
    // own path containing no links.
    EXPECT_EQ(FileOrganizer::resolvedPath(base + QStringLiteral("/in/./a/../b")),
              base + QStringLiteral("/inside/b"));
}

TEST(FileOrganizerPaths, EnsureDirectoryMakesPrivateFoldersAndAcceptsExistingOnes) {
    const QString root = test::makeTempFolder(QStringLiteral("ens"));
    FileOrganizer::ensureDirectory(root + QStringLiteral("/a/b/c"));
    EXPECT_EQ(modeOf(root + QStringLiteral("/a")), 0700);
    EXPECT_EQ(modeOf(root + QStringLiteral("/a/b/c")), 0700);
    ::chmod(QFile::encodeName(root + QStringLiteral("/a")).constData(), 0750);
    EXPECT_NO_THROW(FileOrganizer::ensureDirectory(root + QStringLiteral("/a")));
    // The changed mode survives the second call, so an existing folder is accepted as it is and
    // not reset to 0700.
    EXPECT_EQ(modeOf(root + QStringLiteral("/a")), 0750);
    QFile f(root + QStringLiteral("/file"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // A regular file stands where a parent folder is needed, which must be reported as an error
    // and not skipped.
    EXPECT_THROW(FileOrganizer::ensureDirectory(root + QStringLiteral("/file/sub")),
                 FileSystemError);
}
