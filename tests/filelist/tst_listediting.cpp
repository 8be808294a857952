// "Move Up", "Move Down" and "Clear List", clicked as real buttons, and the busy rule of
// all five editing commands.

#include "listwindow.h"
#include "tests/support/scriptedplatform.h"

// Qt
#include <QtTest>

namespace {

// Builds count paths that differ only in a two-digit, zero-padded number; for count 3 they are
// "/pictures/01.png" to "/pictures/03.png", so every row is distinct and the same call yields the
// same rows twice.
QStringList numbered(int count)
{
    QStringList rows;
    for (int n = 1; n <= count; ++n)
        rows << QStringLiteral("/pictures/%1.png").arg(n, 2, 10, QLatin1Char('0'));
    return rows;
}

QList<int> reportedLines(const ScriptedPlatform &dialogs, const QString &location)
{
    QList<int> lines;
    for (const auto &report : dialogs.reports()) {
        const qsizetype at = report.text.indexOf(location + QLatin1String("at line "));
        // One foreign report makes the whole result {-1}, which matches no expected list, so the
        // test fails instead of ignoring it.
        if (at < 0)
            return {-1}; // a report from somewhere else
        lines << report.text.mid(at + location.size() + 8).section(QLatin1Char('\r'), 0, 0).toInt();
    }
    return lines;
}

// The location prefixes that the two move commands put in their reports, each ending in the space
// that comes before "at line ".
const QString MoveUpAt = QStringLiteral("in Tessavin2021/08/31.Form1.PushButton5_Click ");
const QString MoveDownAt = QStringLiteral("in Tessavin2021/08/31.Form1.PushButton6_Click ");

} // namespace

class TestListEditing : public QObject
{
    Q_OBJECT

private slots:
    void moves_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("selectedAfter");
        // All row numbers here count from 1, as the list's own calls do.
        QTest::addColumn<int>("scrolledTo"); // a row brought to the top first, 0 for none

        const QStringList abc{"A", "B", "C"};
        QTest::newRow("up from the middle")
            << "up" << abc << 2 << QStringList{"B", "A", "C"} << 1 << 0;
        QTest::newRow("down from the middle")
            << "down" << abc << 2 << QStringList{"A", "C", "B"} << 3 << 0;
        QTest::newRow("up from the bottom")
            << "up" << abc << 3 << QStringList{"A", "C", "B"} << 2 << 0;
        QTest::newRow("up at the top") << "up" << abc << 1 << abc << 1 << 0;
        QTest::newRow("down at the bottom") << "down" << abc << 3 << abc << 3 << 0;
        QTest::newRow("up, one row") << "up" << QStringList{"A"} << 1 << QStringList{"A"} << 1 << 0;
        QTest::newRow("down, one row")
            << "down" << QStringList{"A"} << 1 << QStringList{"A"} << 1 << 0;
        // The selected one of two equal texts moves, not the first one found.
        QTest::newRow("up, equal texts") << "up" << QStringList{"A", "X", "B", "X"} << 4
                                         << QStringList{"A", "X", "X", "B"} << 3 << 0;
        QTest::newRow("down, equal texts") << "down" << QStringList{"X", "B", "X", "C"} << 3
                                           << QStringList{"X", "B", "C", "X"} << 4 << 0;
        // The moved row is scrolled into view.
        QStringList longDown = numbered(40);
        longDown.move(19, 20);
        QTest::newRow("down, off the bottom")
            << "down" << numbered(40) << 20 << longDown << 21 << 1;
        QStringList longUp = numbered(40);
        longUp.move(0, 1);
        // Scrolling row 30 to the top puts row 1 out of view before Move Up brings row 2 there.
        QTest::newRow("up, off the top") << "up" << numbered(40) << 2 << longUp << 1 << 30;
    }
    void moves()
    {
        QFETCH(QString, button);
        QFETCH(QStringList, rows);
        QFETCH(int, selected);
        QFETCH(QStringList, after);
        QFETCH(int, selectedAfter);
        QFETCH(int, scrolledTo);

        ScriptedPlatform dialogs;
        ListWindow w(rows);
        QVERIFY(w.showActive());
        w.list.select(selected);
        if (scrolledTo) {
            w.list.scrollToItem(w.list.topLevelItem(scrolledTo - 1),
                                QAbstractItemView::PositionAtTop);
            // Proves that the scrolling checked afterwards is done by the command and not already
            // true.
            QVERIFY(!w.rowFullyVisible(selectedAfter));
        }

        // A real click on the button, so the command runs through its clicked connection as it
        // does in the window.
        QTest::mouseClick(button == QLatin1String("up") ? &w.moveUp : &w.moveDown, Qt::LeftButton);

        QCOMPARE(w.texts(), after);
        QCOMPARE(w.list.selectedIndex(), selectedAfter);
        QVERIFY(w.rowFullyVisible(selectedAfter));
        // The command gives focus back to the list after the button press takes it.
        QVERIFY(w.list.hasFocus());
        // A successful move shows no dialog of any kind.
        QVERIFY(dialogs.messages.isEmpty());
    }

    // Rows but none selected: Move Up reports its reading of the selection and stops at the
    // top; Move Down goes on with an index of 0, reports the two steps that cannot work,
    // and ends selecting the first row. Neither changes the rows.
    void movesWithoutSelection_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<int>>("lines");
        QTest::addColumn<int>("selectedAfter");
        QTest::newRow("up") << "up" << QList<int>{104} << 0;
        QTest::newRow("down") << "down" << QList<int>{104, 108, 110} << 1;
    }
    void movesWithoutSelection()
    {
        QFETCH(QString, button);
        QFETCH(QList<int>, lines);
        QFETCH(int, selectedAfter);

        ScriptedPlatform dialogs;
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        // A selected index of 0 means no row is selected.
        QCOMPARE(w.list.selectedIndex(), 0);

        const bool up = button == QLatin1String("up");
        QTest::mouseClick(up ? &w.moveUp : &w.moveDown, Qt::LeftButton);

        QCOMPARE(reportedLines(dialogs, up ? MoveUpAt : MoveDownAt), lines);
        // Every message shown is one of the located reports, with nothing else shown besides them.
        QCOMPARE(dialogs.reports().size(), dialogs.messages.size());
        QCOMPARE(w.texts(), QStringList({"A", "B", "C"}));
        QCOMPARE(w.list.selectedIndex(), selectedAfter);
        QVERIFY(w.list.hasFocus());
    }

    void emptyListStaysEmptyAndQuiet()
    {
        ScriptedPlatform dialogs;
        ListWindow w;
        QVERIFY(w.showActive());
        // Each button in turn on an empty list; none of them may throw or show a dialog.
        for (QPushButton *button : {&w.moveUp, &w.moveDown, &w.clearList})
            QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(w.list.count(), 0);
        QVERIFY(dialogs.messages.isEmpty());
    }

    void clearEmptiesWithoutAsking()
    {
        ScriptedPlatform dialogs;
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        w.list.select(2);
        QTest::mouseClick(&w.clearList, Qt::LeftButton);
        QCOMPARE(w.list.count(), 0);
        // Clearing also drops the selection, which reads back as 0.
        QCOMPARE(w.list.selectedIndex(), 0);
        QVERIFY(dialogs.messages.isEmpty());
        // The list goes on working after it was emptied.
        w.list.append(QStringLiteral("D"));
        QCOMPARE(w.texts(), QStringList{"D"});
    }

    // While a long command shows the hourglass none of the five commands touches the list.
    void hourglassRefusesAllFive_data()
    {
        QTest::addColumn<QString>("command");
        for (const char *command : {"Delete", "double-click", "Move Up", "Move Down", "Clear List"})
            QTest::newRow(command) << QString::fromLatin1(command);
    }
    void hourglassRefusesAllFive()
    {
        QFETCH(QString, command);
        ScriptedPlatform dialogs;
        ListWindow w({"A", "B", "C"});
        QVERIFY(w.showActive());
        // Selects row 2 and focuses the list, so each command would otherwise have something to
        // act on.
        w.list.select(2);
        w.list.setFocus();
        // Sets the shared pointer that the three buttons' commands and the list itself read.
        w.pointer.set(lq::PointerHourglass);

        if (command == QLatin1String("Delete"))
            QTest::keyClick(&w.list, Qt::Key_Delete);
        else if (command == QLatin1String("double-click"))
            QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, w.rowPoint(2));
        else if (command == QLatin1String("Move Up"))
            QTest::mouseClick(&w.moveUp, Qt::LeftButton);
        else if (command == QLatin1String("Move Down"))
            QTest::mouseClick(&w.moveDown, Qt::LeftButton);
        else
            QTest::mouseClick(&w.clearList, Qt::LeftButton);

        QCOMPARE(w.texts(), QStringList({"A", "B", "C"}));
        QCOMPARE(w.list.selectedIndex(), 2);
        // A refused command leaves the hourglass as it was instead of restoring the normal
        // pointer.
        QCOMPARE(w.pointer.value(), int(lq::PointerHourglass));
        QVERIFY(dialogs.messages.isEmpty());
    }
};

QTEST_MAIN(TestListEditing)
#include "tst_listediting.moc"
