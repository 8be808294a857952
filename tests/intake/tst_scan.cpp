// The folder scan, the file listing and their quiet tests, on real trees in a sandbox.

#include "intake/addfolder.h"
#include "intake/cleanpath.h"

#include "core/error.h"
#include "tests/intake/hooks.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lq::intake;

namespace {

// The scan of one folder, as paths relative to root ("" for root itself, "a/b/" below).
QStringList scanRelative(const QString &root, const QString &start = QString())
{
    // The collection starts with just the folder to scan. GetSubDirectories2016 grows this same
    // list in place, and the start folder stays as its first entry, which is why every result
    // begins with the start itself.
    QStringList folders{root + QLatin1Char('/') + start};
    GetSubDirectories2016(folders, true);
    QStringList relative;
    for (const QString &f : std::as_const(folders))
        relative << f.mid(root.size() + 1);
    return relative;
}

// Every path the folder commands would append from the tree under root, relative to it.
QStringList addedFrom(const QString &root, const QString &pattern)
{
    // The tree is scanned from root first, so the files come from exactly the folders the scan
    // keeps: excluded, refused or link-reached folders behave here as they do in scanRelative.
    QStringList folders{root + QLatin1Char('/')};
    GetSubDirectories2016(folders, true);
    QStringList added;
    for (const QString &v : std::as_const(folders)) {
        // Each scanned folder is listed on its own. The first callback receives each path the
        // folder commands would append. The second gets the failing step's number and turns any
        // such failure into a test failure.
        AppendFolderFiles(
            v, pattern, [&](const QString &p) { added << p.mid(root.size() + 1); },
            [](int line) { QFAIL(qPrintable(QStringLiteral("step %1 failed").arg(line))); });
    }
    return added;
}

// ListFiles puts an empty entry at index 0 before the names (listFiles checks this), so dropping
// it leaves only the names.
QStringList names(const QStringList &listFilesResult)
{
    return listFilesResult.mid(1);
}

// The target is stored exactly as given, so a relative target such as ".." or "../b" resolves from
// the folder that holds the link, not from the current directory.
bool symlink(const QString &target, const QString &link)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData())
        == 0;
}

} // namespace

// Each slot builds its own tree in a Sandbox. ScriptedPlatform records every message and report,
// so most slots can check that the scan stayed silent. ScanHooks lets a slot replace the
// attributes the scan sees, or make a listing throw.
class TestScan : public QObject
{
    Q_OBJECT

private slots:
    // A leading run of slashes collapses to one, and elsewhere each pair of slashes becomes one in
    // a single pass. For example, "///srv//share///x" gives "/" + "srv/share" + "//x" =
    // "/srv/share//x".
    void cleanPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("clean");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("plain") << "/home/u/a.png"
                               << "/home/u/a.png";
        QTest::newRow("joined after root") << "//a.png"
                                           << "/a.png";
        QTest::newRow("one slash") << "/"
                                   << "/";
        QTest::newRow("only slashes") << "/////"
                                      << "/";
        QTest::newRow("doubled inside") << "/a//b//c.png"
                                        << "/a/b/c.png";
        // Runs inside the path are not reduced to a single slash. Three slashes give one replaced
        // pair plus the odd slash, and four give two replaced pairs, so both end as two.
        QTest::newRow("three become two") << "/a///b"
                                          << "/a//b";
        QTest::newRow("four become two") << "/a////b"
                                         << "/a//b";
        QTest::newRow("leading run then pairs") << "///srv//share///x"
                                                << "/srv/share//x";
        QTest::newRow("relative") << "a//b"
                                  << "a/b";
        QTest::newRow("relative three") << "a///b"
                                        << "a//b";
        QTest::newRow("trailing pair") << "/a//"
                                       << "/a/";
        // Only forward slashes are touched. The C++ literal holds two backslash characters, and
        // they pass through unchanged.
        QTest::newRow("backslashes untouched") << "/a\\\\b"
                                               << "/a\\\\b";
    }
    void cleanPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, clean);
        QCOMPARE(CleanPath(path), clean);
    }

    // Four makeFolder calls give eight folders counting A/ itself. The order among siblings is not
    // fixed, so only the set, the count, the first entry and the level rules below are checked.
    void levelOrder()
    {
        Sandbox box;
        for (const char *f : {"A/1/x/deep", "A/2/y", "A/3", "A/1/z"})
            box.makeFolder(QString::fromLatin1(f));
        ScriptedPlatform dialogs;
        const QStringList result = scanRelative(box.root(), QStringLiteral("A/"));
        QCOMPARE(result.first(), QStringLiteral("A/"));
        QCOMPARE(QSet<QString>(result.begin(), result.end()),
                 QSet<QString>(
                     {"A/", "A/1/", "A/2/", "A/3/", "A/1/x/", "A/1/z/", "A/2/y/", "A/1/x/deep/"}));
        QCOMPARE(result.size(), 8);
        // Depth never falls, and within a level children follow their parents' order.
        int lastDepth = 0;
        qsizetype lastParent = -1;
        for (const QString &f : result) {
            // Depth is the number of slashes: "A/" is 1 and "A/1/x/deep/" is 4. If the depth ever
            // falls, the scan was not level by level.
            const int depth = int(f.count(QLatin1Char('/')));
            QVERIFY2(depth >= lastDepth, qPrintable(result.join(u' ')));
            // Searching back from before the trailing slash finds the parent's end, so "A/1/x/"
            // gives "A/1/". For "A/" the search finds nothing, the parent is the empty string, and
            // indexOf returns -1.
            const qsizetype parent = result.indexOf(f.left(f.lastIndexOf(u'/', -2) + 1));
            // At the first folder of a new level the parent position restarts, because its parent
            // is the earliest folder of the level above.
            if (depth != lastDepth)
                lastParent = -1;
            // "A/" has no parent in the result and is exempt. Below it, parent positions may not
            // go back, so both children of A/1/ must come before A/2/y/ if A/1/ came before A/2/.
            QVERIFY2(depth == 1 || parent >= lastParent, qPrintable(result.join(u' ')));
            lastDepth = depth;
            lastParent = parent;
        }
        // A folder without subfolders leaves the collection as it was.
        QCOMPARE(scanRelative(box.root(), QStringLiteral("A/3/")), QStringList{"A/3/"});
        // Folders without subfolders, and the whole level-by-level walk, raise no message at all.
        QVERIFY(dialogs.messages.isEmpty());
    }

    // System bits never occur here: the seam gives them, the rules decide.
    void attributeRules()
    {
        Sandbox box;
        // The top-level .hidden/below lies outside the start folder T/ and can never appear.
        // T/.hidden shows that a leading dot alone does not keep a folder out.
        for (const char *f :
             {"T/sys/below", "T/linked/below", ".hidden/below", "T/.hidden/below", "T/plain"})
            box.makeFolder(QString::fromLatin1(f));
        ScanHooks hooks;
        // The hook receives each folder path with its trailing slash, plus the attributes the scan
        // found, and returns the attributes the scan should act on.
        hooks.attributes([](const QString &path, int attributes) {
            // Folders given 22 or 1046 are left out together with their "below" folders, as the
            // expected set shows. T/plain, given 16 | 4, is still entered.
            if (path.endsWith(QLatin1String("/sys/")))
                return 22;
            if (path.endsWith(QLatin1String("/linked/")))
                return 1046;
            if (path.endsWith(QLatin1String("/plain/")))
                return 16 | 4; // system alone is no reason to skip
            return attributes;
        });
        ScriptedPlatform dialogs;
        const QStringList result = scanRelative(box.root(), QStringLiteral("T/"));
        QCOMPARE(QSet<QString>(result.begin(), result.end()),
                 QSet<QString>({"T/", "T/.hidden/", "T/.hidden/below/", "T/plain/"}));
        // The dot folder was entered, yet FileAttributes reports 18 for it, so 18 does not exclude
        // a folder.
        QCOMPARE(FileAttributes(box.path(QStringLiteral("T/.hidden/"))), 18);

        // The root is entered whatever its attributes say.
        hooks.attributes([](const QString &path, int attributes) {
            // Only the root "//" gets the value that kept T/sys/ out. The check below shows the
            // root is entered anyway.
            return path == QLatin1String("//") ? 22 : attributes;
        });
        QStringList root{QStringLiteral("//")};
        GetSubDirectories2016(root, false);
        // Any entry beyond "//" means the root was listed. The first test looks for the usual
        // //tmp/ and the second accepts any other subfolder.
        QVERIFY(root.contains(QStringLiteral("//tmp/")) || root.size() > 1);
        QVERIFY(dialogs.messages.isEmpty());
    }

    // A refused listing removes the folder and its subtree quietly; other errors keep it.
    void refusedListing_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("expected");
        // Errors 70 and 76 thrown by the listing remove R/locked/ from the result. Error 5 keeps
        // R/locked/ but finds nothing below it, since its listing still failed.
        QTest::newRow("no rights") << 70 << QStringList{"R/", "R/open/"};
        QTest::newRow("gone") << 76 << QStringList{"R/", "R/open/"};
        QTest::newRow("other") << 5 << QStringList{"R/", "R/locked/", "R/open/"};
    }
    void refusedListing()
    {
        QFETCH(int, error);
        QFETCH(QStringList, expected);
        Sandbox box;
        box.makeFolder(QStringLiteral("R/locked/inner/deeper"));
        box.makeFolder(QStringLiteral("R/open"));
        box.writeFile(QStringLiteral("R/locked/a.jpg"));
        ScanHooks hooks;
        // The hook runs before a folder is listed and gets the path with its trailing slash.
        // Throwing lq::Error here stands in for the system refusing the listing.
        hooks.listing([error](const QString &folder) {
            if (folder.endsWith(QLatin1String("/locked/")))
                throw lq::Error(error, QStringLiteral("refused"));
        });
        ScriptedPlatform dialogs;
        QStringList result = scanRelative(box.root(), QStringLiteral("R/"));
        // Sorting makes the comparison independent of sibling order, which the scan does not fix.
        result.sort();
        QCOMPARE(result, expected);
        // Not even error 5, which keeps the folder, shows a message or a report.
        QVERIFY(dialogs.messages.isEmpty());
    }

    // The same without the seam, where the system really refuses (not for root, who may
    // read any folder).
    void unreadableFolderForReal()
    {
        if (::geteuid() == 0)
            QSKIP("root reads folders without read rights; refusedListing covers the rule");
        Sandbox box;
        box.makeFolder(QStringLiteral("R/locked/inner"));
        box.makeFolder(QStringLiteral("R/open"));
        // With every permission bit cleared, only a non-root process is refused the listing, which
        // is why the root case was skipped.
        QVERIFY(QFile::setPermissions(box.path(QStringLiteral("R/locked")),
                                      QFileDevice::Permissions()));
        ScriptedPlatform dialogs;
        QStringList result = scanRelative(box.root(), QStringLiteral("R/"));
        // Permissions are restored before any comparison, because a failing QCOMPARE returns from
        // the slot at once and would leave the folder unreadable and unlisted.
        QFile::setPermissions(box.path(QStringLiteral("R/locked")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                  | QFileDevice::ExeOwner);
        result.sort();
        // The real refusal ends exactly like the "no rights" row of refusedListing.
        QCOMPARE(result, QStringList({"R/", "R/open/"}));
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Folders deleted while the scan runs drop out quietly; nothing else changes.
    void folderDeletedDuringScan()
    {
        Sandbox box;
        box.makeFolder(QStringLiteral("D/doomed/inner"));
        box.makeFolder(QStringLiteral("D/keep/inner"));
        box.makeFolder(QStringLiteral("D/late/inner"));
        ScanHooks hooks;
        const QString doomed = box.path(QStringLiteral("D/doomed"));
        const QString late = box.path(QStringLiteral("D/late/inner"));
        // Deleting inside the attributes hook removes each folder after its parent's listing has
        // already found it, so the scan holds a path that no longer exists.
        hooks.attributes([&](const QString &path, int attributes) {
            // Just before the first pass lists it, and after the second pass has seen it.
            if (path == doomed + QLatin1Char('/'))
                QDir(doomed).removeRecursively();
            if (path == late + QLatin1Char('/'))
                QDir(late).removeRecursively();
            return attributes;
        });
        ScriptedPlatform dialogs;
        QStringList result = scanRelative(box.root(), QStringLiteral("D/"));
        result.sort();
        // Both deleted folders drop out, and D/late/, which held the deleted inner folder, stays.
        // The deletion shows up only as a missing entry, never as a message.
        QCOMPARE(result, QStringList({"D/", "D/keep/", "D/keep/inner/", "D/late/"}));
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Outside the listing, an unexpected failure shows the report with the scan's location
    // and the failing line, and the scan goes on: a failing test enters its branch.
    void unexpectedFailuresAreReported()
    {
        Sandbox box;
        box.makeFolder(QStringLiteral("U/odd/below"));
        ScanHooks hooks;
        // Error 5 thrown while the attributes of U/odd/ are read stands for a failure the scan
        // does not expect.
        hooks.attributes([](const QString &path, int attributes) {
            if (path.endsWith(QLatin1String("/odd/")))
                throw lq::Error(5, QStringLiteral("Invalid procedure call"));
            return attributes;
        });
        ScriptedPlatform dialogs;
        QStringList result = scanRelative(box.root(), QStringLiteral("U/"));
        result.sort();
        // The failed attributes read does not keep U/odd/ out: it is kept and entered, so
        // U/odd/below/ is still found.
        QCOMPARE(result, QStringList({"U/", "U/odd/", "U/odd/below/"}));
        // One throwing hook produces two reports, both naming the same location but different
        // failing lines, so the attributes of U/odd/ are read at two separate steps.
        QCOMPARE(dialogs.reports().size(), 2);
        const QString location
            = QStringLiteral("in DravikTitle2021/08/31.AddFolder.GetSubDirectories2016 ");
        // The report text is the error's message, then CR LF, then the location and failing line,
        // then two bare CRs. Only that start is compared.
        QVERIFY(dialogs.reports().at(0).text.startsWith(
            QStringLiteral("Invalid procedure call\r\n%1at line 112\r\r").arg(location)));
        QVERIFY(dialogs.reports().at(1).text.contains(location + QStringLiteral("at line 158")));
    }

    // Each real folder is entered once, however many links lead to it, and only a folder
    // actually entered counts as seen. Trees: "dir/" a folder, "name" a file,
    // "name -> target" a symbolic link; results relative to the start folder, sorted.
    void links_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("files");
        // The parent was never entered: through the link it is, all but the start folder.
        QTest::newRow("link to the parent")
            << QStringList{"P/F/sub/s.jpg", "P/F/f.jpg", "P/other/o.jpg", "P/top.jpg",
                           "P/F/up -> .."}
            << "P/F" << QStringList{"", "sub/", "up/", "up/other/"}
            << QStringList{"f.jpg", "sub/s.jpg", "up/other/o.jpg", "up/top.jpg"};
        // The start folder was entered first, so self/ is neither listed as a folder nor searched
        // for files, and top.jpg appears only once.
        QTest::newRow("link to the start folder itself")
            << QStringList{"L/sub/a.jpg", "L/top.jpg", "L/self -> ."} << "L"
            << QStringList{"", "sub/"} << QStringList{"sub/a.jpg", "top.jpg"};
        // Whichever the directory lists first, the folder keeps its own name.
        QTest::newRow("links to a sibling")
            << QStringList{"L/sub/a.jpg", "L/twin -> sub", "L/a-twin -> sub", "L/z-twin -> sub"}
            << "L" << QStringList{"", "sub/"} << QStringList{"sub/a.jpg"};
        // inner/up leads back to L, which was already entered, so the cycle ends at once with no
        // up/ entry.
        QTest::newRow("a cycle back to the start")
            << QStringList{"L/sub/inner/i.jpg", "L/sub/inner/up -> ../.."} << "L"
            << QStringList{"", "sub/", "sub/inner/"} << QStringList{"sub/inner/i.jpg"};
        // Both a/ and b/ are entered under their own names before their links are looked at, so
        // to-b/ and to-a/ lead nowhere new and are left out.
        QTest::newRow("a cycle of two links")
            << QStringList{"L/a/a.jpg", "L/b/b.jpg", "L/a/to-b -> ../b", "L/b/to-a -> ../a"} << "L"
            << QStringList{"", "a/", "b/"} << QStringList{"a/a.jpg", "b/b.jpg"};
        // elsewhere lies outside L and was never entered, so the link enters it and its file is
        // reported under the link's path.
        QTest::newRow("link out of the tree")
            << QStringList{"L/sub/inner/", "elsewhere/e.jpg",
                           "L/sub/inner/out -> ../../../elsewhere"}
            << "L" << QStringList{"", "sub/", "sub/inner/", "sub/inner/out/"}
            << QStringList{"sub/inner/out/e.jpg"};
        // A link whose target is missing yields neither a folder nor a file.
        QTest::newRow("dangling link") << QStringList{"L/a.jpg", "L/dangling -> nowhere"} << "L"
                                       << QStringList{""} << QStringList{"a.jpg"};
        // The folder's own name is skipped, so it was never entered: the link enters it.
        QTest::newRow("link to a folder skipped for its name")
            << QStringList{"L/bell\x07/b.jpg", "L/ok -> bell\x07"} << "L" << QStringList{"", "ok/"}
            << QStringList{"ok/b.jpg"};
    }
    void links()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, start);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, files);
        Sandbox box;
        for (const QString &item : std::as_const(tree)) {
            // " -> " separates a link from its target. A trailing slash marks a folder, and
            // anything else is written as a file.
            const qsizetype arrow = item.indexOf(QLatin1String(" -> "));
            if (arrow >= 0)
                QVERIFY(symlink(item.mid(arrow + 4), box.path(item.left(arrow))));
            else if (item.endsWith(u'/'))
                box.makeFolder(item);
            else
                box.writeFile(item);
        }
        ScriptedPlatform dialogs;
        // With no start given, the scan begins at start + "/", so the start folder appears as ""
        // and the rows list paths relative to it.
        QStringList result = scanRelative(box.path(start));
        result.sort();
        QCOMPARE(result, folders);
        QStringList added = addedFrom(box.path(start), QStringLiteral("*.*"));
        added.sort();
        QCOMPARE(added, files);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void folderNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("entered");
        QTest::newRow("unicode") << QByteArray("Fotos \xc3\xa9t\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f")
                                 << true;
        QTest::newRow("question mark") << QByteArray("what?") << true;
        QTest::newRow("euro sign") << QByteArray("\xe2\x82\xac") << true;
        QTest::newRow("leading dash, quotes, backslash")
            << QByteArray("-rf \"x\" 'y' a\\b") << true;
        // A name with a newline, another C0 or C1 control, DEL, or bytes that are not UTF-8 leaves
        // both that folder and its "below" folder out of the result.
        QTest::newRow("newline") << QByteArray("two\nlines") << false;
        QTest::newRow("control") << QByteArray("bell\x07") << false;
        QTest::newRow("C1 control U+0085") << QByteArray("next\xc2\x85") << false;
        QTest::newRow("DEL") << QByteArray("del\x7f") << false;
        // hasUnsafeChars counts U+FFFD as unsafe, and U+FFFD is the character a UTF-8 decode gives
        // for such a byte.
        QTest::newRow("not UTF-8") << QByteArray("latin\xe9") << false;
    }
    void folderNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, entered);
        Sandbox box;
        box.makeFolder(QStringLiteral("N"));
        // The path is built as raw bytes, so that mkdir can create a name that QString could not
        // carry unchanged.
        const QByteArray folder = QFile::encodeName(box.path(QStringLiteral("N/"))) + name;
        QCOMPARE(::mkdir(folder.constData(), 0755), 0);
        QCOMPARE(::mkdir((folder + "/below").constData(), 0755), 0);
        // The scan runs before the raw removal below, because the sandbox cannot name the invalid
        // folder to remove it.
        const QStringList result = scanRelative(box.root(), QStringLiteral("N/"));
        // The sandbox cannot name what is not UTF-8: remove it here.
        ::rmdir((folder + "/below").constData());
        ::rmdir(folder.constData());
        if (entered)
            QCOMPARE(result,
                     QStringList({"N/", "N/" + QString::fromUtf8(name) + "/",
                                  "N/" + QString::fromUtf8(name) + "/below/"}));
        else
            QCOMPARE(result, QStringList{"N/"});
    }

    // The rows mark the edges: tab, 127, 159 and U+FFFD are unsafe, while space (32), 126 and 160
    // are not. An emoji, stored as two UTF-16 surrogates, is not unsafe.
    void hasUnsafeChars_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("unsafe");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("plain") << "photos" << false;
        QTest::newRow("question mark") << "a?b" << false;
        QTest::newRow("space 32") << " " << false;
        QTest::newRow("tab 9") << "a\tb" << true;
        QTest::newRow("126 ~") << "~" << false;
        QTest::newRow("127") << QString(QChar(127)) << true;
        QTest::newRow("159") << QString(QChar(159)) << true;
        QTest::newRow("160 nbsp") << QString(QChar(160)) << false;
        QTest::newRow("U+FFFD") << QString(QChar(0xFFFD)) << true;
        QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x93\xb7") << false;
    }
    void hasUnsafeChars()
    {
        QFETCH(QString, name);
        QFETCH(bool, unsafe);
        QCOMPARE(HasUnsafeChars(name), unsafe);
    }

    // Long paths are not entered (but still returned); a very deep tree ends the same way.
    void lengthLimits()
    {
        Sandbox box;
        QString relative = QStringLiteral("P");
        // Eleven characters are added per step until the absolute path reaches 300, so the chain
        // crosses the 260 mark wherever the sandbox root's length puts it.
        while (box.path(relative).size() < 300)
            relative += QStringLiteral("/abcdefghij");
        box.makeFolder(relative);
        const QStringList result = scanRelative(box.root(), QStringLiteral("P/"));
        QVERIFY(result.size() > 1);
        for (const QString &f : result) {
            const QString full = box.root() + QLatin1Char('/') + f;
            const QString parent = full.left(full.lastIndexOf(u'/', -2) + 1);
            // Every folder other than P/ appears only because its parent, whose full path ends in
            // a slash, is shorter than 260 characters and was therefore entered.
            QVERIFY2(f == QLatin1String("P/") || parent.size() < 260, qPrintable(full));
        }
        // The first folder not entered is still in the result, its child is not.
        QVERIFY(std::any_of(result.begin(), result.end(), [&](const QString &f) {
            return box.root().size() + 1 + f.size() >= 260;
        }));

        Sandbox deep;
        QString chain = QStringLiteral("d");
        for (int i = 0; i < 400; ++i)
            chain += QStringLiteral("/d");
        QVERIFY(QDir().mkpath(deep.path(chain)));
        const QStringList deepResult = scanRelative(deep.root(), QStringLiteral("d/"));
        // Each level adds two characters. With a root of 30 characters, the entry k levels down
        // has length 31 + 2k: it is entered up to k = 114 and returned once more at k = 115, about
        // 115 entries. The range allows for roots of other lengths.
        QVERIFY(deepResult.size() > 100 && deepResult.size() < 140);
    }

    void listFiles()
    {
        Sandbox box;
        box.makeFolder(QStringLiteral("empty"));
        const QStringList none
            = ListFiles(box.path(QStringLiteral("empty")), QStringLiteral("*.*"));
        // An empty folder and a missing one give the same result: only the empty entry at index 0.
        QCOMPARE(none, QStringList{QString()}); // upper bound 0
        QCOMPARE(ListFiles(box.path(QStringLiteral("missing")), QStringLiteral("*.*")),
                 QStringList{QString()});

        for (int i = 0; i < 250; ++i)
            box.writeFile(QStringLiteral("many/f%1.jpg").arg(i));
        const QStringList many
            = ListFiles(box.path(QStringLiteral("many/")), QStringLiteral("*.jpg"));
        // All 250 names are returned after the empty first entry, with no duplicates and no cap
        // below 250.
        QCOMPARE(many.size(), 251);
        QVERIFY(many.at(0).isEmpty());
        QCOMPARE(QSet<QString>(many.begin() + 1, many.end()).size(), 250);

        // Matching ignores case and takes hidden and "~" names. It passes a link to a file, but
        // not a folder, a dangling link, a pipe or a name that is not UTF-8, even when the name
        // ends in .jpg.
        const char *files[] = {"a.jpg",           "B.JPG",         "c.Jpg",
                               "d.jpeg",          "ejpg",          ".hidden.jpg",
                               "~tmp.jpg",        "x.png",         "noext",
                               "what?.jpg",       "-rf.jpg",       "quo\"te's.jpg",
                               "back\\slash.jpg", "new\nline.jpg", "\xe5\x86\x99\xe7\x9c\x9f.jpg"};
        for (const char *f : files)
            box.writeFile(QStringLiteral("mix/") + QString::fromUtf8(f));
        box.makeFolder(QStringLiteral("mix/folder.jpg"));
        QVERIFY(symlink(QStringLiteral("a.jpg"), box.path(QStringLiteral("mix/link.jpg"))));
        QVERIFY(symlink(QStringLiteral("gone.jpg"), box.path(QStringLiteral("mix/dangling.jpg"))));
        QCOMPARE(
            ::mkfifo(QFile::encodeName(box.path(QStringLiteral("mix/pipe.jpg"))).constData(), 0644),
            0);
        const QByteArray invalid
            = QFile::encodeName(box.path(QStringLiteral("mix/"))) + "bad\xff.jpg";
        // creat opens the file for writing. Closing the descriptor at once leaves an empty file
        // whose name is not valid UTF-8.
        QVERIFY(::close(::creat(invalid.constData(), 0644)) == 0);

        QStringList jpg
            = names(ListFiles(box.path(QStringLiteral("mix")), QStringLiteral("*.jpg")));
        jpg.sort();
        QStringList expected{"a.jpg",
                             "B.JPG",
                             "c.Jpg",
                             ".hidden.jpg",
                             "~tmp.jpg",
                             "what?.jpg",
                             "-rf.jpg",
                             "quo\"te's.jpg",
                             "back\\slash.jpg",
                             "new\nline.jpg",
                             QString::fromUtf8("\xe5\x86\x99\xe7\x9c\x9f.jpg"),
                             "link.jpg"};
        expected.sort();
        QCOMPARE(jpg, expected);
        // "*.*" also takes the four names that "*.jpg" rejects, including ejpg and noext, which
        // have no ".jpg" suffix.
        QCOMPARE(names(ListFiles(box.path(QStringLiteral("mix")), QStringLiteral("*.*"))).size(),
                 expected.size() + 4); // d.jpeg, ejpg, x.png, noext
        // "*..jpg" needs two dots before jpg, and no file in mix has them.
        QCOMPARE(names(ListFiles(box.path(QStringLiteral("mix")), QStringLiteral("*..jpg"))),
                 QStringList());
        ::unlink(invalid.constData());
    }

    void matchesPattern_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matches");
        QTest::newRow("case") << "A.JPG"
                              << "*.jpg" << true;
        QTest::newRow("no dot") << "ajpg"
                                << "*.jpg" << false;
        // "*.*" accepts a name with no dot at all, although "*.jpg" does not accept ajpg.
        QTest::newRow("star dot star, no dot") << "README"
                                               << "*.*" << true;
        QTest::newRow("last suffix") << "a.b.c"
                                     << "*.c" << true;
        QTest::newRow("question") << "abc"
                                  << "a?c" << true;
        QTest::newRow("question needs one") << "ac"
                                            << "a?c" << false;
        QTest::newRow("whole name") << "a.jpg.bak"
                                    << "*.jpg" << false;
        QTest::newRow("unicode case") << "\u00c4.PNG"
                                      << "\u00e4.png" << true;
        QTest::newRow("two dots") << "x..jpg"
                                  << "*..jpg" << true;
        QTest::newRow("two dots usual") << "x.jpg"
                                        << "*..jpg" << false;
        // Square brackets are taken literally, not as a character set.
        QTest::newRow("brackets literal") << "[a].png"
                                          << "[a].*" << true;
    }
    void matchesPattern()
    {
        QFETCH(QString, name);
        QFETCH(QString, pattern);
        QFETCH(bool, matches);
        QCOMPARE(MatchesPattern(name, pattern), matches);
    }

    void quietTests()
    {
        Sandbox box;
        const QString file = box.writeFile(QStringLiteral("f.png"));
        const QString folder = box.makeFolder(QStringLiteral("dir"));
        QVERIFY(symlink(folder, box.path(QStringLiteral("dirlink"))));
        QCOMPARE(::mkfifo(QFile::encodeName(box.path(QStringLiteral("pipe"))).constData(), 0644),
                 0);
        // CanOpenFile is true only for the regular file. IsFolder is true for the folder and for
        // the link to it, and every other case answers false to both, including the empty path.
        const struct
        {
            QString path;
            bool open;
            bool folder;
        } cases[] = {
            {file, true, false},
            {folder, false, true},
            {box.path(QStringLiteral("dirlink")), false, true},
            {box.path(QStringLiteral("missing")), false, false},
            {box.path(QStringLiteral("pipe")), false, false},
            {QString(), false, false},
        };
        for (const auto &c : cases) {
            QCOMPARE(CanOpenFile(c.path), c.open);
            QCOMPARE(IsFolder(c.path), c.folder);
        }
        // The link to a folder is a folder for IsFolder, yet its attributes include 1024, a bit
        // that the link to a file in folderFileRules also carries.
        QCOMPARE(FileAttributes(box.path(QStringLiteral("dirlink"))), 1024 | 16);
    }

    // What the folder commands take from a folder: "~" and hidden-only files stay out.
    void folderFileRules()
    {
        Sandbox box;
        for (const char *f :
             {"F/a.jpg", "F/~tmp.jpg", "F/.hidden.jpg", "F/hs.jpg", "F/sub/b.JPG", "F/sub/c.png"})
            box.writeFile(QString::fromLatin1(f));
        QVERIFY(symlink(QStringLiteral(".hidden.jpg"), box.path(QStringLiteral("F/.linked.jpg"))));
        ScanHooks hooks;
        hooks.attributes([](const QString &path, int attributes) {
            // hidden + system + archive is not "hidden only"
            return path.endsWith(QLatin1String("/hs.jpg")) ? 38 : attributes;
        });
        QStringList added = addedFrom(box.path(QStringLiteral("F")), QStringLiteral("*.jpg"));
        // addedFrom goes folder by folder in scan order, so the file found in sub/ comes after
        // every file of F itself.
        QCOMPARE(added.last(), QStringLiteral("sub/b.JPG"));
        added.sort();
        // ~tmp.jpg and .hidden.jpg are left out, and c.png fails the pattern. hs.jpg, given 38,
        // and the link .linked.jpg are taken.
        QCOMPARE(added, QStringList({".linked.jpg", "a.jpg", "hs.jpg", "sub/b.JPG"}));
        QCOMPARE(FileAttributes(box.path(QStringLiteral("F/.hidden.jpg"))), 34);
        // The hidden file reads as 34 and is left out, while its link reads as 1024 | 32 | 2 and
        // is taken. The two values differ only in 1024.
        QCOMPARE(FileAttributes(box.path(QStringLiteral("F/.linked.jpg"))), 1024 | 32 | 2);
    }
};

QTEST_MAIN(TestScan)
#include "tst_scan.moc"
