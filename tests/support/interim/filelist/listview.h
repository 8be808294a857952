#pragma once
// INTERIM stand-in for the file list (see ../README.md): only what the run uses.

#include "app/error.h"
#include "app/pointer.h"

#include <QTreeWidget>

namespace lq::filelist {

class ListView1 : public QTreeWidget
{
    Q_OBJECT
public:
    ListView1(lq::WindowPointer &pointer, QWidget *parent);

    int count() const;
    QString text(int n) const;
    void append(const QString &path);
    void setText(int n, const QString &text);

private:
    QTreeWidgetItem *item(int n) const;
};

} // namespace lq::filelist
