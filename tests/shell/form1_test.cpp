// The main window's start-up sequence, run in this process on a folder of the test's own.
#include "shell/form1.h"

#include "ai/ai_host.h"
#include "ai/widgets/ai_widget_links.h"
#include "cdp/cdp_session.h"
#include "cdp/network_grid.h"
#include "cdp/network_monitor.h"
#include "platform/app_folders.h"
#include "platform/form_timer.h"
#include "platform/ini_file.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/main_window_hooks.h"
#include "shell/bounded_memo.h"
#include "shell/edge_browser.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/mariadb.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTextDocument>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace shelltest;
using testsupport::TempDir;

namespace {

std::unique_ptr<TForm1> MakeForm(const TempDir &dir) { return std::make_unique<TForm1>(Q(dir.path()) + u'/'); }

QString Bindings(const TForm1 &form) { return form.IdHTTPServer1->property("Bindings").toString(); }

} // namespace

TEST(MainWindowStart, DefaultsWithoutConfigFile)
{
    TempDir dir;
    auto form = MakeForm(dir);

    EXPECT_EQ(g_ExeDir, Q(dir.path()) + u'/');
    EXPECT_EQ(form->Config().DebugPort, 9222);
    EXPECT_EQ(form->Config().ShowBrowserWindow, 1);
    EXPECT_EQ(form->width(), 1000);
    EXPECT_EQ(form->height(), 800);
    EXPECT_EQ(form->Config().Placement, WindowPlacement::ScreenCenter);
    EXPECT_EQ(form->Script().CommandIndex, -1);
    EXPECT_FALSE(form->Script().StepBusy.IsSet());
    // The profile folder and the embedded browser's own subfolder of it.
    EXPECT_EQ(form->EdgeBrowser1->UserDataFolder(), Q(dir / "edge_profile"));
    EXPECT_TRUE(QFileInfo(Q(dir / "edge_profile/embedded")).isDir());
    // config.ini was created by the UserAgent write-back.
    TIniFile ini(Q(dir / "config.ini"));
    EXPECT_TRUE(ini.ValueExists("Browser", "UserAgent"));
    // Both daily files exist; with SaveLog missing the program log gets no lines but the start-up's
    // warnings: here only root's, that the browsers run without their sandbox.
    const std::string day = QDate::currentDate().toString("yyyyMMdd").toStdString();
    EXPECT_TRUE(QFileInfo::exists(Q(dir / ("log/" + day + ".txt"))));
    EXPECT_TRUE(QFileInfo::exists(Q(dir / ("log/" + day + "_data.txt"))));
    const QStringList lines = DayLog(dir).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), testsupport::RunningAsRoot() ? 1 : 0) << DayLog(dir).toStdString();
    if (!lines.isEmpty()) {
        EXPECT_TRUE(lines.front().endsWith(
            QStringLiteral(" Warning: running as root: both browsers run without their sandbox")))
            << lines.front().toStdString();
    }
    // Every step ran: monitor line, tray, lists, server binding, FormCreate.
    EXPECT_EQ(form->Label1->text(),
              QStringLiteral("状態: 停止中   間隔: 3分固定   最終結果: 未実行   最終実行: -   次回実行: -"));
    ASSERT_NE(form->TrayIcon(), nullptr);
    EXPECT_EQ(form->TrayIcon()->toolTip(), QStringLiteral("Brindlework - 実行中（ダブルクリックで表示）"));
    const auto actions = form->TrayMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("表示"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("終了"));
    ASSERT_NE(form->Script().TokenList, nullptr);
    EXPECT_TRUE(form->Script().TokenList->isEmpty());
    EXPECT_EQ(Bindings(*form), QStringLiteral("127.0.0.1:8080"));
    EXPECT_EQ(form->StatusBar1->currentMessage(), QStringLiteral("起動完了"));
    EXPECT_EQ(form->EditPort->text(), QStringLiteral("995"));
    EXPECT_EQ(form->EditPass->echoMode(), QLineEdit::NoEcho);
    EXPECT_NE(form->ArchiveLock(), nullptr);
}

TEST(MainWindowStart, AccessTokensAreFreshUpperCaseHex)
{
    TempDir dir;
    auto form = MakeForm(dir);
    static const QRegularExpression kForm(QStringLiteral("^[0-9A-F]{32}$"));
    EXPECT_TRUE(kForm.match(form->AppToken()).hasMatch()) << form->AppToken().toStdString();
    EXPECT_TRUE(kForm.match(form->AppToken2()).hasMatch());
    EXPECT_NE(form->AppToken(), form->AppToken2());
    const QString first = form->AppToken();
    form.reset();
    auto second = MakeForm(dir);
    EXPECT_NE(second->AppToken(), first);
}

TEST(MainWindowStart, ReadOnlyConfigWithoutUserAgentStopsTheSequence)
{
    TempDir dir;
    const std::string ini = dir / "config.ini";
    WriteFile(ini, "[Browser]\r\nSaveLog=1\r\nPort=9333\r\n[database]\r\nHostName=127.0.0.1\r\n");
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    auto form = MakeForm(dir);

    EXPECT_TRUE(
        DayLog(dir).contains(QStringLiteral(" TForm1 - Error ") + Q(ini) + QStringLiteral(" に書き込めません\r\n")))
        << DayLog(dir).toStdString();
    EXPECT_EQ(form->Config().DebugPort, 9333);        // read before the write
    EXPECT_TRUE(form->Config().DBHostName.isEmpty()); // after it: skipped
    EXPECT_EQ(form->TrayIcon(), nullptr);
    EXPECT_EQ(form->Script().TokenList, nullptr);
    EXPECT_TRUE(Bindings(*form).isEmpty());
    EXPECT_TRUE(form->Label1->text().isEmpty());
    // FormCreate still runs.
    EXPECT_EQ(form->AppToken().size(), 32);
    EXPECT_TRUE(DayLog(dir).contains(QStringLiteral("起動完了")));
}

TEST(MainWindowStart, UnwritableLogFolderSkipsEverythingAfterIt)
{
    TempDir dir;
    WriteFile(dir / "log", "a file where the folder should be");
    WriteFile(dir / "config.ini", "[Browser]\r\nUserAgent=\r\n");
    auto form = MakeForm(dir);

    EXPECT_TRUE(form->StatusBar1->currentMessage().isEmpty() ||
                form->StatusBar1->currentMessage() == QStringLiteral("起動完了"));
    EXPECT_EQ(form->IniFile(), nullptr);
    EXPECT_EQ(form->Config().DebugPort, 0);
    EXPECT_EQ(form->TrayIcon(), nullptr);
    EXPECT_TRUE(Bindings(*form).isEmpty());
    // The close has no ini object to save through, and ends cleanly.
    EXPECT_TRUE(form->FormClose());
}

TEST(MainWindowStart, TokenFileWithAndWithoutByteOrderMark)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QStringList want;
    };
    const Case cases[] = {
        {"utf8_bom", QByteArray("\xEF\xBB\xBFtok_a=\xE5\x80\xA4\r\ntok_b=2\r\n"), {"tok_a=値", "tok_b=2"}},
        {"no_bom_is_utf8", QByteArray("tok_a=\xE5\x80\xA4\nplain=1"), {"tok_a=値", "plain=1"}},
        {"utf16le_bom", QByteArray("\xFF\xFEt\0=\0x\0\r\0\n\0", 12), {"t=x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "token.txt", c.bytes);
        auto form = MakeForm(dir);
        ASSERT_NE(form->Script().TokenList, nullptr);
        EXPECT_EQ(*form->Script().TokenList, c.want);
    }
}

TEST(MainWindowStart, UnreachableDatabaseSkipsOnlyTheServerBinding)
{
    TempDir dir;
    const int port = testsupport::FreeLoopbackPort();
    WriteFile(dir / "config.ini",
              QStringLiteral("[Browser]\r\nSaveLog=1\r\n[database]\r\nHostName=127.0.0.1:%1\r\n"
                             "UserName=u\r\nPassword=p\r\n")
                  .arg(port)
                  .toUtf8());
    WriteFile(dir / "token.txt", "tok_x=1\r\n");
    auto form = MakeForm(dir);

    EXPECT_TRUE(DayLog(dir).contains(QStringLiteral("TForm1 - Error Can't connect"))) << DayLog(dir).toStdString();
    EXPECT_FALSE(DayLog(dir).contains(QStringLiteral("Password=p")));
    EXPECT_FALSE(form->SQLConnection.Connected());
    EXPECT_TRUE(Bindings(*form).isEmpty());
    ASSERT_NE(form->Script().TokenList, nullptr);
    EXPECT_EQ(form->Script().TokenList->size(), 1);
    EXPECT_NE(form->TrayIcon(), nullptr);
}

TEST(MainWindowDatabase, ConnectsToTheConfiguredServer)
{
    auto &server = testsupport::MariaDbServer::Shared();
    ASSERT_TRUE(server.running());
    TempDir dir;
    WriteFile(dir / "config.ini",
              QStringLiteral("[database]\r\nHostName=%1:%2\r\nDatabase=%3\r\nUserName=%4\r\nPassword=%5\r\n")
                  .arg(Q(server.host()))
                  .arg(server.port())
                  .arg(Q(server.database()), Q(server.user()), Q(server.password()))
                  .toUtf8());
    auto form = MakeForm(dir);
    ASSERT_TRUE(form->SQLConnection.Connected());
    // The parameter replaces the form's "DataBase=" line by name.
    EXPECT_EQ(form->SQLConnection.Param("Database"), Q(server.database()));
    EXPECT_FALSE(form->SQLConnection.Params().contains(QStringLiteral("DataBase=")));
    SqlQuery query(form->SQLConnection);
    QString error;
    ASSERT_TRUE(query.Exec(QStringLiteral("SELECT 'ａ', NULL, DATABASE()"), &error)) << error.toStdString();
    ASSERT_EQ(query.Rows().size(), 1u);
    EXPECT_EQ(query.Rows()[0][0], QStringLiteral("ａ"));
    EXPECT_FALSE(query.Rows()[0][1].has_value());
    EXPECT_EQ(query.Rows()[0][2], Q(server.database()));
    EXPECT_EQ(Bindings(*form), QStringLiteral("127.0.0.1:8080"));
}

TEST(MainWindowShow, HomePageRule)
{
    struct Case {
        const char *name;
        const char *homePage;
        const char *navigated;
        const char *addressBox;
    };
    const Case cases[] = {
        {"missing", nullptr, "about:blank", "https://"},
        {"empty", "", "about:blank", "https://"},
        {"scheme_only_https", "https://", "about:blank", "https://"},
        {"scheme_only_http", "http://", "about:blank", "https://"},
        {"capitals_kept", "HTTPS://", "HTTPS://", "HTTPS://"},
        {"page", "about:blank#home", "about:blank#home", "about:blank#home"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        QByteArray ini = "[Browser]\r\nUserAgent=\r\n";
        if (c.homePage)
            ini += QByteArray("HomePage=") + c.homePage + "\r\n";
        WriteFile(dir / "config.ini", ini);
        auto form = MakeForm(dir);
        form->show();
        EXPECT_EQ(form->EdgeBrowser1->RequestedAddress(), QString::fromUtf8(c.navigated));
        EXPECT_EQ(form->Edit3->text(), QString::fromUtf8(c.addressBox));
        // The navigation waits for the view's creation and then happens.
        EXPECT_TRUE(PumpUntil([&] { return form->EdgeBrowser1->WebViewCreated(); }));
        form->close();
    }
}

// As designed, the network grid and the embedded browser both fill the area below the toolbar, the
// browser in front: a request the browser reports is a row of the window's grid, which lies wholly under
// the browser (the README sends its reader to output/network.tsv).
TEST(MainWindowShow, NetworkGridFillsTheAreaUnderTheEmbeddedBrowser)
{
    TempDir dir;
    auto form = MakeForm(dir);
    form->show();
    ASSERT_TRUE(PumpUntil([&] { return form->isVisible() && form->EdgeBrowser1->height() > 0; }));

    JsonDocument event;
    ASSERT_TRUE(event.Parse(std::string_view(R"({"method":"Network.requestWillBeSent","params":{"requestId":"7",)"
                                             R"("loaderId":"L","type":"Document","request":)"
                                             R"({"url":"http://Site.example/a","method":"GET"}}})")));
    HandleNetworkRequestWillBeSent(event.RootObject());
    const QAbstractItemModel *rows = form->StringDBGrid1->model();
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(rows->headerData(5, Qt::Horizontal).toString(), "Domain");
    EXPECT_EQ(rows->index(0, 5).data().toString(), "site.example");

    QWidget *area = form->EdgeBrowser1->parentWidget();
    EXPECT_EQ(form->StringDBGrid1->parentWidget(), area);
    EXPECT_TRUE(form->StringDBGrid1->isVisible());
    EXPECT_EQ(form->StringDBGrid1->geometry(), area->rect());
    EXPECT_EQ(form->EdgeBrowser1->geometry(), area->rect());
    EXPECT_GT(area->y(), form->Panel3->geometry().bottom()) << "below the toolbar";
    // Whatever point of the area one looks at shows the browser.
    for (const QPoint &at :
         {area->rect().center(), area->rect().topLeft() + QPoint(1, 1), area->rect().bottomRight() - QPoint(1, 1)}) {
        QWidget *seen = area->childAt(at);
        EXPECT_TRUE(seen == form->EdgeBrowser1 || form->EdgeBrowser1->isAncestorOf(seen))
            << (seen ? seen->objectName().toStdString() : "nothing");
    }
}

// Offscreen nobody sees the window: its close frees what it holds but keeps no place of it, which would
// put the next window off the screen (a window on a screen keeps its place: ProgramProcess). The place
// in config.ini is restored at the next start.
TEST(MainWindowClose, KeepsNoPlaceOfAWindowNobodySawAndRestoresAKeptOne)
{
    TempDir dir;
    WriteFile(dir / "token.txt", "tok_a=1\r\n");
    WriteFile(dir / "config.ini", "[Browser]\r\nSaveLog=1\r\n");
    {
        auto form = MakeForm(dir);
        form->show();
        form->resize(700, 500);
        form->move(40, 60);
        ASSERT_TRUE(form->close());
        EXPECT_EQ(form->IniFile(), nullptr);
        EXPECT_EQ(form->Script().TokenList, nullptr);
        EXPECT_FALSE(form->TrayIcon()->isVisible());
        EXPECT_FALSE(IsLogFileOpen());
        TIniFile ini(Q(dir / "config.ini"));
        EXPECT_TRUE(ini.ReadSection("Position").isEmpty());
        EXPECT_TRUE(DayLog(dir).contains("FormClose: the window was never on a screen; its position is not saved"));
    }
    EXPECT_EQ(ReadFile(dir / "token.txt"), QByteArray("tok_a=1\r\n")); // tokens are not written back
    WriteFile(dir / "config.ini",
              ReadFile(dir / "config.ini") + "[Position]\r\nTop=60\r\nLeft=40\r\nWidth=700\r\nHeight=500\r\n");
    auto again = MakeForm(dir);
    EXPECT_EQ(again->Config().Placement, WindowPlacement::Designed);
    EXPECT_EQ(again->width(), 700);
    EXPECT_EQ(again->height(), 500);
}

TEST(MainWindowClose, CloseInsideAPumpedWaitWaitsForTheWaitToEnd)
{
    TempDir dir;
    auto form = MakeForm(dir);
    form->show();
    {
        PumpedWaitScope wait;
        form->close();
        QCoreApplication::processEvents();
        EXPECT_NE(form->IniFile(), nullptr); // not closed yet
        EXPECT_TRUE(form->isVisible());
    }
    EXPECT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
    EXPECT_EQ(form->IniFile(), nullptr);
}

// Whichever way the window ends, nothing may reach it through a registry afterwards: a late post, log
// line or bridge call would land on a window that has shut down.
TEST(MainWindowClose, ClosingDisconnectsEveryRegistry)
{
    TempDir dir;
    auto form = MakeForm(dir);
    EXPECT_EQ(MainWindowReceiver(), form.get());
    EXPECT_NE(NetworkGrid(), nullptr);
    EXPECT_NE(MainWindowHooks().StepBusy, nullptr);
    EXPECT_NE(BridgeHost().Script, nullptr);
    EXPECT_EQ(BridgeHost().DownloadMaxBytes, &form->Config().DownloadMaxBytes);
    EXPECT_EQ(AiHost().Services, &form->Config().AiServices);
    EXPECT_NE(AiWidgets().Memo2, nullptr);
    form->show();
    form->close();
    EXPECT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
    EXPECT_EQ(MainWindowReceiver(), nullptr);
    EXPECT_EQ(NetworkGrid(), nullptr);
    EXPECT_EQ(MainWindowHooks().StepBusy, nullptr);
    EXPECT_EQ(BridgeHost().Script, nullptr);
    EXPECT_EQ(AiWidgets().Memo2, nullptr);
    form->statusBar()->clearMessage();
    AppendLog(QStringLiteral("after the close"));
    EXPECT_TRUE(form->StatusBar1->currentMessage().isEmpty());
    EXPECT_FALSE(PostToMainWindow(WM_APP_ADVANCE));
}

TEST(MainWindowMessages, AppMessagesReachTheirHandlers)
{
    TempDir dir;
    WriteFile(dir / "config.ini", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nChromePath=/nonexistent/chromium\r\n");
    auto form = MakeForm(dir);
    struct Case {
        const char *name;
        int msg;
        const char *logLine;
    };
    const Case cases[] = {
        {"advance", WM_APP_ADVANCE, "Advance - no CDP session"},
        {"init_cdp", WM_APP_INIT_CDP, "Chrome起動に失敗: No such file or directory"},
        {"step_done", WM_APP_STEP_DONE, "WndProc:WM_APP_STEP_DONE"},
        {"cdp_message", WM_CDPMSG, "WndProc:WM_CDPMSG"},
    };
    // Every line the status bar showed (a handler may log several).
    QStringList shown;
    QObject::connect(form->StatusBar1, &QStatusBar::messageChanged, form.get(),
                     [&shown](const QString &line) { shown.push_back(line); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        shown.clear();
        ASSERT_TRUE(PostToMainWindow(c.msg, 0, 0, QStringLiteral("{}")));
        EXPECT_TRUE(PumpUntil([&] {
            for (const QString &line : shown)
                if (line.startsWith(QString::fromUtf8(c.logLine)))
                    return true;
            return false;
        })) << shown.join('\n').toStdString();
    }
    // Another application message gets the default handling: nothing is logged.
    form->StatusBar1->clearMessage();
    QCoreApplication::postEvent(form.get(), new QEvent(static_cast<QEvent::Type>(WM_APP + 203)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->StatusBar1->currentMessage().isEmpty());
    // The close message (sent when the browser session ends) closes the window as its close box would.
    form->show();
    ASSERT_TRUE(PostToMainWindow(WM_APP_CLOSE));
    EXPECT_TRUE(PumpUntil([&] { return !form->isVisible() && form->IniFile() == nullptr; }));
    // Once the window is gone, posting is refused instead of reaching a dead object.
    form.reset();
    EXPECT_FALSE(PostToMainWindow(WM_APP_ADVANCE));
}

// A "nativeHost" step payload the DevTools side hands over reaches the window's runner: the waiting step
// ends (its flag cleared, its time limit stopped) and the runner moves on.
TEST(MainWindowMessages, AStepPayloadEndsTheWaitingStep)
{
    TempDir dir;
    WriteFile(dir / "config.ini", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nChromePath=/nonexistent/chromium\r\n");
    auto form = MakeForm(dir);
    QStringList shown;
    QObject::connect(form->StatusBar1, &QStatusBar::messageChanged, form.get(),
                     [&shown](const QString &line) { shown.push_back(line); });
    ScriptHost &script = form->Script();
    script.StepBusy.Set();
    script.WaitTimer->setEnabled(true);
    ASSERT_TRUE(MainWindowHooks().NativeHostPayload);
    MainWindowHooks().NativeHostPayload(QStringLiteral(R"({"type":"stepDone"})"));
    EXPECT_FALSE(script.StepBusy.IsSet());
    EXPECT_FALSE(script.WaitTimer->enabled());
    EXPECT_TRUE(PumpUntil([&] { return shown.contains(QStringLiteral("Advance - no CDP session")); }))
        << shown.join('\n').toStdString();

    // The end it posts names the step it came in: once that step has ended, it ends no later one.
    shown.clear();
    script.CommandIndex = 0;
    MainWindowHooks().NativeHostPayload(QStringLiteral(R"({"type":"stepDone"})"));
    script.CommandIndex = 1;
    EXPECT_TRUE(PumpUntil([&] {
        return shown.contains(
            QStringLiteral("Advance - the stepDone of step 1 comes after that step has ended; it is not taken"));
    })) << shown.join('\n').toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Advance - no CDP session")));
}

// A line as long as a page makes it (a call or a console message it sent) reaches the status bar only by
// its start, from the UI thread and from another, while the log file keeps the program's own lines whole.
TEST(MainWindowMessages, TheStatusBarShowsALongLineByItsStart)
{
    TempDir dir;
    auto form = MakeForm(dir);
    const QString start = QStringLiteral("a page's text ");
    const QString line = start + QString(1 << 20, u'x');
    AppendLog(line);
    EXPECT_TRUE(form->StatusBar1->currentMessage().startsWith(start + QStringLiteral("xxxx")));
    EXPECT_LT(form->StatusBar1->currentMessage().size(), 1000);
    form->StatusBar1->clearMessage();
    std::thread([&line] { AppendLog(line); }).join();
    EXPECT_TRUE(PumpUntil([&] { return form->StatusBar1->currentMessage().startsWith(start); }));
    EXPECT_LT(form->StatusBar1->currentMessage().size(), 1000);
}

// An unattended run may keep its window in the tray ([Mail] StartHidden=1): the session starts all the
// same, once, and showing the window later starts nothing more.
TEST(MainWindowMessages, AutoStartPostsInitOnceWhetherShownOrNot)
{
    TempDir dir;
    WriteFile(dir / "config.ini",
              "[Browser]\r\nSaveLog=1\r\nAutoStartCDP=1\r\nUserAgent=\r\nChromePath=/nonexistent/chromium\r\n"
              "[Mail]\r\nStartHidden=1\r\n");
    auto form = MakeForm(dir);
    const QString started = QStringLiteral("Chrome起動に失敗");
    EXPECT_TRUE(PumpUntil([&] { return DayLog(dir).contains(started); }));
    EXPECT_FALSE(form->isVisible());
    form->show();
    form->hide();
    form->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(DayLog(dir).count(started), 1);
}

TEST(MainWindowTray, ShowMainWindowRestoresAndExitCloses)
{
    TempDir dir;
    auto form = MakeForm(dir);
    EXPECT_FALSE(form->isVisible());
    form->TrayIconDblClick();
    EXPECT_TRUE(form->isVisible());
    form->showMinimized();
    form->MenuShowClick();
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
    form->MenuExitClick();
    EXPECT_TRUE(form->QuitRequested());
    EXPECT_FALSE(form->TrayIcon()->isVisible());
    EXPECT_EQ(form->IniFile(), nullptr); // FormClose ran
}

TEST(MainWindowTray, PreviewOpensOnlyWebAndFileAddresses)
{
    TempDir dir;
    WriteFile(dir / "config.ini", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n");
    auto form = MakeForm(dir);
    for (const char *text : {"javascript:alert(1)", "/usr/bin/xterm", "smb://host/share"}) {
        SCOPED_TRACE(text);
        form->Edit1->setText(QString::fromUtf8(text));
        form->BtnRecv2Click();
        EXPECT_TRUE(DayLog(dir).contains(QStringLiteral("BtnRecv2Click - not opened: ") + QString::fromUtf8(text)));
    }
    const QString before = DayLog(dir);
    form->Edit1->setText(QStringLiteral("   "));
    form->BtnRecv2Click();
    EXPECT_EQ(DayLog(dir), before);
}

TEST(MainWindowStart, WiresTheBridgeHost)
{
    TempDir dir;
    WriteFile(dir / "config.ini", "[Bridge]\r\nAllowedOrigins=https://a.example/x, http://c.example:81\r\n");
    WriteFile(dir / "cmd.txt", "https://b.example:8443/start?x=1\r\nsleep 10\r\n");
    {
        auto form = MakeForm(dir);
        EXPECT_EQ(BridgeHost().Script, &form->Script());
        EXPECT_EQ(BridgeHost().SQLConnection, &form->SQLConnection);
        EXPECT_EQ(BridgeHost().AllowedOrigins,
                  (QStringList{"https://a.example", "http://c.example:81", "https://b.example:8443"}));
        BridgeHost().SetMemo1Text(QStringLiteral("from a command"));
        EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("from a command"));
    }
    EXPECT_EQ(BridgeHost().Script, nullptr) << "a closed window is no longer reachable from the bridge";
    EXPECT_TRUE(BridgeHost().AllowedOrigins.isEmpty());
}

TEST(MainWindowGenerator, TableNameBoxTakesLowerCaseLettersOnly)
{
    TempDir dir;
    auto form = MakeForm(dir);
    struct Key {
        int key;
        const char *text;
        Qt::KeyboardModifiers mods;
    };
    const Key kKeys[] = {
        {Qt::Key_I, "i", Qt::NoModifier},         {Qt::Key_T, "T", Qt::ShiftModifier},
        {Qt::Key_1, "1", Qt::NoModifier},         {Qt::Key_Underscore, "_", Qt::ShiftModifier},
        {Qt::Key_V, "\x16", Qt::ControlModifier}, {Qt::Key_E, "e", Qt::NoModifier},
        {Qt::Key_M, "m", Qt::NoModifier},         {Qt::Key_Backspace, "\b", Qt::NoModifier},
        {Qt::Key_Left, "", Qt::NoModifier},       {Qt::Key_Delete, "\x7f", Qt::NoModifier},
    };
    for (const Key &k : kKeys) {
        QKeyEvent press(QEvent::KeyPress, k.key, k.mods, QString::fromLatin1(k.text));
        QCoreApplication::sendEvent(form->Edit2, &press);
    }
    // "iem", Backspace removes "m", Left moves before "e", Delete removes it.
    EXPECT_EQ(form->Edit2->text(), QStringLiteral("i"));
}

// The hidden box that collects the page's console output keeps only the newest text, however long the
// run: 20,000 lines of 1 kB leave the last lines and a bounded box, and no undo history behind them. The
// lines reach the box a burst at a time, once the window's queued messages are handled.
TEST(MainWindowMessages, ConsoleBoxKeepsOnlyTheNewestText)
{
    TempDir dir;
    auto form = MakeForm(dir);
    const QString filler(1000, u'x');
    const QTextDocument &doc = *form->Memo1->document();
    const QString last = QStringLiteral("[console/log] 19999 ") + filler;
    // In bursts of every size the page's messages come in: one line, a few, and the rest at once.
    int next = 0;
    for (const int burst : {1, 3, 19996}) {
        for (const int end = next + burst; next < end; ++next)
            AddMemo1Line(QStringLiteral("[console/log] %1 ").arg(next, 5, 10, QLatin1Char('0')) + filler);
        const QString newest = QStringLiteral("[console/log] %1 ").arg(next - 1, 5, 10, QLatin1Char('0')) + filler;
        ASSERT_TRUE(PumpUntil([&] { return form->Memo1->toPlainText().endsWith(newest); }));
    }
    EXPECT_LE(doc.characterCount(), kMemoMaxChars + 1);
    EXPECT_FALSE(form->Memo1->toPlainText().contains(QStringLiteral("[console/log] 00000 ")));
    const QStringList lines = form->Memo1->toPlainText().split(u'\n');
    EXPECT_EQ(lines.back(), last);
    for (int i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lines[i].mid(14, 5).toInt(), lines[i - 1].mid(14, 5).toInt() + 1) << "every line whole, in order";
    }
    EXPECT_FALSE(doc.isUndoAvailable());
    // A single line longer than the box keeps its end.
    AddMemo1Line(QString(kMemoMaxChars, u'a') + QStringLiteral("tail"));
    ASSERT_TRUE(PumpUntil([&] { return form->Memo1->toPlainText().endsWith(QStringLiteral("aatail")); }));
    EXPECT_LE(doc.characterCount(), kMemoMaxChars + 1);
}

// A full box stays as cheap to add to as it was while it filled: over a long run, it is not trimmed at every
// addition (each trim moves the whole text that stays), but a quarter of its bound at a time, and still
// holds the newest lines whole, in order, within its bound.
TEST(MainWindowMessages, FullConsoleBoxIsNotTrimmedAtEveryLine)
{
    constexpr int kBound = 4000;
    constexpr int kLines = 2000; // about ten boxes' worth
    QPlainTextEdit memo;
    int trims = 0;
    QObject::connect(memo.document(), &QTextDocument::contentsChange, [&](int, int removed, int) {
        if (removed > 0)
            ++trims;
    });
    const auto line = [](int i) { return QStringLiteral("[console/log] line %1").arg(i, 5, 10, QLatin1Char('0')); };
    for (int i = 0; i < kLines; ++i)
        AppendBoundedLine(memo, line(i), kBound);
    const int fullAfter = kBound / (line(0).size() + 1);
    EXPECT_LT(trims, (kLines - fullAfter) / 10) << "the full box was trimmed at nearly every line";
    EXPECT_LE(memo.document()->characterCount(), kBound + 1);
    const QStringList kept = memo.toPlainText().split(u'\n');
    EXPECT_GE(kept.size(), fullAfter / 2);
    for (int i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], line(kLines - kept.size() + i)) << "the newest lines, whole and in order";
}

// A box that cannot be seen is not edited (and laid out) at every turn of the event loop while a page's
// lines come one turn after another: it takes them a few turns' worth at a time, every line in order, and
// those waiting as soon as it is shown. Once seen, it takes each turn's lines in that turn.
TEST(MainWindowMessages, HiddenConsoleBoxIsNotEditedAtEveryTurn)
{
    constexpr int kTurns = 200;
    QPlainTextEdit memo; // not shown
    BatchedMemoLines lines(&memo);
    int edits = 0;
    QObject::connect(memo.document(), &QTextDocument::contentsChanged, [&] { ++edits; });
    const auto line = [](int i) { return QStringLiteral("[console/log] %1").arg(i); };
    for (int i = 0; i < kTurns; ++i) {
        lines.AppendLine(line(i));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(PumpUntil([&] { return memo.toPlainText().endsWith(line(kTurns - 1)); }));
    EXPECT_LT(edits, kTurns / 4) << "the hidden box was edited at every turn";
    const QStringList taken = memo.toPlainText().split(u'\n');
    ASSERT_EQ(taken.size(), kTurns);
    for (int i = 0; i < kTurns; ++i)
        ASSERT_EQ(taken[i], line(i)) << "every line, in order";

    lines.AppendLine(QStringLiteral("waiting"));
    memo.show();
    EXPECT_TRUE(memo.toPlainText().endsWith(QStringLiteral("\nwaiting"))) << "shown without the lines waiting";
    lines.AppendLine(QStringLiteral("seen"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(memo.toPlainText().endsWith(QStringLiteral("\nseen"))) << "a box that can be seen waited";
}

// A text set by a command replaces the box's lines, those still on their way into it too; lines added
// after it follow it.
TEST(MainWindowMessages, ConsoleBoxTextSetReplacesLinesOnTheirWay)
{
    TempDir dir;
    auto form = MakeForm(dir);
    AddMemo1Line(QStringLiteral("[console/log] before"));
    BridgeHost().SetMemo1Text(QStringLiteral("from a command"));
    EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("from a command"));
    AddMemo1Line(QStringLiteral("[console/log] after"));
    ASSERT_TRUE(PumpUntil([&] { return form->Memo1->toPlainText().contains(QStringLiteral("after")); }));
    EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("from a command\n[console/log] after"));
}

// An unattended run ([Browser] Quit=1) whose start fails ends by itself with status 3 and says why on
// standard error too; an interactive one keeps its window for the user.
TEST(MainWindowStart, UnattendedStartThatFailsEndsTheRun)
{
    struct Case {
        const char *name;
        const char *config;
        bool logIsAFile;
        bool wantEnd;
        const char *waitFor; // in the day's log, before the window's fate is looked at (empty: none)
        bool script = true;  // a cmd.txt beside the program
    };
    const Case cases[] = {
        {"no_log_folder", "[Browser]\r\nUserAgent=\r\nQuit=1\r\n", true, true, ""},
        {"browser_missing",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nAutoStartCDP=1\r\nQuit=1\r\nChromePath=/nonexistent/c\r\n", false,
         true, "Chrome起動に失敗"},
        {"browser_missing_interactive",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nAutoStartCDP=1\r\nChromePath=/nonexistent/c\r\n", false, false,
         "Chrome起動に失敗"},
        // Without its script an unattended run has nothing to do; interactively the window is a browser.
        {"script_missing", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nAutoStartCDP=1\r\nQuit=1\r\n", false, true,
         "cmd.txt is missing", false},
        {"script_missing_interactive", "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n", false, false, "起動完了", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "config.ini", c.config);
        if (c.script)
            WriteFile(dir / "cmd.txt", "https://example.invalid/\r\n");
        if (c.logIsAFile)
            WriteFile(dir / "log", "a file where the folder should be");
        auto form = MakeForm(dir);
        form->show();
        if (*c.waitFor) {
            ASSERT_TRUE(PumpUntil([&] { return DayLog(dir).contains(QString::fromUtf8(c.waitFor)); }));
        }
        if (c.wantEnd) {
            EXPECT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
            EXPECT_TRUE(form->StartFailed());
            EXPECT_EQ(form->ExitStatus(), 3);
        } else {
            QCoreApplication::processEvents();
            EXPECT_TRUE(form->isVisible());
            EXPECT_FALSE(form->StartFailed());
            EXPECT_EQ(form->ExitStatus(), 0);
        }
    }
}
