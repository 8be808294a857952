#include "app/options.h"

// Local
#include "app/commondialog.h"
#include "app/errorreport.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/settingskeys.h"
#include "core/trap.h"

// Qt
#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>

namespace lq::insert {

namespace {

// True while the last write of an untrapped handler failed: the next failures stay quiet
// until a write succeeds again, so typing into a box whose setting cannot be stored
// shows one report, not one per keystroke.
bool s_lastWriteFailed = false;

// The option and text handlers have no trap of their own. A failed write must neither
// escape into Qt's signal delivery nor undo the control change just made. When a trapped
// step changed the control (start-up restoring it, the "..." chooser filling Text5), that
// step reports the failure at its own line; when the user did, it is reported here, as an
// unnumbered statement (line 0) of the handler.
void storeSetting(QWidget *owner, const char *handler, const QString &key, const QString &value)
{
    try {
        lq::settings::write(key, value);
        s_lastWriteFailed = false;
    } catch (...) {
        if (lq::passToCallingStep())
            return;
        if (s_lastWriteFailed)
            return;
        s_lastWriteFailed = true;
        const lq::Error error = lq::currentError();
        lq::ShowErrorReport(owner ? owner->window() : nullptr, formLocation(handler),
                            error.description(), 0);
    }
}

void setEnabled(QWidget *widget, bool enabled)
{
    if (widget)
        widget->setEnabled(enabled);
}

// What the lambdas keep: the controls may be destroyed before the connections go.
struct Guarded
{
    QPointer<QRadioButton> Option1, Option5, Option3, Option6;
    QPointer<QLineEdit> Text3, Text4, Text5;
    QPointer<QAbstractButton> PushButton3;

    OptionControls get() const
    {
        return {Option1, Option5, Option3, Option6, Text3, Text4, Text5, PushButton3};
    }
};

void connectClick(QRadioButton *option, const Guarded &guarded,
                  void (*action)(const OptionControls &))
{
    if (!option)
        return;
    QObject::connect(option, &QAbstractButton::toggled, option, [guarded, action](bool on) {
        if (on)
            action(guarded.get());
    });
}

void connectChange(QLineEdit *box, const char *handler, const QString &key)
{
    if (!box)
        return;
    QObject::connect(box, &QLineEdit::textChanged, box, [box, handler, key](const QString &text) {
        storeSetting(box, handler, key, text);
    });
}

} // namespace

void Option1_Click(const OptionControls &c)
{
    setEnabled(c.Text3, false);
    setEnabled(c.Text4, false);
    storeSetting(c.Option1, "Option1_Click", QLatin1String(settings::key::Size),
                 QStringLiteral("1"));
}

void Option5_Click(const OptionControls &c)
{
    setEnabled(c.Text3, true);
    setEnabled(c.Text4, true);
    storeSetting(c.Option5, "Option5_Click", QLatin1String(settings::key::Size),
                 QStringLiteral("3"));
}

void Option3_Click(const OptionControls &c)
{
    storeSetting(c.Option3, "Option3_Click", QLatin1String(settings::key::Insertion),
                 QStringLiteral("1"));
    setEnabled(c.PushButton3, false);
}

void Option6_Click(const OptionControls &c)
{
    storeSetting(c.Option6, "Option6_Click", QLatin1String(settings::key::Insertion),
                 QStringLiteral("3"));
    setEnabled(c.PushButton3, true);
}

void connectOptions(const OptionControls &c)
{
    const Guarded guarded{c.Option1, c.Option5, c.Option3, c.Option6,
                          c.Text3,   c.Text4,   c.Text5,   c.PushButton3};
    connectClick(c.Option1, guarded, &Option1_Click);
    connectClick(c.Option5, guarded, &Option5_Click);
    connectClick(c.Option3, guarded, &Option3_Click);
    connectClick(c.Option6, guarded, &Option6_Click);
    connectChange(c.Text3, "Text3_Change", QLatin1String(settings::key::WidthPercent));
    connectChange(c.Text4, "Text4_Change", QLatin1String(settings::key::HeightPercent));
    connectChange(c.Text5, "Text5_Change", QLatin1String(settings::key::TargetPath));
}

void PushButton3_Click(QWidget *owner, lq::CommonDialog &dialog, QLineEdit *Text5)
{
    const QPointer<QLineEdit> target(Text5);
    lq::Trap trap(lq::reportTo(owner), lq::formLocation("PushButton3_Click"));
    trap.step(100, [&] {
        dialog.FileName.clear();
        // The dialog is shared with "Add Image File(s)", which allows several files. The
        // target is one file, so this chooser always offers a single selection.
        dialog.Flags &= ~lq::CommonDialog::OFN_ALLOWMULTISELECT;
    });
    trap.step(102, [&] { dialog.DialogTitle = QStringLiteral("Select Photoshop File"); });
    trap.step(104, [&] { dialog.Filter = QStringLiteral("Photoshop Files (*.psd)|*.psd|"); });
    trap.step(106, [&] { dialog.ShowOpen(owner); });
    if (trap.test(108, [&] { return !dialog.FileName.isEmpty(); })) {
        trap.call(110, [&] {
            if (!target)
                throw lq::Error(lq::ErrorNumber::ObjectRequired);
            target->setText(dialog.FileName);
        });
    }
}

} // namespace lq::insert
