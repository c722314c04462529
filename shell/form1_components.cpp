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

template <typename T> T *Named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// A component with no widget of its own here: it keeps its name, and settings as properties.
QObject *Placeholder(QObject *owner, const char *name) { return Named(new QObject(owner), name); }

QPushButton *Button(QWidget *parent, const char *name, const QString &caption, bool visible = true)
{
    auto *button = Named(new QPushButton(caption, parent), name);
    button->setVisible(visible);
    return button;
}

QLabel *Caption(QWidget *parent, const char *name, const QString &caption, bool visible = true)
{
    auto *label = Named(new QLabel(caption, parent), name);
    label->setVisible(visible);
    return label;
}

} // namespace

void TForm1::BuildComponents()
{
    setWindowTitle(QStringLiteral("Quorvel"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    resize(1021, 636);

    auto *central = Named(new QWidget(this), "ClientArea");
    setCentralWidget(central);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    setStatusBar(StatusBar1);

    script_.RunnerTimer = Named(new FormTimer(this, 1000, false), "RunnerTimer");
    PageProducer1 = Placeholder(this, "PageProducer1");
    script_.WaitTimer = Named(new FormTimer(this, 1000, false), "WaitTimer");
    SQLConnection.Params() = {QStringLiteral("BlobSize=-1"),      QStringLiteral("HostName="),
                              QStringLiteral("DataBase="),        QStringLiteral("DriverName=MariaDB"),
                              QStringLiteral("User_Name="),       QStringLiteral("Password="),
                              QStringLiteral("LongStrings=True"), QStringLiteral("FetchAll=True")};
    PageProducer1SQL1 = Placeholder(this, "PageProducer1SQL1");
    IdSSLIOHandlerSocketOpenSSL1 = Placeholder(this, "IdSSLIOHandlerSocketOpenSSL1");
    IdHTTPServer1 = Placeholder(this, "IdHTTPServer1");
    IdHTTPServer1->setProperty("Bindings", QString());

    // The hidden strip of the risk check, the web-app generator and the second address box.
    Panel1 = Named(new QFrame(central), "Panel1");
    Panel1->setFrameShape(QFrame::NoFrame);
    Panel1->setVisible(false);
    auto *strip = new QHBoxLayout(Panel1);
    Edit1 = Named(new QLineEdit(QStringLiteral("https://"), Panel1), "Edit1");
    Memo1 = Named(new QPlainTextEdit(QStringLiteral("Memo1"), Panel1), "Memo1");
    Memo1->setVisible(false);
    Button1 = Button(Panel1, "Button1", QStringLiteral("Go"), false);
    Timer1 = Named(new FormTimer(this, 300000, true), "Timer1");
    IdPOP31 = Placeholder(this, "IdPOP31");
    IdSSLIOHandlerSocketOpenSSL2 = Placeholder(this, "IdSSLIOHandlerSocketOpenSSL2");
    IdSSLIOHandlerSocketOpenSSL2->setProperty("Destination", QStringLiteral(":110"));
    IdSSLIOHandlerSocketOpenSSL2->setProperty("Port", 110);
    IdPOP31->setProperty("IOHandler", QStringLiteral("IdSSLIOHandlerSocketOpenSSL2"));
    IdMessage1 = Placeholder(this, "IdMessage1");
    BtnRecv2 = Button(Panel1, "BtnRecv2", QStringLiteral("プレビュー"), false);
    EditHost = Named(new QLineEdit(central), "EditHost");
    EditPort = Named(new QLineEdit(central), "EditPort");
    EditUser = Named(new QLineEdit(central), "EditUser");
    EditPass = Named(new QLineEdit(central), "EditPass");
    for (QLineEdit *edit : {EditHost, EditPort, EditUser, EditPass})
        edit->setVisible(false);
    EditPass->setEchoMode(QLineEdit::NoEcho); // a password box shows nothing of what it holds
    FDQuery1 = Placeholder(this, "FDQuery1");
    FDPhysSQLiteDriverLink1 = Placeholder(this, "FDPhysSQLiteDriverLink1");
    Panel2 = Named(new QFrame(central), "Panel2");
    Panel2->setFrameShape(QFrame::NoFrame);
    Panel2->setVisible(false);
    Label1 = Caption(Panel1, "Label1", QString(), false);
    BtnRecv1 = Button(Panel1, "BtnRecv1", QStringLiteral("リスクチェック"), false);
    Timer2 = Named(new FormTimer(this, 180000, false), "Timer2");
    Memo2 = Named(new QPlainTextEdit(central), "Memo2");
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Splitter1 = Named(new QFrame(central), "Splitter1");
    Splitter1->setFrameShape(QFrame::VLine);
    Splitter1->setFrameShadow(QFrame::Raised);
    ComboBox1 = Named(new QComboBox(Panel1), "ComboBox1");
    ComboBox1->addItems({QStringLiteral("取引先管理"), QStringLiteral("顧客管理"), QStringLiteral("販売管理"),
                         QStringLiteral("商品管理"), QStringLiteral("仕入先管理")});
    Label2 = Caption(Panel1, "Label2", QStringLiteral("タイトル : "));
    Label3 = Caption(Panel1, "Label3", QStringLiteral("テーブル名 : "));
    Edit2 = Named(new QLineEdit(Panel1), "Edit2");
    Button2 = Button(Panel1, "Button2", QStringLiteral("アプリ生成"), false);
    ProgressBar1 = Named(new QProgressBar(central), "ProgressBar1");
    dlgPdf = Named(new QFileDialog(this), "dlgPdf");
    Label4 = Caption(Panel1, "Label4", QStringLiteral("画像 : "));
    Button3 = Button(Panel1, "Button3", QStringLiteral("選択"), false);
    Memo10 = Named(new QPlainTextEdit(central), "Memo10");
    Memo10->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Label5 = Caption(Panel1, "Label5", QString());
    Label6 = Caption(Panel1, "Label6", QStringLiteral("レイアウトタイプ : "), false);
    RadioButton1 = Named(new QRadioButton(QStringLiteral("カード表示 (詳細画面)"), Panel1), "RadioButton1");
    RadioButton1->setChecked(true);
    RadioButton1->setVisible(false);
    RadioButton2 = Named(new QRadioButton(QStringLiteral("リスト表示 (一覧画面)"), Panel1), "RadioButton2");
    RadioButton2->setVisible(false);
    for (QWidget *w :
         std::initializer_list<QWidget *>{Edit1, Memo1, Button1, BtnRecv2, Label1, BtnRecv1, ComboBox1, Label2, Label3,
                                          Edit2, Button2, Label4, Button3, Label5, Label6, RadioButton1, RadioButton2})
        strip->addWidget(w);
    StringGrid1 = Named(new QTableWidget(Panel2), "StringGrid1");
    (new QVBoxLayout(Panel2))->addWidget(StringGrid1);

    // The toolbar.
    Panel3 = Named(new QFrame(central), "Panel3");
    Panel3->setFrameShape(QFrame::NoFrame);
    Panel3->setFixedHeight(33);
    auto *bar = new QHBoxLayout(Panel3);
    bar->setContentsMargins(4, 4, 4, 4);
    Memo3 = Named(new QPlainTextEdit(Panel3), "Memo3");
    Memo3->setVisible(false);
    Edit3 = Named(new QLineEdit(QStringLiteral("https://"), Panel3), "Edit3");
    Button4 = Button(Panel3, "Button4", QStringLiteral("Go"));
    Button5 = Button(Panel3, "Button5", QStringLiteral("Print"));
    Button6 = Button(Panel3, "Button6", QStringLiteral("Open"));
    Button7 = Button(Panel3, "Button7", QStringLiteral("Save"));
    bar->addWidget(Edit3, 1);
    for (QPushButton *b : {Button4, Button5, Button6, Button7})
        bar->addWidget(b);
    SaveDialog1 = Named(new QFileDialog(this), "SaveDialog1");
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    OpenDialog1 = Named(new QFileDialog(this), "OpenDialog1");

    // Below the toolbar the grid and the browser share the client area, the browser in front; the
    // memos and the progress bar keep fixed places underneath.
    auto *area = Named(new QWidget(central), "BrowserArea");
    auto *stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    StringDBGrid1 = Named(new QTableView(area), "StringDBGrid1");
    StringDBGrid1Cells = new TStringGrid(this);
    ShowStringGrid(StringDBGrid1, StringDBGrid1Cells);
    EdgeBrowser1 = Named(new TEdgeBrowser(area), "EdgeBrowser1");
    stack->addWidget(StringDBGrid1, 0, 0);
    stack->addWidget(EdgeBrowser1, 0, 0);
    for (QWidget *w : std::initializer_list<QWidget *>{Memo2, Memo10, ProgressBar1, Splitter1}) {
        w->setParent(area);
        w->lower();
    }
    Memo2->setGeometry(8, 8, 400, 150);
    Memo10->setGeometry(8, 166, 400, 150);
    ProgressBar1->setGeometry(8, 324, 400, 17);
    Splitter1->setGeometry(412, 8, 3, 333);
    EdgeBrowser1->raise();
    browserHost_ = new BrowserHost(EdgeBrowser1, Edit3, Edit1, OpenDialog1, SaveDialog1, this);

    column->addWidget(Panel3);
    column->addWidget(Panel1);
    column->addWidget(area, 1);
    column->addWidget(Panel2);
    for (QLineEdit *edit : {EditHost, EditPort, EditUser, EditPass})
        edit->setParent(area);
}

void TForm1::BindHandlers()
{
    script_.RunnerTimer->setOnTimer([this] { RunnerTimerTimer(); });
    script_.WaitTimer->setOnTimer([this] { WaitTimerTimer(); });
    Timer1->setOnTimer([this] { Timer1Timer(); });
    Timer2->setOnTimer([this] { Timer2Timer(); });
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

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    auto *edit = qobject_cast<QLineEdit *>(watched);
    if (edit == Edit2 && event->type() == QEvent::KeyPress) {
        // The table-name box takes lower-case letters only; keys without text (arrows), Delete and focus
        // moves still work.
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool passes = key->text().isEmpty() || key->key() == Qt::Key_Delete || key->key() == Qt::Key_Tab ||
            key->key() == Qt::Key_Backtab;
        if (!passes && Edit2KeyPress(key->text().at(0)).isNull())
            return true;
        return QMainWindow::eventFilter(watched, event);
    }
    if (edit && event->type() == QEvent::KeyPress) {
        int key = static_cast<QKeyEvent *>(event)->key();
        Edit1KeyDown(key);
        if (key == 0)
            return true;
    } else if (edit == Edit3 && event->type() == QEvent::FocusIn)
        Edit3Enter();
    return QMainWindow::eventFilter(watched, event);
}
