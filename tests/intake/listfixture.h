#pragma once
// A real file list on a real (offscreen) window, with the window's pointer.

#include "app/pointer.h"
#include "filelist/listview.h"

#include <QStringList>
#include <QWidget>

struct ListFixture
{
    QWidget window;
    lq::WindowPointer pointer{&window};
    lq::filelist::ListView1 list{pointer, &window};

    QStringList rows() const
    {
        QStringList texts;
        for (int n = 1; n <= list.count(); ++n)
            texts << list.text(n);
        return texts;
    }
};
