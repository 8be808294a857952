#pragma once
// The list and pointer the adders work on: plain ones, and the window's real list control
// for the tests about the control itself (one that goes away mid-command).

#include "app/pointer.h"
#include "core/frontend.h"
#include "filelist/listview.h"

#include <QStringList>
#include <QWidget>

struct FakePointer : lq::PointerShape
{
    int shape = lq::PointerDefault;
    int value() const override { return shape; }
    void set(int v) override { shape = v; }
};

struct ListFixture
{
    QWidget *const owner = nullptr; // no window: the scripted dialogs need none
    FakePointer pointer;
    lq::PathVector list;

    QStringList rows() const
    {
        QStringList texts;
        for (int n = 1; n <= list.count(); ++n)
            texts << list.text(n);
        return texts;
    }
};

// A real file list on a real (offscreen) window, with the window's pointer.
struct WindowListFixture
{
    QWidget window;
    lq::WindowPointer pointer{&window};
    lq::filelist::ListView1 list{pointer, &window};
};
