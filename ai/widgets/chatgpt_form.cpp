/*
 * Builds the fixed-size report window in code, connects its two buttons, and watches the focus of
 * Edit1 to swap the placeholder text in and out. Log is the common outlet for messages: it lets
 * pending events run, then writes to the memo, the status bar and, when one is open, the report
 * log stream. The constructor ends with FormCreate and the destructor starts with FormDestroy,
 * which together bound the life of SpareList. Closing the window only hides it, so its fields can
 * still be used afterwards.
 */
#include "ai/widgets/chatgpt_form.h"

#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIODevice>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

TChatGPT *ChatGPT = nullptr;
QIODevice *g_ReportLogStream = nullptr;

namespace {

// Returns the pointer it was given, so a widget can be created, named and stored in one
// expression. Ownership stays with the parent passed to the widget's constructor.
template <typename T> T *Named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

} // namespace

// This is put into Edit1 as ordinary text, not as Qt's own placeholder property, which is why the
// enter and exit handlers compare and swap it.
QString TChatGPT::Placeholder() { return QStringLiteral("提出者／発行者／ファンド／証券コード"); }

TChatGPT::TChatGPT(QWidget *owner)
    : QWidget(owner,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("ChatGPT"));
    setWindowTitle(QStringLiteral("Halvenmark"));
    QFont font(QStringLiteral("Segoe UI"));
    font.setPixelSize(12);
    setFont(font);
    setFixedSize(479, 210);

    btnRun = Named(new QPushButton(QStringLiteral("実行"), this), "btnRun");
    btnRun->setGeometry(192, 149, 121, 23);
    // Without focus on click, pressing the button leaves the focus in Edit1 and does not set off
    // Edit1Exit.
    btnRun->setFocusPolicy(Qt::NoFocus);
    Button2 = Named(new QPushButton(QStringLiteral("終了"), this), "Button2");
    Button2->setGeometry(328, 149, 129, 23);
    Button2->setFocusPolicy(Qt::NoFocus);
    memoLog = Named(new QPlainTextEdit(this), "memoLog");
    memoLog->setGeometry(192, 48, 265, 89);
    sb = Named(new QStatusBar(this), "sb");
    sb->setGeometry(0, 191, 479, 19);
    sb->setSizeGripEnabled(false);
    Image1 = Named(new QLabel(this), "Image1");
    Image1->setGeometry(16, 19, 153, 153);
    dlgPdf = Named(new QFileDialog(this), "dlgPdf");
    Edit1 = Named(new QLineEdit(Placeholder(), this), "Edit1");
    Edit1->setGeometry(192, 19, 265, 23);
    // eventFilter sees the focus events of Edit1 only because of this call.
    Edit1->installEventFilter(this);

    connect(btnRun, &QPushButton::clicked, this, [this] { btnRunClick(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // Centres the window in the part of the screen left free by task bars. For an area of 1920
        // by 1040 at 0,0 this gives x = (1920 - 479) / 2 = 720 and y = (1040 - 210) / 2 = 415.
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    FormCreate();
}

TChatGPT::~TChatGPT()
{
    FormDestroy();
    // The check keeps the global intact when a different instance of the window is destroyed.
    if (ChatGPT == this)
        ChatGPT = nullptr;
}

void TChatGPT::Log(const QString &text)
{
    AssertUiThread("TChatGPT::Log");
    try {
        {
            // Other handlers may run here, as in any pumped wait; a close waits until this returns.
            PumpedWaitScope wait;
            QCoreApplication::processEvents();
        }
        // Lines logged by handlers during the event processing above come before this one. Callers
        // must also expect that fields may have changed across a call to Log.
        memoLog->appendPlainText(text);
        sb->showMessage(text);
        const QByteArray line = (LogTimeStamp() + u' ' + text + QStringLiteral("\r\n")).toUtf8();
        if (g_ReportLogStream && g_ReportLogStream->isOpen()) {
            // Moving to the end makes this an append wherever the position was; sequential devices
            // cannot seek and are simply written to.
            if (!g_ReportLogStream->isSequential())
                g_ReportLogStream->seek(g_ReportLogStream->size());
            g_ReportLogStream->write(line);
        }
    } catch (...) {
        // The report log never raises to its caller.
    }
}

void TChatGPT::Button2Click()
{
    AssertUiThread("TChatGPT::Button2Click");
    close(); // hides the window; the object and its fields stay for the generator
}

void TChatGPT::Edit1Enter()
{
    AssertUiThread("TChatGPT::Edit1Enter");
    if (Edit1->text() == Placeholder())
        Edit1->clear();
}

void TChatGPT::Edit1Exit()
{
    AssertUiThread("TChatGPT::Edit1Exit");
    if (Edit1->text().isEmpty())
        Edit1->setText(Placeholder());
}

void TChatGPT::FormCreate()
{
    AssertUiThread("TChatGPT::FormCreate");
    SpareList = std::make_unique<QStringList>();
}

void TChatGPT::FormDestroy()
{
    AssertUiThread("TChatGPT::FormDestroy");
    SpareList.reset();
}

bool TChatGPT::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit1) {
        if (event->type() == QEvent::FocusIn)
            Edit1Enter();
        else if (event->type() == QEvent::FocusOut)
            Edit1Exit();
    }
    // The event is passed on, not consumed, so Edit1 still does its own focus handling.
    return QWidget::eventFilter(watched, event);
}
