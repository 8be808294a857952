/*
 * Builds the widgets the insertion run reads on one parent QWidget, which owns them through their
 * parents and frees them with itself. The constructor checks Option1 and Option3 and leaves 100 in
 * both size fields; resizeBy, existingTarget and add change that state, and start hands the
 * widgets to PushButton2_Click through controls().
 */
#pragma once
// The controls of the main window that the insertion run reads and writes, without the rest
// of the window: real widgets, as the run finds them after a clean start.

#include "app/pointer.h"
#include "app/progressbar.h"
#include "app/runcontrols.h"
#include "filelist/listview.h"
#include "insert/run.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStringList>
#include <QWidget>

struct RunWindow
{
    QWidget window;
    // Declared after window because members are built in declaration order, so window already
    // exists here.
    lq::WindowPointer pointer{&window};
    QGroupBox *sizeFrame = new QGroupBox(&window);
    QGroupBox *targetFrame = new QGroupBox(&window);
    // Option1 and Option5 share sizeFrame, so checking one unchecks the other; Option3 and Option6
    // pair the same way in targetFrame.
    QRadioButton *Option1 = new QRadioButton(sizeFrame);
    QRadioButton *Option5 = new QRadioButton(sizeFrame);
    QRadioButton *Option3 = new QRadioButton(targetFrame);
    QRadioButton *Option6 = new QRadioButton(targetFrame);
    QLineEdit *Text3 = new QLineEdit(QStringLiteral("100"), sizeFrame);
    QLineEdit *Text4 = new QLineEdit(QStringLiteral("100"), sizeFrame);
    QLineEdit *Text5 = new QLineEdit(targetFrame);
    lq::filelist::ListView1 *ListView1 = new lq::filelist::ListView1(pointer, &window);
    lq::ProgressBar *ProgressBar1 = new lq::ProgressBar(&window);

    RunWindow()
    {
        Option1->setChecked(true);
        Option3->setChecked(true);
        ProgressBar1->setText(QStringLiteral("Progress Bar"));
    }

    lq::insert::RunControls controls()
    {
        // Option1 and Option3 are not passed; the run sees their choice only as Option5 and
        // Option6 being unchecked.
        return {&window, &pointer, Option5, Option6, Text3, Text4, Text5, ListView1, ProgressBar1};
    }
    void resizeBy(const QString &width, const QString &height)
    {
        // Checking Option5 unchecks Option1 in the same frame.
        Option5->setChecked(true);
        Text3->setText(width);
        Text4->setText(height);
    }
    void existingTarget(const QString &path)
    {
        // Checking Option6 unchecks Option3 in the same frame.
        Option6->setChecked(true);
        Text5->setText(path);
    }
    void add(const QStringList &paths)
    {
        for (const QString &p : paths)
            ListView1->append(p);
    }
    void start() { lq::insert::PushButton2_Click(controls()); }
};
