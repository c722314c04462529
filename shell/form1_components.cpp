// The main window's widget tree: every component keeps its form name as member and object name.
#include "shell/form1.h"

#include "cdp/network_grid.h"
#include "platform/form_timer.h"
#include "shell/edge_browser.h"
#include "shell/string_grid_view.h"

#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Hands back the same pointer with its own type, so a component can be made, named and stored in
// its member in one expression. The name is read as Latin-1, so keep it plain ASCII.
template <typename T> T *Named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// A component with no widget of its own here: it keeps its name, and settings as properties.
QObject *Placeholder(QObject *owner, const char *name) { return Named(new QObject(owner), name); }

// An explicit hide belongs to the button itself: one made with false stays hidden even when the
// panel around it is shown, until something shows that very button.
QPushButton *Button(QWidget *parent, const char *name, const QString &caption, bool visible = true)
{
    auto *button = Named(new QPushButton(caption, parent), name);
    button->setVisible(visible);
    return button;
}

// Same visibility rule as Button: a caption made hidden does not appear with its panel.
QLabel *Caption(QWidget *parent, const char *name, const QString &caption, bool visible = true)
{
    auto *label = Named(new QLabel(caption, parent), name);
    label->setVisible(visible);
    return label;
}

// The window itself: caption, font, size, the client area's column and the status bar.
QWidget *BuildFrame(TForm1 &form)
{
    // Everything later hangs on the column made here. The size set below covers the status bar as
    // well, so the column gets less than 636 in height. StackClientArea fills the column once all
    // panels exist.
    form.setWindowTitle(QStringLiteral("Quorvel"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    form.setFont(font);
    form.resize(1021, 636);

    auto *central = Named(new QWidget(&form), "ClientArea");
    form.setCentralWidget(central);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    form.StatusBar1 = Named(new QStatusBar(&form), "StatusBar1");
    form.StatusBar1->setSizeGripEnabled(false);
    form.setStatusBar(form.StatusBar1);
    return central;
}

// The components without a widget: timers, and placeholders that keep their names and settings.
void BuildNonVisualComponents(TForm1 &form)
{
    ScriptHost &script = form.Script();
    // These two timers are stored in the script's state rather than in the form, but are made here
    // with the rest. None of the timers has a handler until BindHandlers gives it one.
    script.RunnerTimer = Named(new FormTimer(&form, 1000, false), "RunnerTimer");
    form.PageProducer1 = Placeholder(&form, "PageProducer1");
    script.WaitTimer = Named(new FormTimer(&form, 1000, false), "WaitTimer");
    // Entries have the form name=value. Host, database, user and password start empty, so this
    // list alone names no server.
    form.SQLConnection.Params() = {QStringLiteral("BlobSize=-1"),      QStringLiteral("HostName="),
                                   QStringLiteral("DataBase="),        QStringLiteral("DriverName=MariaDB"),
                                   QStringLiteral("User_Name="),       QStringLiteral("Password="),
                                   QStringLiteral("LongStrings=True"), QStringLiteral("FetchAll=True")};
    form.PageProducer1SQL1 = Placeholder(&form, "PageProducer1SQL1");
    form.IdSSLIOHandlerSocketOpenSSL1 = Placeholder(&form, "IdSSLIOHandlerSocketOpenSSL1");
    form.IdHTTPServer1 = Placeholder(&form, "IdHTTPServer1");
    form.IdHTTPServer1->setProperty("Bindings", QString());
    form.Timer1 = Named(new FormTimer(&form, 300000, true), "Timer1");
    form.IdPOP31 = Placeholder(&form, "IdPOP31");
    form.IdSSLIOHandlerSocketOpenSSL2 = Placeholder(&form, "IdSSLIOHandlerSocketOpenSSL2");
    // The port stands twice, in the text ":110" and as the number 110; change both together. A
    // plain QObject takes such undeclared names as dynamic properties, so no class of its own is
    // needed.
    form.IdSSLIOHandlerSocketOpenSSL2->setProperty("Destination", QStringLiteral(":110"));
    form.IdSSLIOHandlerSocketOpenSSL2->setProperty("Port", 110);
    // The link is the other object's name as text, not a pointer, so renaming that component means
    // changing this string too.
    form.IdPOP31->setProperty("IOHandler", QStringLiteral("IdSSLIOHandlerSocketOpenSSL2"));
    form.IdMessage1 = Placeholder(&form, "IdMessage1");
    form.FDQuery1 = Placeholder(&form, "FDQuery1");
    form.FDPhysSQLiteDriverLink1 = Placeholder(&form, "FDPhysSQLiteDriverLink1");
    form.Timer2 = Named(new FormTimer(&form, 180000, false), "Timer2");
}

// The hidden strip's first part (the risk check and the second address box), the mail boxes, the grid's
// panel and the memo of page texts. The widgets are made in the form's order, which is their tab order.
void BuildRiskCheckControls(TForm1 &form, QWidget *central)
{
    form.Panel1 = Named(new QFrame(central), "Panel1");
    form.Panel1->setFrameShape(QFrame::NoFrame);
    form.Panel1->setVisible(false);
    // The layout installs itself on Panel1 and stays empty for now. BuildGeneratorControls fills
    // it through strip->layout(), which would be null without this line.
    new QHBoxLayout(form.Panel1);
    form.Edit1 = Named(new QLineEdit(QStringLiteral("https://"), form.Panel1), "Edit1");
    form.Memo1 = Named(new QPlainTextEdit(QStringLiteral("Memo1"), form.Panel1), "Memo1");
    form.Memo1->setVisible(false);
    form.Button1 = Button(form.Panel1, "Button1", QStringLiteral("Go"), false);
    form.BtnRecv2 = Button(form.Panel1, "BtnRecv2", QStringLiteral("プレビュー"), false);
    // The mail boxes enter no layout; StackClientArea later moves them into the browser area. They
    // are hidden one by one because their parent is visible.
    form.EditHost = Named(new QLineEdit(central), "EditHost");
    form.EditPort = Named(new QLineEdit(central), "EditPort");
    form.EditUser = Named(new QLineEdit(central), "EditUser");
    form.EditPass = Named(new QLineEdit(central), "EditPass");
    for (QLineEdit *edit : {form.EditHost, form.EditPort, form.EditUser, form.EditPass})
        edit->setVisible(false);
    form.EditPass->setEchoMode(QLineEdit::NoEcho); // a password box shows nothing of what it holds
    form.Panel2 = Named(new QFrame(central), "Panel2");
    form.Panel2->setFrameShape(QFrame::NoFrame);
    form.Panel2->setVisible(false);
    form.Label1 = Caption(form.Panel1, "Label1", QString(), false);
    form.BtnRecv1 = Button(form.Panel1, "BtnRecv1", QStringLiteral("リスクチェック"), false);
    form.Memo2 = Named(new QPlainTextEdit(central), "Memo2");
    form.Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Only a drawn vertical line: a QFrame cannot be dragged to resize what lies beside it.
    form.Splitter1 = Named(new QFrame(central), "Splitter1");
    form.Splitter1->setFrameShape(QFrame::VLine);
    form.Splitter1->setFrameShadow(QFrame::Raised);
}

// The hidden strip's second part, the web-app generator, then the strip laid out and the grid placed.
void BuildGeneratorControls(TForm1 &form, QWidget *central)
{
    // Needs Panel1 with its layout, and Panel2, from BuildRiskCheckControls, so it has to run
    // after it.
    QWidget *strip = form.Panel1;
    form.ComboBox1 = Named(new QComboBox(strip), "ComboBox1");
    // An empty combo box makes the first item added its current one, so a choice stands from the
    // start.
    form.ComboBox1->addItems({QStringLiteral("取引先管理"), QStringLiteral("顧客管理"), QStringLiteral("販売管理"),
                              QStringLiteral("商品管理"), QStringLiteral("仕入先管理")});
    form.Label2 = Caption(strip, "Label2", QStringLiteral("タイトル : "));
    form.Label3 = Caption(strip, "Label3", QStringLiteral("テーブル名 : "));
    form.Edit2 = Named(new QLineEdit(strip), "Edit2");
    form.Button2 = Button(strip, "Button2", QStringLiteral("アプリ生成"), false);
    form.ProgressBar1 = Named(new QProgressBar(central), "ProgressBar1");
    form.Label4 = Caption(strip, "Label4", QStringLiteral("画像 : "));
    form.Button3 = Button(strip, "Button3", QStringLiteral("選択"), false);
    form.Memo10 = Named(new QPlainTextEdit(central), "Memo10");
    form.Memo10->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    form.Label5 = Caption(strip, "Label5", QString());
    form.Label6 = Caption(strip, "Label6", QStringLiteral("レイアウトタイプ : "), false);
    form.RadioButton1 = Named(new QRadioButton(QStringLiteral("カード表示 (詳細画面)"), strip), "RadioButton1");
    // Both radio buttons have the strip as parent, which makes them exclusive: checking the second
    // clears this one.
    form.RadioButton1->setChecked(true);
    form.RadioButton1->setVisible(false);
    form.RadioButton2 = Named(new QRadioButton(QStringLiteral("リスト表示 (一覧画面)"), strip), "RadioButton2");
    form.RadioButton2->setVisible(false);
    // The order here is the order from left to right, which differs from the creation order.
    // Hidden widgets are added too but take no room while hidden. Memo10 and ProgressBar1 are left
    // out because BuildBrowserArea places them. The list type is spelled out since the pointers
    // are of different classes.
    for (QWidget *w : std::initializer_list<QWidget *>{form.Edit1, form.Memo1, form.Button1, form.BtnRecv2, form.Label1,
                                                       form.BtnRecv1, form.ComboBox1, form.Label2, form.Label3,
                                                       form.Edit2, form.Button2, form.Label4, form.Button3, form.Label5,
                                                       form.Label6, form.RadioButton1, form.RadioButton2})
        strip->layout()->addWidget(w);
    form.StringGrid1 = Named(new QTableWidget(form.Panel2), "StringGrid1");
    (new QVBoxLayout(form.Panel2))->addWidget(form.StringGrid1);
}

void BuildToolbar(TForm1 &form, QWidget *central)
{
    form.Panel3 = Named(new QFrame(central), "Panel3");
    form.Panel3->setFrameShape(QFrame::NoFrame);
    // With margins of 4 above and below, 25 of the 33 pixels remain for the address box and the
    // buttons.
    form.Panel3->setFixedHeight(33);
    auto *bar = new QHBoxLayout(form.Panel3);
    bar->setContentsMargins(4, 4, 4, 4);
    form.Memo3 = Named(new QPlainTextEdit(form.Panel3), "Memo3");
    // Memo3 is a child of the toolbar but never joins its layout, so it takes no space in the row.
    form.Memo3->setVisible(false);
    form.Edit3 = Named(new QLineEdit(QStringLiteral("https://"), form.Panel3), "Edit3");
    form.Button4 = Button(form.Panel3, "Button4", QStringLiteral("Go"));
    form.Button5 = Button(form.Panel3, "Button5", QStringLiteral("Print"));
    form.Button6 = Button(form.Panel3, "Button6", QStringLiteral("Open"));
    form.Button7 = Button(form.Panel3, "Button7", QStringLiteral("Save"));
    // The stretch of 1 gives the address box the spare width; the buttons added after it have none
    // and keep about their natural width.
    bar->addWidget(form.Edit3, 1);
    for (QPushButton *b : {form.Button4, form.Button5, form.Button6, form.Button7})
        bar->addWidget(b);
}

// Below the toolbar the grid and the browser share the client area, the browser in front; the memos and
// the progress bar keep fixed places underneath.
QWidget *BuildBrowserArea(TForm1 &form, QWidget *central)
{
    auto *area = Named(new QWidget(central), "BrowserArea");
    auto *stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    form.StringDBGrid1 = Named(new QTableView(area), "StringDBGrid1");
    form.StringDBGrid1Cells = new TStringGrid(&form);
    ShowStringGrid(form.StringDBGrid1, form.StringDBGrid1Cells);
    form.EdgeBrowser1 = Named(new TEdgeBrowser(area), "EdgeBrowser1");
    // Both views go into the same cell, so they overlap and resize together; the stacking order
    // decides which is seen.
    stack->addWidget(form.StringDBGrid1, 0, 0);
    stack->addWidget(form.EdgeBrowser1, 0, 0);
    for (QWidget *w : std::initializer_list<QWidget *>{form.Memo2, form.Memo10, form.ProgressBar1, form.Splitter1}) {
        // Reparenting moves a widget to the top left of its new parent, so the geometries are set
        // only after this loop. The widgets stay out of the grid layout, which would otherwise
        // override those places. Each lower() goes beneath the previous one, leaving Splitter1 at
        // the very bottom.
        w->setParent(area);
        w->lower();
    }
    // The places are worked out with gaps of 8: Memo2 covers 8 to 158, Memo10 starts at 166 and
    // ends at 316, the progress bar starts at 324 and ends at 341. The line stands 4 to the right
    // of them (8 + 400 + 4 = 412) and is 341 - 8 = 333 high. Moving one means recalculating the
    // others.
    form.Memo2->setGeometry(8, 8, 400, 150);
    form.Memo10->setGeometry(8, 166, 400, 150);
    form.ProgressBar1->setGeometry(8, 324, 400, 17);
    form.Splitter1->setGeometry(412, 8, 3, 333);
    form.EdgeBrowser1->raise();
    return area;
}

// The client area's column, top to bottom; the hidden mail boxes go with the browser area.
void StackClientArea(TForm1 &form, QWidget *central, QWidget *area)
{
    // The cast is unchecked and holds because BuildFrame gave this widget a QVBoxLayout; another
    // layout type there would break it here.
    auto *column = static_cast<QVBoxLayout *>(central->layout());
    column->addWidget(form.Panel3);
    column->addWidget(form.Panel1);
    // The stretch of 1 hands the spare height to the browser area. Panel1 and Panel2 are hidden
    // and take none until shown.
    column->addWidget(area, 1);
    column->addWidget(form.Panel2);
    // The boxes keep their own hidden state through the move. No layout or geometry places them
    // here, so showing one would put it at the area's top left corner, over or under the browser.
    for (QLineEdit *edit : {form.EditHost, form.EditPort, form.EditUser, form.EditPass})
        edit->setParent(area);
}

} // namespace

// The order matters: each step uses widgets stored in members by earlier ones. The generator part
// needs Panel1 and Panel2, and the browser area takes over Memo2, Memo10, ProgressBar1 and
// Splitter1. Called before BindHandlers, which dereferences what is made here.
void TForm1::BuildComponents()
{
    QWidget *central = BuildFrame(*this);
    BuildNonVisualComponents(*this);
    BuildRiskCheckControls(*this, central);
    BuildGeneratorControls(*this, central);
    BuildToolbar(*this, central);
    QWidget *area = BuildBrowserArea(*this, central);
    // Made after the browser and both address boxes, whose pointers are null before that. The
    // dialogs are passed as functions, so neither exists until one is asked for.
    browserHost_ = new BrowserHost(
        EdgeBrowser1, Edit3, Edit1, [this] { return FileDialog(OpenDialog1, "OpenDialog1"); },
        [this] { return FileDialog(SaveDialog1, "SaveDialog1", true); }, this);
    StackClientArea(*this, central, area);
}

// Dialog is a reference to the member itself, so the first call fills it and later calls return
// the same object. Name and Save count only on that first call. The window is the parent and
// deletes the dialog with itself.
QFileDialog *TForm1::FileDialog(QFileDialog *&Dialog, const char *Name, bool Save)
{
    if (!Dialog) {
        Dialog = Named(new QFileDialog(this), Name);
        if (Save)
            Dialog->setAcceptMode(QFileDialog::AcceptSave);
    }
    return Dialog;
}

void TForm1::BindHandlers()
{
    script_.RunnerTimer->setOnTimer([this] { RunnerTimerTimer(); });
    script_.WaitTimer->setOnTimer([this] { WaitTimerTimer(); });
    Timer1->setOnTimer([this] { Timer1Timer(); });
    Timer2->setOnTimer([this] { Timer2Timer(); });
    // The hidden strip's Go and the toolbar's Go below share one handler. Passing this as context
    // ends the connections when the window is destroyed.
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
    connect(Button6, &QPushButton::clicked, this, [this] { Button6Click(); });
    connect(Button7, &QPushButton::clicked, this, [this] { Button7Click(); });
    connect(BtnRecv1, &QPushButton::clicked, this, [this] { BtnRecv1Click(); });
    connect(BtnRecv2, &QPushButton::clicked, this, [this] { BtnRecv2Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(StringDBGrid1, &QTableView::clicked, this, [this] { StringDBGrid1Click(); });
    connect(StringDBGrid1, &QTableView::doubleClicked, this, [this] { StringDBGrid1DblClick(); });
    // Key presses of the address and mail boxes, and entering the visible address box.
    for (QLineEdit *edit : {Edit1, Edit3, EditHost, EditPort, EditUser, EditPass, Edit2})
        edit->installEventFilter(this);
}

// Sees the events of the seven boxes before they do. Returning true swallows an event; otherwise
// the base class decides and the box normally receives it.
bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    auto *edit = qobject_cast<QLineEdit *>(watched);
    if (edit == Edit2 && event->type() == QEvent::KeyPress) {
        // The table-name box takes lower-case letters only; keys without text (arrows), Delete and focus
        // moves still work.
        const auto *key = static_cast<QKeyEvent *>(event);
        // Tab and Delete can carry a control character as text, so an empty-text test alone would
        // not let them through. Backspace and Enter carry text as well and are not excepted, so
        // Edit2KeyPress decides on them.
        const bool passes = key->text().isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
            key->key() == Qt::Key_Backtab;
        if (!passes) {
            // Taking the first character is valid because a key with empty text has already
            // passed. The handler gets a copy: only whether it comes back null counts, and any
            // other change to it does not reach the box.
            QChar typed = key->text().at(0);
            Edit2KeyPress(typed);
            if (typed.isNull())
                return true;
        }
        // Returning here keeps the table-name box's key presses away from Edit1KeyDown, which
        // serves the other six boxes.
        return QMainWindow::eventFilter(watched, event);
    }
    if (edit && event->type() == QEvent::KeyPress) {
        // A local copy of the key code, since the handler reports a consumed key by setting it to
        // 0. It is not told which box the key came from.
        int key = static_cast<QKeyEvent *>(event)->key();
        Edit1KeyDown(key);
        if (key == 0)
            return true;
    } else if (edit == Edit3 && event->type() == QEvent::FocusIn)
        Edit3Enter();
    // A focus-in of Edit3 also ends here, so the box still handles the focus itself, after
    // Edit3Enter has run.
    return QMainWindow::eventFilter(watched, event);
}
