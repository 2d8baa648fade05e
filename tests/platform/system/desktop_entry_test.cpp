// The installed copy's desktop entry and its claim on tavrine: links, on real files and through
// the desktop's own tools: desktop-file-validate reads the entry, xdg-mime names its handler and
// xdg-open hands it a link.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <optional>

#include "DesktopTools.h"
#include "TestEnvironment.h"
#include "TestFiles.h"
#include "platform/system/DesktopEntry.h"
#include "platform/system/LoginItem.h"

namespace tavrine {
namespace {

// The value of key in the entry's text; nullopt when it has none.
std::optional<QString> valueOf(const QByteArray& entry, const QString& key) {
    // The match is anchored at the start of the line and includes the equals sign, so asking for
    // Exec does not find TryExec. Groups are not looked at: the first matching line wins. For
    // "Icon=/a.svg" the key has 4 characters, so mid(5) gives "/a.svg".
    for (const QString& line : QString::fromUtf8(entry).split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
    return std::nullopt;
}

// Works on text alone: withDefaultHandler gets the content of a mimeapps.list and returns the new
// one. The whole text is compared, so a lost comment, blank line or foreign group fails the row
// just as a wrong handler does.
TEST(DesktopEntryMimeApps, OursBecomesTheFirstHandlerAndEveryOtherLineStays) {
    // When ours is already named second, "other.desktop;tavrine.desktop" becomes
    // "tavrine.desktop;other.desktop;": it moves to the front instead of being listed twice, the
    // other handler stays as the next choice, and the rewritten line has no spaces around its
    // equals sign.
    const struct {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"no list", "", "[Default Applications]\nx-scheme-handler/tavrine=tavrine.desktop;\n"},
        {"no defaults group", "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/tavrine=tavrine.desktop;\n"},
        {"added at the end of the group, before its blank line",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
         "image/png=gimp.desktop;\n",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/tavrine=tavrine.desktop;\n\n[Added Associations]\n"
         "image/png=gimp.desktop;\n"},
        {"another handler follows ours",
         "[Default Applications]\nx-scheme-handler/tavrine=other.desktop;\n# keep\n"
         "text/html=firefox.desktop\n",
         "[Default Applications]\nx-scheme-handler/tavrine=tavrine.desktop;other.desktop;\n"
         "# keep\ntext/html=firefox.desktop\n"},
        {"ours named second, spaces around the key",
         "[Default Applications]\nx-scheme-handler/tavrine = other.desktop;tavrine.desktop\n",
         "[Default Applications]\nx-scheme-handler/tavrine=tavrine.desktop;other.desktop;\n"},
        {"a last line without its end, a key that only begins like ours",
         "[Default Applications]\nx-scheme-handler/tavrine-beta=beta.desktop",
         "[Default Applications]\nx-scheme-handler/tavrine-beta=beta.desktop\n"
         "x-scheme-handler/tavrine=tavrine.desktop;\n"},
        {"our key in another group is not the default",
         "[Added Associations]\nx-scheme-handler/tavrine=other.desktop;\n"
         "[Default Applications]\n",
         "[Added Associations]\nx-scheme-handler/tavrine=other.desktop;\n"
         "[Default Applications]\nx-scheme-handler/tavrine=tavrine.desktop;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray after = DesktopEntry::withDefaultHandler(
            c.before, DesktopEntry::schemeType, DesktopEntry::desktopId);
        EXPECT_EQ(after.toStdString(), std::string(c.after));
        // value(0) gives an empty string for an empty list, so a result without a handler is
        // reported as a mismatch instead of reading past the end.
        EXPECT_EQ(DesktopEntry::defaultHandlers(after, DesktopEntry::schemeType).value(0),
                  DesktopEntry::desktopId);
        // Once first, it stays as it is.
        EXPECT_EQ(DesktopEntry::withDefaultHandler(after, DesktopEntry::schemeType,
                                                   DesktopEntry::desktopId),
                  after);
    }
}

// GoogleTest builds a new fixture for each test, so the folders and both launcher files are made
// again every time. entryFile and mimeApps are only paths here: the constructor writes neither,
// and each test decides what they hold before it acts.
class DesktopEntryFiles : public ::testing::Test {
protected:
    DesktopEntryFiles() {
        root = test::makeTempFolder(QStringLiteral("desktop"));
        // Spaces, double quotes and a dollar sign all have a special meaning in an Exec line, so a
        // path with all three shows whether the quoting holds up.
        bundle = root + QStringLiteral("/home/Applications/Tavrine \"2\" $x.app");
        otherCopy = root + QStringLiteral("/home/Other/Tavrine.app");
        // The other copy needs a real launcher too: refresh leaves the entry of a copy that is
        // still there alone, but replaces that of a copy that was moved away.
        for (const QString& copy : {bundle, otherCopy})
            test::writeFile(copy + QStringLiteral("/tavrine"), "launcher");
        entryFile = root + QStringLiteral("/home/.local/share/applications/tavrine.desktop");
        mimeApps = root + QStringLiteral("/home/.config/mimeapps.list");
    }
    DesktopEntry entry() const { return DesktopEntry(entryFile, mimeApps, bundle); }

    QString root, bundle, otherCopy, entryFile, mimeApps;
};

TEST_F(DesktopEntryFiles, TheEntryStartsThisCopyWithTheLinkAndPassesTheValidator) {
    DesktopEntry registration = entry();
    QString error;
    ASSERT_TRUE(registration.install(&error)) << error.toStdString();
    const QByteArray text = test::readFile(entryFile);
    // The line is taken apart again rather than compared as text, because the path in it is
    // quoted. What comes out must be the launcher's exact path and %u, the field code an opener
    // replaces with the link. A missing Exec line becomes an empty string and fails the
    // comparison.
    EXPECT_EQ(LoginItem::execArguments(valueOf(text, QStringLiteral("Exec")).value_or(QString())),
              (QStringList{bundle + QStringLiteral("/tavrine"), QStringLiteral("%u")}));
    EXPECT_EQ(valueOf(text, QStringLiteral("TryExec")), bundle + QStringLiteral("/tavrine"));
    EXPECT_EQ(valueOf(text, QStringLiteral("Icon")), bundle + QStringLiteral("/tavrine.svg"));
    EXPECT_EQ(valueOf(text, QStringLiteral("MimeType")),
              QStringLiteral("x-scheme-handler/tavrine;"));
    EXPECT_EQ(valueOf(text, QStringLiteral("Name")), QStringLiteral("Tavrine"));
    EXPECT_EQ(DesktopEntry::defaultHandlers(test::readFile(mimeApps), DesktopEntry::schemeType),
              QStringList{DesktopEntry::desktopId});

    const test::ToolRun validated =
        test::runTool(QStringLiteral("desktop-file-validate"), {entryFile},
                      QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(validated.status, 0) << validated.err.toStdString();
    // Warnings do not change the exit status, so the output has to be empty as well.
    EXPECT_EQ(QString(validated.out + validated.err).toStdString(), "")
        << "the validator had remarks";

    // A path that cannot be written into Exec is refused, and nothing is written.
    QFile::remove(entryFile);
    // An entry is read line by line: a newline inside the path would end the Exec line early and
    // make a separate line of the rest.
    DesktopEntry broken(entryFile, mimeApps, root + QStringLiteral("/a\nb.app"));
    EXPECT_FALSE(broken.install(&error));
    EXPECT_FALSE(QFile::exists(entryFile));
}

TEST_F(DesktopEntryFiles, AtLaunchOnlyAMissingEntryOrOneLeftByAMovedCopyIsWritten) {
    // Builds an entry that differs from the one install writes, with "My Tavrine" as its name, so
    // a rewrite that should not happen shows up when the file is compared.
    const auto entryFor = [](const QString& program) -> QByteArray {
        return "[Desktop Entry]\nType=Application\nName=My Tavrine\nExec=" +
               LoginItem::quoteExecArgument(program).value_or(QString()).toUtf8() + " %u\n";
    };
    // The entry and the link claim are decided separately. The three notNeeded rows keep their
    // entry, yet end with ours as handler because no list named one. In the last row the entry is
    // written, but other.desktop stays the only handler, where withDefaultHandler would have put
    // ours before it. A row with rewritten false must have an entry, since the check below reads
    // its value.
    const struct {
        const char* name;
        std::optional<QByteArray> entry;
        QByteArray list;
        DesktopEntry::Refresh refresh;
        bool rewritten;
        QStringList handlers;
    } cases[] = {
        {"no entry",
         std::nullopt,
         "",
         DesktopEntry::Refresh::written,
         true,
         {DesktopEntry::desktopId}},
        {"the entry of a copy that was moved away",
         entryFor(root + QStringLiteral("/home/Downloads/Tavrine.app/tavrine")),
         "",
         DesktopEntry::Refresh::written,
         true,
         {DesktopEntry::desktopId}},
        {"this copy's entry as the user changed it",
         entryFor(bundle + QStringLiteral("/tavrine")),
         "",
         DesktopEntry::Refresh::notNeeded,
         false,
         {DesktopEntry::desktopId}},
        {"the entry of another copy that is there",
         entryFor(otherCopy + QStringLiteral("/tavrine")),
         "",
         DesktopEntry::Refresh::notNeeded,
         false,
         {DesktopEntry::desktopId}},
        {"an entry of another program that is gone",
         entryFor(QStringLiteral("/opt/gone/other")),
         "",
         DesktopEntry::Refresh::notNeeded,
         false,
         {DesktopEntry::desktopId}},
        {"another handler chosen by the user",
         std::nullopt,
         "[Default Applications]\nx-scheme-handler/tavrine=other.desktop;\n",
         DesktopEntry::Refresh::written,
         true,
         {QStringLiteral("other.desktop")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each row, so that no row starts with the entry or handler list the
        // previous one left. Removing a file that is not there just returns false.
        QFile::remove(entryFile);
        QFile::remove(mimeApps);
        if (c.entry) {
            ASSERT_TRUE(test::writeFile(entryFile, *c.entry));
        }
        if (!c.list.isEmpty()) {
            ASSERT_TRUE(test::writeFile(mimeApps, c.list));
        }
        DesktopEntry registration = entry();
        EXPECT_EQ(registration.refresh(), c.refresh);
        // A rewritten file must equal what registration would write now, byte for byte. One left
        // alone must equal the row's own input, so even a small change to the user's entry fails.
        EXPECT_EQ(test::readFile(entryFile),
                  c.rewritten ? registration.text().value() : c.entry.value())
            << test::readFile(entryFile).toStdString();
        EXPECT_EQ(DesktopEntry::defaultHandlers(test::readFile(mimeApps), DesktopEntry::schemeType),
                  c.handlers);
    }
}

// What a desktop without a desktop environment does with a tavrine: link once the copy is
// registered: xdg-mime names the entry, xdg-open starts the copy's launcher with the link (never
// the browser). Before, the link went to the browser.
TEST(DesktopEntryLinks, XdgOpenHandsATavrineLinkToTheRegisteredCopy) {
    const QString root = test::makeTempFolder(QStringLiteral("links"));
    const QString bundle = root + QStringLiteral("/home/Applications/Tavrine.app");
    // Each record file is written by its script when that script is started, so its existence
    // tells who got the link and its content tells which link it was.
    const QString opened = root + QStringLiteral("/opened");
    const QString browsed = root + QStringLiteral("/browsed");
    ASSERT_TRUE(test::writeRecordingScript(bundle + QStringLiteral("/tavrine"), opened));
    ASSERT_TRUE(test::writeRecordingScript(root + QStringLiteral("/browser"), browsed));
    // Every tool below runs with this environment. It has to lead them to the home folder under
    // root, because that is where the registration puts its entry and handler list.
    const QProcessEnvironment env = test::privateDesktop(root, root + QStringLiteral("/browser"));

    const QString link = QStringLiteral("tavrine://capture/fullscreen");
    // The state before registration is checked first: the query succeeds but names nobody. The
    // handler found later can therefore only come from install.
    test::ToolRun before = test::runTool(
        QStringLiteral("xdg-mime"),
        {QStringLiteral("query"), QStringLiteral("default"), DesktopEntry::schemeType}, env);
    ASSERT_EQ(before.status, 0) << before.err.toStdString();
    EXPECT_EQ(before.out, QString());

    // The file has to be named after desktopId, because xdg-mime and the handler list refer to an
    // entry by its file name in the applications folder.
    DesktopEntry registration(
        root + QStringLiteral("/home/.local/share/applications/") + DesktopEntry::desktopId,
        root + QStringLiteral("/home/.config/mimeapps.list"), bundle);
    QString error;
    ASSERT_TRUE(registration.install(&error)) << error.toStdString();
    const test::ToolRun query = test::runTool(
        QStringLiteral("xdg-mime"),
        {QStringLiteral("query"), QStringLiteral("default"), DesktopEntry::schemeType}, env);
    EXPECT_EQ(query.out, DesktopEntry::desktopId + QLatin1Char('\n')) << query.err.toStdString();

    // The second link carries ? and &, which mean something to a shell. It must still reach the
    // launcher whole, as one argument, and not end at the first &.
    for (const QString& url :
         {link, QStringLiteral("tavrine://capture/delayed?seconds=5&mode=window")}) {
        SCOPED_TRACE(url.toStdString());
        // Removes the previous link's record, so that a file found below was written by this
        // round's launch.
        QFile::remove(opened);
        const test::ToolRun open = test::runTool(QStringLiteral("xdg-open"), {url}, env);
        EXPECT_EQ(open.status, 0) << open.err.toStdString();
        EXPECT_EQ(test::readFile(opened).toStdString(), url.toStdString() + '\n');
    }
    // Checked after both links, so one that went to the browser in either round is noticed.
    EXPECT_FALSE(QFile::exists(browsed)) << "a link went to the browser";
}

// A copy under a path with spaces and quotes: its Exec is quoted as the Desktop Entry rules say,
// and GLib's launcher, which reads them so, starts it with the link. (xdg-open's generic way
// splits Exec at every space, whatever the quoting.)
TEST(DesktopEntryLinks, GioOpensTheLinkWithACopyWhosePathHoldsSpaces) {
    const QString root = test::makeTempFolder(QStringLiteral("spaces"));
    const QString bundle = root + QStringLiteral("/home/My Apps/Tavrine \"2\".app");
    const QString opened = root + QStringLiteral("/opened");
    ASSERT_TRUE(test::writeRecordingScript(bundle + QStringLiteral("/tavrine"), opened));
    // No script is written at the browser path in this test, so a link sent there would leave no
    // record. Only the launcher's own record decides the result.
    QProcessEnvironment env = test::privateDesktop(root, root + QStringLiteral("/browser"));
    DesktopEntry registration(
        root + QStringLiteral("/home/.local/share/applications/") + DesktopEntry::desktopId,
        root + QStringLiteral("/home/.config/mimeapps.list"), bundle);
    QString error;
    ASSERT_TRUE(registration.install(&error)) << error.toStdString();
    const QString link = QStringLiteral("tavrine://capture/window");
    const test::ToolRun open =
        test::runTool(QStringLiteral("gio"), {QStringLiteral("open"), link}, env);
    EXPECT_EQ(open.status, 0) << open.err.toStdString();
    // A status of 0 says that the launch was accepted, not that the launcher has run. The test
    // waits for the record file up to the limit and only then reads it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(opened); }, test::kEventWaitMs));
    EXPECT_EQ(test::readFile(opened).toStdString(), link.toStdString() + '\n');
}

}  // namespace
}  // namespace tavrine
