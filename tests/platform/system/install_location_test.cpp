// The file operations of the move into the Applications folder on real files: the tree copy that
// keeps links as links and leaves nothing behind when it fails, the freedesktop Trash and the
// restore from it, and the bundle's version file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "TestEnvironment.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {
namespace {

bool write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(InstallLocationFiles, TheTreeCopyKeepsLinksAsLinks) {
    const QString root = test::makeTempFolder(QStringLiteral("copy"));
    const QString bundle = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(write(bundle + QStringLiteral("/tavrine"), "binary"));
    ASSERT_TRUE(write(bundle + QStringLiteral("/lib/part.dat"), "part"));
    ASSERT_TRUE(write(root + QStringLiteral("/outside.txt"), "outside"));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/outside.txt"),
                            bundle + QStringLiteral("/lib/outside-link")));
    ASSERT_TRUE(QFile::link(QStringLiteral("part.dat"), bundle + QStringLiteral("/lib/relative")));
    ::chmod(QFile::encodeName(bundle + QStringLiteral("/tavrine")).constData(), 0755);

    // Into a folder that does not exist yet.
    const QString dest = root + QStringLiteral("/Applications/Tavrine.app");
    EXPECT_EQ(InstallLocation::copyTree(bundle, dest), std::nullopt);
    EXPECT_EQ(read(dest + QStringLiteral("/tavrine")), "binary");
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/tavrine")).isExecutable());
    EXPECT_EQ(read(dest + QStringLiteral("/lib/part.dat")), "part");
    const QFileInfo link(dest + QStringLiteral("/lib/outside-link"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(),
              QFileInfo(root + QStringLiteral("/outside.txt")).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/lib/relative")).isSymLink());

    // Never over an existing item.
    ASSERT_TRUE(write(dest + QStringLiteral("/marker"), "kept"));
    EXPECT_TRUE(InstallLocation::copyTree(bundle, dest).has_value());
    EXPECT_EQ(read(dest + QStringLiteral("/marker")), "kept");
}

TEST(InstallLocationFiles, AFailedCopyLeavesNothingBehind) {
    const QString root = test::makeTempFolder(QStringLiteral("copyfail"));
    const QString bundle = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(write(bundle + QStringLiteral("/a/tavrine"), "binary"));
    // A named pipe is none of the kinds a bundle copy takes.
    ASSERT_EQ(::mkfifo(QFile::encodeName(bundle + QStringLiteral("/z-pipe")).constData(), 0600), 0);
    const QString dest = root + QStringLiteral("/Applications/Tavrine.app");
    const std::optional<QString> failure = InstallLocation::copyTree(bundle, dest);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dest));
}

TEST(InstallLocationFiles, TheTrashKeepsTheItemUntilItIsRestored) {
    const QString root = test::makeTempFolder(QStringLiteral("trash"));
    const QString item = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(write(item + QStringLiteral("/older-copy.txt"), "older"));
    QString inTrash;
    ASSERT_EQ(InstallLocation::moveToTrash(item, &inTrash), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(item));
    ASSERT_FALSE(inTrash.isEmpty());
    EXPECT_EQ(read(inTrash + QStringLiteral("/older-copy.txt")), "older");
    const QString info = QFileInfo(QFileInfo(inTrash).absolutePath()).absolutePath() +
                         QStringLiteral("/info/") + QFileInfo(inTrash).fileName() +
                         QStringLiteral(".trashinfo");
    EXPECT_TRUE(QFileInfo::exists(info)) << info.toStdString();

    // Not over an item that took its place meanwhile.
    ASSERT_TRUE(write(item + QStringLiteral("/newer.txt"), "newer"));
    EXPECT_TRUE(InstallLocation::restoreFromTrash(inTrash, item).has_value());
    EXPECT_TRUE(QFileInfo::exists(inTrash));
    ASSERT_EQ(InstallLocation::removeTree(item), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(item));

    ASSERT_EQ(InstallLocation::restoreFromTrash(inTrash, item), std::nullopt);
    EXPECT_EQ(read(item + QStringLiteral("/older-copy.txt")), "older");
    EXPECT_FALSE(QFileInfo::exists(inTrash));
    EXPECT_FALSE(QFileInfo::exists(info));
}

TEST(InstallLocationFiles, TheVersionFileGivesTheVersionAndTheBuildNumber) {
    struct Case {
        const char* name;
        std::optional<QByteArray> content;
        bool readable;
    };
    const Case cases[] = {
        {"complete", QByteArray(R"({"shortVersion":"1.2.0","buildNumber":"42"})"), true},
        {"no build number", QByteArray(R"({"shortVersion":"1.2.0"})"), false},
        {"build number not text", QByteArray(R"({"shortVersion":"1.2.0","buildNumber":42})"),
         false},
        {"not an object", QByteArray(R"(["1.2.0","42"])"), false},
        {"not JSON", QByteArray("shortVersion=1.2.0"), false},
        {"no file", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString bundle = test::makeTempFolder(QStringLiteral("version"));
        if (c.content) {
            ASSERT_TRUE(write(bundle + QStringLiteral("/version.json"), *c.content));
        }
        const auto version = InstallLocation::readBundleVersion(bundle);
        ASSERT_EQ(version.has_value(), c.readable);
        if (version) {
            EXPECT_EQ(version->shortVersion, QStringLiteral("1.2.0"));
            EXPECT_EQ(version->buildNumber, QStringLiteral("42"));
        }
    }
}

}  // namespace
}  // namespace tavrine
