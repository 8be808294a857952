#pragma once
// A stand-in for the main window in the list's tests: the list where Form1 has it, with
// the window's pointer, Form1's list font and the three editing buttons wired to their
// commands. Helpers press, move and release the real mouse over rows.

// Local
#include "app/pointer.h"
#include "filelist/listediting.h"
#include "filelist/listview.h"

// Qt
#include <QCursor>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

class ListWindow : public QWidget
{
public:
    lq::WindowPointer pointer{this};
    lq::filelist::ListView1 list{pointer, this};
    QPushButton moveUp{QStringLiteral("Move Up"), this};
    QPushButton moveDown{QStringLiteral("Move Down"), this};
    QPushButton clearList{QStringLiteral("Clear List"), this};

    explicit ListWindow(const QStringList &rows = {})
    {
        resize(536, 300);
        list.setGeometry(8, 8, 456, 169);
        moveUp.setGeometry(472, 8, 56, 80);
        moveDown.setGeometry(472, 96, 56, 80);
        clearList.setGeometry(8, 218, 256, 27);
        list.setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
        list.AddColumn();
        connect(&moveUp, &QPushButton::clicked, this,
                [this] { lq::filelist::PushButton5_Click(this, list, pointer); });
        connect(&moveDown, &QPushButton::clicked, this,
                [this] { lq::filelist::PushButton6_Click(this, list, pointer); });
        connect(&clearList, &QPushButton::clicked, this,
                [this] { lq::filelist::PushButton7_Click(this, list, pointer); });
        for (const QString &row : rows)
            list.append(row);
    }

    // Shows the window and makes it active, so focus changes are real.
    bool showActive()
    {
        show();
        activateWindow();
        return QTest::qWaitForWindowActive(this);
    }

    QStringList texts() const
    {
        QStringList all;
        for (int n = 1; n <= list.count(); ++n)
            all << list.text(n);
        return all;
    }

    QWidget *viewport() const { return list.viewport(); }

    // A point on row n, in the viewport's coordinates (where the list's mouse events land).
    QPoint rowPoint(int n) const
    {
        const QRect r = list.visualItemRect(list.topLevelItem(n - 1));
        return QPoint(r.left() + 30, r.center().y());
    }
    // Below the last row, still inside the list.
    QPoint blankPoint() const { return QPoint(30, viewport()->height() - 3); }

    void press(const QPoint &at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(viewport(), button, {}, at);
    }
    void release(const QPoint &at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseRelease(viewport(), button, {}, at);
    }
    // Moves the pointer on the screen, which is where the list reads it while dragging; the
    // platform delivers the move with the buttons held at the time.
    void pointTo(const QPoint &at)
    {
        QPoint global = viewport()->mapToGlobal(at);
        if (global == QCursor::pos())
            global.rx() += 1; // the platform sends no move for a move to the same place
        QCursor::setPos(global);
        QCoreApplication::processEvents();
    }

    bool rowFullyVisible(int n) const
    {
        return viewport()->rect().contains(list.visualItemRect(list.topLevelItem(n - 1)));
    }
    int firstVisibleRow() const { return list.indexAt(QPoint(30, 1)).row() + 1; }
};
