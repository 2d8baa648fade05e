// The file operations of the move into the Applications folder on real files: the tree copy that
// keeps links as links, installs safe modes and leaves nothing behind when it fails, the
// freedesktop Trash (the home one, and the one at the top of another file system) and the restore
// from it, and the bundle's version file. The copies and Trash moves that depend on permissions
// run in a child process as a user who is not root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ChildProcess.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {
namespace {

// Builds bundles, links, a pipe and a small volume on disk, runs InstallLocation on them and
// checks what the file system holds afterwards. copyTree, moveToTrash, restoreFromTrash and
// removeTree return std::nullopt on success and a message on failure, while readBundleVersion
// returns a value on success. Tests that depend on permissions act in a child that gives up its
// rights first. It ends with 0 for success, 1 for a wrong result, 2 for a failed setup or skipped,
// and the parent reads its report and inspects the files.
TEST(InstallLocationFiles, TheTreeCopyKeepsLinksAsLinks) {
    const QString root = test::makeTempFolder(QStringLiteral("copy"));
    const QString bundle = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(test::writeFile(bundle + QStringLiteral("/tavrine"), "binary"));
    ASSERT_TRUE(test::writeFile(bundle + QStringLiteral("/lib/part.dat"), "part"));
    ASSERT_TRUE(test::writeFile(root + QStringLiteral("/outside.txt"), "outside"));
    // This link leads out of the bundle. A copy that followed it would put the content of
    // outside.txt into the installed bundle as a file of its own.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/outside.txt"),
                            bundle + QStringLiteral("/lib/outside-link")));
    // The target is stored as given and is resolved from the folder of the link, so it names
    // lib/part.dat in whichever bundle the link lies.
    ASSERT_TRUE(QFile::link(QStringLiteral("part.dat"), bundle + QStringLiteral("/lib/relative")));
    ::chmod(QFile::encodeName(bundle + QStringLiteral("/tavrine")).constData(), 0755);

    // Into a folder that does not exist yet.
    const QString dest = root + QStringLiteral("/Applications/Tavrine.app");
    EXPECT_EQ(InstallLocation::copyTree(bundle, dest), std::nullopt);
    EXPECT_EQ(test::readFile(dest + QStringLiteral("/tavrine")), "binary");
    // Content alone is not enough: without the execute bit from the source's 0755 the installed
    // launcher could not be started.
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/tavrine")).isExecutable());
    EXPECT_EQ(test::readFile(dest + QStringLiteral("/lib/part.dat")), "part");
    const QFileInfo link(dest + QStringLiteral("/lib/outside-link"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(),
              QFileInfo(root + QStringLiteral("/outside.txt")).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/lib/relative")).isSymLink());

    // Never over an existing item.
    ASSERT_TRUE(test::writeFile(dest + QStringLiteral("/marker"), "kept"));
    // The marker exists only in the destination, so a copy that replaced the folder, or cleared it
    // before giving up, would lose it.
    EXPECT_TRUE(InstallLocation::copyTree(bundle, dest).has_value());
    EXPECT_EQ(test::readFile(dest + QStringLiteral("/marker")), "kept");
}

// The bundle holds one good file and one item that cannot be copied. By name the pipe comes after
// the folder a, so a copy that goes by name has already written something when it fails and must
// take it away again.
TEST(InstallLocationFiles, AFailedCopyLeavesNothingBehind) {
    const QString root = test::makeTempFolder(QStringLiteral("copyfail"));
    const QString bundle = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(test::writeFile(bundle + QStringLiteral("/a/tavrine"), "binary"));
    // A named pipe is none of the kinds a bundle copy takes.
    ASSERT_EQ(::mkfifo(QFile::encodeName(bundle + QStringLiteral("/z-pipe")).constData(), 0600), 0);
    const QString dest = root + QStringLiteral("/Applications/Tavrine.app");
    // The result is kept so that its text can be checked too: a failure without a message would
    // leave the caller nothing to show. The ASSERT must come before the text is read, because an
    // empty optional has none.
    const std::optional<QString> failure = InstallLocation::copyTree(bundle, dest);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    // Only the destination itself has to be gone. Whether the Applications folder above it was
    // created and stays is left open.
    EXPECT_FALSE(QFileInfo::exists(dest));
}

// Follows one item through a whole round: into the Trash, a restore refused because its place is
// taken, removal of what took the place, and a restore that works. Each step relies on the state
// the one before it left, so the moves use ASSERT and stop the test at the first failure.
TEST(InstallLocationFiles, TheTrashKeepsTheItemUntilItIsRestored) {
    const QString root = test::makeTempFolder(QStringLiteral("trash"));
    const QString item = root + QStringLiteral("/Tavrine.app");
    ASSERT_TRUE(test::writeFile(item + QStringLiteral("/older-copy.txt"), "older"));
    QString inTrash;
    ASSERT_EQ(InstallLocation::moveToTrash(item, &inTrash), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(item));
    ASSERT_FALSE(inTrash.isEmpty());
    EXPECT_EQ(test::readFile(inTrash + QStringLiteral("/older-copy.txt")), "older");
    // Goes two levels up from the trashed item and down into info: Trash/files/Tavrine.app leads
    // to Trash/info/Tavrine.app.trashinfo. The name is taken from inTrash, not from item, because
    // a Trash that already holds that name stores the new item under another one.
    const QString info = QFileInfo(QFileInfo(inTrash).absolutePath()).absolutePath() +
                         QStringLiteral("/info/") + QFileInfo(inTrash).fileName() +
                         QStringLiteral(".trashinfo");
    EXPECT_TRUE(QFileInfo::exists(info)) << info.toStdString();

    // Not over an item that took its place meanwhile.
    ASSERT_TRUE(test::writeFile(item + QStringLiteral("/newer.txt"), "newer"));
    // A refused restore must leave the trashed item where it is, otherwise the user's only older
    // copy would be lost.
    EXPECT_TRUE(InstallLocation::restoreFromTrash(inTrash, item).has_value());
    EXPECT_TRUE(QFileInfo::exists(inTrash));
    ASSERT_EQ(InstallLocation::removeTree(item), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(item));

    // The same call works now that the place is free. Its info file must go along with the item,
    // or the Trash would go on listing something it no longer holds.
    ASSERT_EQ(InstallLocation::restoreFromTrash(inTrash, item), std::nullopt);
    EXPECT_EQ(test::readFile(item + QStringLiteral("/older-copy.txt")), "older");
    EXPECT_FALSE(QFileInfo::exists(inTrash));
    EXPECT_FALSE(QFileInfo::exists(info));
}

// Uses lstat, so for a link it gives the mode of the link and not of its target. The mask drops
// the file type and keeps the permissions with the set-ID and sticky bits: 0104755 becomes 04755.
// A path that cannot be read gives 0, which no test here expects, so a missing item shows up as a
// wrong mode.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// chmod sets the bits exactly as given, whatever the umask, which would take some away from a mode
// passed when a file is created. It follows links, so it is meant for real files and folders only.
bool setMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Fails the test with the child's report unless it ended with 0; skips it when the child could
// not set up what the test needs.
#define EXPECT_CHILD_SUCCEEDED(outcome)                                                   \
    do {                                                                                  \
        const test::ChildOutcome& o_ = (outcome);                                         \
        if (o_.exitCode == test::ChildOutcome::skipped) GTEST_SKIP() << o_.report.data(); \
        ASSERT_EQ(o_.exitCode, 0) << o_.report.data();                                    \
    } while (false)

// Each row pairs a source mode with the mode it must have once installed. Write permission for
// group and others goes, as do the set-ID and sticky bits, and the rest stays: 02775 becomes 0755,
// 0646 becomes 0644, while 0640 and 0750 are unchanged.
TEST(InstallLocationAsAUser, NoInstalledItemLetsOthersWriteOrKeepsASetIdBit) {
    test::SharedTempFolder shared;
    const QString bundle = shared.path() + QStringLiteral("/Downloads/Tavrine.app");
    const QString dest = shared.path() + QStringLiteral("/Applications/Tavrine.app");
    // Source mode, installed mode.
    const struct {
        const char* path;
        bool folder;
        mode_t source;
        mode_t installed;
    } items[] = {
        {"", true, 0777, 0755},
        {"tavrine", false, 0777, 0755},
        {"tavrine-app", false, 04755, 0755},
        {"helper", false, 02775, 0755},
        {"version.json", false, 0666, 0644},
        {"README", false, 0640, 0640},
        {"lib", true, 02777, 0755},
        {"lib/part.dat", false, 0646, 0644},
        {"shared", true, 01777, 0755},
        {"private", true, 0750, 0750},
    };
    const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
        // Comes before anything is created, so that the source belongs to the account that copies
        // it.
        if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
        ::umask(0);
        // With a umask of 0 the system removes no permission from new files. A write bit missing
        // from the installed copy was therefore dropped by copyTree itself.
        for (const auto& item : items) {
            const QString path = bundle + QLatin1Char('/') + QString::fromLatin1(item.path);
            // Parents stand before their content in the table, starting with the empty path for
            // the bundle itself. Each file holds its own path as content, which lets the parent
            // tell later whether two files were mixed up.
            if (item.folder ? !QDir().mkpath(path) : !test::writeFile(path, item.path)) {
                report = "could not make " + QByteArray(item.path);
                return 2;
            }
        }
        // Modes from the deepest item up, so every folder can be filled first.
        for (auto it = std::rbegin(items); it != std::rend(items); ++it) {
            // The modes are set only after all content is written, also because writing to a file
            // can clear its set-ID bits, and those rows would then test nothing.
            if (!setMode(bundle + QLatin1Char('/') + QString::fromLatin1(it->path), it->source)) {
                report = "could not set the mode of " + QByteArray(it->path);
                return 2;
            }
        }
        if (!QFile::link(QStringLiteral("lib/part.dat"), bundle + QStringLiteral("/link"))) {
            report = "could not make the link";
            return 2;
        }
        if (const auto failure = InstallLocation::copyTree(bundle, dest)) {
            report = failure->toUtf8();
            return 1;
        }
        return 0;
    });
    EXPECT_CHILD_SUCCEEDED(outcome);
    for (const auto& item : items) {
        const QString path = dest + QLatin1Char('/') + QString::fromLatin1(item.path);
        // The empty path of the first row checks the bundle folder itself.
        EXPECT_EQ(modeOf(path), item.installed)
            << item.path << " (source " << std::oct << item.source << ")";
        if (!item.folder) {
            EXPECT_EQ(test::readFile(path), QByteArray(item.path)) << item.path;
        }
    }
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/link")).isSymLink());
    // The relative target now resolves inside the installed bundle. Had the copy turned it into a
    // full path, it would still lead to the one in Downloads.
    EXPECT_EQ(QFileInfo(dest + QStringLiteral("/link")).symLinkTarget(),
              dest + QStringLiteral("/lib/part.dat"));
}

// Run as root this would prove little, since root may write into a folder whatever its mode. For a
// plain user the copy can only succeed if its folders are writable while they are being filled,
// although the source folders are 0555.
TEST(InstallLocationAsAUser, ABundleWithReadOnlyFoldersIsCopiedAndCanBeRemovedAgain) {
    test::SharedTempFolder shared;
    const QString bundle = shared.path() + QStringLiteral("/Downloads/Tavrine.app");
    const QString dest = shared.path() + QStringLiteral("/Applications/Tavrine.app");
    const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
        if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
        ::umask(022);
        // The content is written first and the modes follow from the inside out: once lib is 0555,
        // this account can make nothing more in it.
        if (!test::writeFile(bundle + QStringLiteral("/tavrine"), "binary") ||
            !test::writeFile(bundle + QStringLiteral("/lib/deep/part.dat"), "part") ||
            !setMode(bundle + QStringLiteral("/tavrine"), 0555) ||
            !setMode(bundle + QStringLiteral("/lib/deep/part.dat"), 0444) ||
            !setMode(bundle + QStringLiteral("/lib/deep"), 0555) ||
            !setMode(bundle + QStringLiteral("/lib"), 0555) || !setMode(bundle, 0555)) {
            report = "could not make the source";
            return 2;
        }
        if (const auto failure = InstallLocation::copyTree(bundle, dest)) {
            report = "copy: " + failure->toUtf8();
            return 1;
        }
        return 0;
    });
    EXPECT_CHILD_SUCCEEDED(outcome);
    EXPECT_EQ(test::readFile(dest + QStringLiteral("/tavrine")), "binary");
    EXPECT_EQ(test::readFile(dest + QStringLiteral("/lib/deep/part.dat")), "part");
    // Files keep their read-only modes, 0555 and 0444. Only folders gain the owner's write
    // permission, as the loop below checks.
    EXPECT_EQ(modeOf(dest + QStringLiteral("/tavrine")), 0555u);
    EXPECT_EQ(modeOf(dest + QStringLiteral("/lib/deep/part.dat")), 0444u);
    // Folders stay the owner's: a later move takes the copy to the Trash or removes it.
    for (const QString& folder :
         QStringList{dest, dest + QStringLiteral("/lib"), dest + QStringLiteral("/lib/deep")})
        EXPECT_EQ(modeOf(folder), 0755u) << folder.toStdString();
    // Removal runs in a child of its own under the same account. Deleting an item needs write
    // permission on the folder that holds it, so this works only because the installed folders are
    // 0755 and not 0555.
    const test::ChildOutcome removal = test::runInChild([&](QByteArray& report) {
        if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
        if (const auto failure = InstallLocation::removeTree(dest)) {
            report = "remove: " + failure->toUtf8();
            return 1;
        }
        return 0;
    });
    EXPECT_CHILD_SUCCEEDED(removal);
    EXPECT_FALSE(QFileInfo::exists(dest));
}

// Uses one link whose target exists and one whose target does not. A move that looked through the
// link would carry off the real bundle in the first case and find nothing to move in the second.
TEST(InstallLocationAsAUser, ALinkGoesToTheTrashItselfAndItsTargetStays) {
    test::SharedTempFolder shared;
    const QString data = shared.path() + QStringLiteral("/data");
    const QString apps = shared.path() + QStringLiteral("/Applications");
    const QString elsewhere = shared.path() + QStringLiteral("/Elsewhere/Tavrine.app");
    const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
        if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
        // The home Trash lies under XDG_DATA_HOME, so this keeps the items out of the account's
        // real Trash and makes their place predictable. Set in the child, it does not change the
        // environment of the other tests.
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        if (!QDir().mkpath(apps) ||
            !test::writeFile(elsewhere + QStringLiteral("/tavrine"), "older") ||
            !QFile::link(shared.path() + QStringLiteral("/gone/Tavrine.app"),
                         apps + QStringLiteral("/Dangling.app")) ||
            !QFile::link(elsewhere, apps + QStringLiteral("/Tavrine.app"))) {
            report = "could not make the links";
            return 2;
        }
        for (const QString& name :
             {QStringLiteral("Dangling.app"), QStringLiteral("Tavrine.app")}) {
            QString inTrash;
            const QString link = apps + QLatin1Char('/') + name;
            if (const auto failure = InstallLocation::moveToTrash(link, &inTrash)) {
                report += name.toUtf8() + ": " + failure->toUtf8() + '\n';
                return 1;
            }
            // The parent cannot see the child's variables, so the places in the Trash travel
            // through the report, one on each line.
            report += inTrash.toUtf8() + '\n';
        }
        return 0;
    });
    EXPECT_CHILD_SUCCEEDED(outcome);
    const QStringList trashed =
        QString::fromUtf8(outcome.report).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Has to hold before the places are compared, and rules out that an extra line slipped into
    // the report.
    ASSERT_EQ(trashed.size(), 2);
    const QString files = data + QStringLiteral("/Trash/files/");
    EXPECT_EQ(trashed, (QStringList{files + QStringLiteral("Dangling.app"),
                                    files + QStringLiteral("Tavrine.app")}));
    for (const QString& item : trashed) {
        // Asks whether the item is a link and not whether it exists: for the dangling one exists()
        // is false even when it lies in the Trash as it should.
        EXPECT_TRUE(QFileInfo(item).isSymLink()) << item.toStdString();
        EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/Trash/info/") +
                                      QFileInfo(item).fileName() + QStringLiteral(".trashinfo")));
    }
    // For the same reason exists() would prove nothing here, as it is false for a dangling link
    // that was never moved.
    EXPECT_FALSE(QFileInfo(apps + QStringLiteral("/Dangling.app")).isSymLink());
    EXPECT_FALSE(QFileInfo(apps + QStringLiteral("/Tavrine.app")).isSymLink());
    EXPECT_EQ(test::readFile(elsewhere + QStringLiteral("/tavrine")), "older")
        << "the target stays";
    // The missing target must not have been created on the way either.
    EXPECT_FALSE(QFileInfo::exists(shared.path() + QStringLiteral("/gone")));
}

// Runs the same move twice on a separate tmpfs: once where no Trash can be used, which must give a
// clear refusal and leave the item alone, and once where the account owns the volume's top folder,
// which must use the Trash there and allow a restore.
TEST(InstallLocationAsAUser, AnItemOnAnotherFileSystemGoesToThatFileSystemsTrashOrSaysWhyNot) {
    test::SharedTempFolder shared;
    const QString data = shared.path() + QStringLiteral("/data");
    const QString volume = shared.path() + QStringLiteral("/volume");
    // A file system can only be mounted on a folder that exists, and both rounds use this one.
    ASSERT_TRUE(QDir().mkpath(volume));
    const test::Account account = test::childAccount();
    const QByteArray uid = QByteArray::number(account.uid);
    const QString item = volume + QStringLiteral("/Applications/Tavrine.app");
    // The volume's top folder is root's, as a separate /opt or /srv is: the user cannot make a
    // Trash there, and one blocked by a file of that name cannot be used when the tests run as
    // root either.
    for (const bool trashUsable : {false, true}) {
        SCOPED_TRACE(trashUsable ? "with a Trash of the user's at the volume's top"
                                 : "without a Trash the user may use there");
        const test::ChildOutcome outcome = test::runInChild([&](QByteArray& report) {
            // Mode 0755 lets only the owner of the top folder create something in it. That is root
            // unless the uid and gid options are added: for an account with both at 1000 the
            // string ends in ",uid=1000,gid=1000", and the account can make its own Trash.
            const QByteArray options =
                "mode=0755,size=8m" +
                (trashUsable ? ",uid=" + uid + ",gid=" + QByteArray::number(account.gid)
                             : QByteArray());
            // Mounting and the chown below need rights the account lacks, so both come before
            // becomeChildAccount. A new tmpfs starts empty, so the file that blocks the Trash in
            // the first round is gone in the second.
            if (!test::mountPrivateTmpfs(volume, options, &report))
                return int(test::ChildOutcome::skipped);
            if (!trashUsable &&
                !test::writeFile(volume + QStringLiteral("/.Trash-") + QString::fromLatin1(uid),
                                 "not a folder")) {
                report = "could not block the volume's Trash";
                return 2;
            }
            // The account gets this folder in both rounds. It may therefore create and move the
            // item, and a refusal comes from the Trash and not from the item's own folder.
            if (!QDir().mkpath(volume + QStringLiteral("/Applications")) ||
                ::chown(QFile::encodeName(volume + QStringLiteral("/Applications")).constData(),
                        account.uid, account.gid) != 0) {
                report = "could not make the Applications folder";
                return 2;
            }
            if (!test::becomeChildAccount(&report)) return int(test::ChildOutcome::skipped);
            // The home Trash is on the shared folder's file system and could be used, but a plain
            // rename cannot reach it from the volume. The test thus shows that it is not taken for
            // an item from elsewhere.
            qputenv("XDG_DATA_HOME", QFile::encodeName(data));
            if (!QDir().mkpath(data) ||
                !test::writeFile(item + QStringLiteral("/tavrine"), "older")) {
                report = "could not make the item";
                return 2;
            }
            QString inTrash;
            const auto failure = InstallLocation::moveToTrash(item, &inTrash);
            if (trashUsable) {
                if (failure) {
                    report = "trash: " + failure->toUtf8();
                    return 1;
                }
                const QString info = volume + QStringLiteral("/.Trash-") +
                                     QString::fromLatin1(uid) +
                                     QStringLiteral("/info/Tavrine.app.trashinfo");
                // Checks three things at once: the place in the volume's own Trash, the content,
                // and the Path line that records where the item came from. That line holds the
                // full path percent-encoded with its slashes kept, so a space would read %20. The
                // newlines on both sides make sure that the whole line matches.
                if (inTrash != volume + QStringLiteral("/.Trash-") + QString::fromLatin1(uid) +
                                   QStringLiteral("/files/Tavrine.app") ||
                    test::readFile(inTrash + QStringLiteral("/tavrine")) != "older" ||
                    !test::readFile(info).contains(QByteArray(
                        "\nPath=" + QFile::encodeName(item).toPercentEncoding("/") + '\n'))) {
                    report = "not in the volume's Trash: " + inTrash.toUtf8() + "\n" +
                             test::readFile(info);
                    return 1;
                }
                if (const auto restore = InstallLocation::restoreFromTrash(inTrash, item)) {
                    report = "restore: " + restore->toUtf8();
                    return 1;
                }
                if (test::readFile(item + QStringLiteral("/tavrine")) != "older" ||
                    QFileInfo::exists(info)) {
                    report = "not restored";
                    return 1;
                }
                return 0;
            }
            // In this round success is the error: the item must not end up anywhere else.
            if (!failure) {
                report = "moved to " + inTrash.toUtf8();
                return 1;
            }
            // The refusal is reported even though the child ends with 0, because the parent
            // compares its wording. The exit code depends on the item alone, which must still be
            // in place with its content.
            report = failure->toUtf8();
            return test::readFile(item + QStringLiteral("/tavrine")) == "older" ? 0 : 1;
        });
        // The macro leaves the whole test when it skips or fails, so a first round that cannot
        // mount the volume also ends the second.
        EXPECT_CHILD_SUCCEEDED(outcome);
        if (!trashUsable) {
            const QString reason = QString::fromUtf8(outcome.report);
            // The message names only the item, gives the reason and says what the user can do.
            EXPECT_EQ(reason,
                      QStringLiteral("The Trash cannot reach \"Tavrine.app\": it is on another "
                                     "file system. Move or delete it yourself, then try again."));
            EXPECT_FALSE(reason.contains(volume)) << "the full path may hold the user's name";
        }
    }
}

// The version is all or nothing: both fields have to be there as text, otherwise the result is
// empty and no half-filled version comes back.
TEST(InstallLocationFiles, TheVersionFileGivesTheVersionAndTheBuildNumber) {
    struct Case {
        const char* name;
        std::optional<QByteArray> content;
        bool readable;
    };
    // A build number of 42 without quotes is refused and not turned into text, in the same way as
    // a missing one.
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
        // A row without content leaves the bundle without version.json, which has to give an empty
        // result like unreadable text.
        if (c.content) {
            ASSERT_TRUE(test::writeFile(bundle + QStringLiteral("/version.json"), *c.content));
        }
        const auto version = InstallLocation::readBundleVersion(bundle);
        ASSERT_EQ(version.has_value(), c.readable);
        // Only the complete row gets here. The others hold no version, so reading its fields would
        // be invalid.
        if (version) {
            EXPECT_EQ(version->shortVersion, QStringLiteral("1.2.0"));
            EXPECT_EQ(version->buildNumber, QStringLiteral("42"));
        }
    }
}

}  // namespace
}  // namespace tavrine
