#pragma once
// Form1: the main window, the program's only working window. It lays out every control
// under its design name, runs the start-up sequence (Form_Load) and owns the pointer
// rules; each command's behaviour lives in the folder of its subsystem.

#include "app/commondialog.h"
#include "app/pointer.h"

#include <QWidget>

#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace lq {

class ProgressBar;
namespace filelist {
class ListView1;
}

class Form1 : public QWidget
{
    Q_OBJECT
public:
    // Home page opened once in a hundred starts.
    static constexpr char HomePage[] = "https://layerquill.org/";

    explicit Form1(QWidget *parent = nullptr);
    ~Form1() override;

    // The start-up sequence; run once, before the window is first shown.
    void Form_Load();

    // Draws the 1-to-100 number of the home-page chance; tests replace it.
    std::function<int()> drawHomePageNumber;
    // Ends the process at once when the window closes; tests replace it.
    std::function<void()> endProcess;

    WindowPointer &pointer() { return m_pointer; }
    CommonDialog &commonDialog() { return m_dialog; }

    // The controls, under their design names.
    QPushButton *Command1 = nullptr;
    filelist::ListView1 *ListView1 = nullptr;
    QGroupBox *Frame1 = nullptr;
    QRadioButton *Option1 = nullptr;
    QGroupBox *Frame3 = nullptr;
    QRadioButton *Option3 = nullptr;
    ProgressBar *ProgressBar1 = nullptr;
    QPushButton *PushButton5 = nullptr;
    QPushButton *PushButton6 = nullptr;
    QRadioButton *Option5 = nullptr;
    QGroupBox *Frame4 = nullptr;
    QLineEdit *Text3 = nullptr;
    QLineEdit *Text4 = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *Label8 = nullptr;
    QRadioButton *Option6 = nullptr;
    QLineEdit *Text5 = nullptr;
    QPushButton *PushButton3 = nullptr;
    QPushButton *PushButton1 = nullptr;
    QPushButton *PushButton4 = nullptr;
    QPushButton *PushButton2 = nullptr;
    QPushButton *PushButton7 = nullptr;
    QPushButton *PushButton8 = nullptr;

    // Client-area size in pixels (8040 x 8745 twips).
    static constexpr int ClientWidth = 536;
    static constexpr int ClientHeight = 583;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void setTabOrder();
    void connectCommands();
    void ApplySkin();
    void openHomePageByChance();
    void Form_Unload();

    WindowPointer m_pointer;
    CommonDialog m_dialog;
};

// Twips of the layout table to pixels: 15 twips per pixel.
constexpr int twips(int t)
{
    return t / 15;
}

} // namespace lq
