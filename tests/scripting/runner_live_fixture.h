#pragma once

#include "platform/string_grid.h"
#include "platform/window_messages.h"
#include "scripting/bridge_dispatcher.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/command_runner.h"
#include "scripting/window_procedure.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/test_host.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"
#include "tests/support/others_server.h"
#include "tests/support/subprocess.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// What the command runner's tests on headless Chromium share: the main window played over a test's
// script host, a folder as the executable's, and a loopback site. UI thread.

// A step's time limit that has to run out while the step's page must still load within it: long enough
// for a load on a loaded machine, where pages have taken over two seconds. A shorter one is kept for
// limits that run out on a page that never loads.
inline constexpr int kLimitOverALoadMs = 10000;

// Stands in for the main window: its window procedure and message dispatch over the test's host.
class RunnerWindow : public MainWindowReceiverScope
{
public:
    explicit RunnerWindow(ScriptHost &host) : host_(host) {}

    bool event(QEvent *e) override
    {
        auto *message = dynamic_cast<WindowMessage *>(e);
        if (!message)
            return QObject::event(e);
        if (message->message() == WM_CDPMSG)
            OnCDPMessage(host_, message->wParam(), message->takeText());
        else if (message->message() == WM_APP_STEP_DONE)
            OnStepDoneMessage(host_, message->wParam());
        else if (message->message() == WM_APP_ADVANCE)
            OnAdvanceMessage(host_, message->wParam() == kRunnerAdvance, message->lParam());
        else if (message->message() == WM_APP_CLOSE)
            closeRequests++; // what the main window's close does when the run ends with Quit=1
        return true;
    }

    int closeRequests = 0;

private:
    ScriptHost &host_;
};

QByteArray ReadAll(const QString &path);
void WriteFile(const std::string &path, const std::string &text);

// A folder that plays the executable's folder, a loopback site and the timers of the window.
class RunnerLive : public testing::Test
{
protected:
    void SetUp() override;

    void TearDown() override;

    void Record(const std::string &hit)
    {
        std::lock_guard lock(hitsMutex);
        hits.push_back(hit);
    }
    std::vector<std::string> Hits()
    {
        std::lock_guard lock(hitsMutex);
        return hits;
    }
    void ClearHits()
    {
        std::lock_guard lock(hitsMutex);
        hits.clear();
    }

    // Runs `commands` (the sites of their URL steps may use the bridge) from the first WM_APP_ADVANCE
    // until the list has ended, with no hits and no shared variables of the bridge before.
    bool RunCommands(std::vector<TCommandItem> commands)
    {
        ClearHits();
        g_GlobalVars.clear();
        host.Commands = std::move(commands);
        host.CommandIndex = -1;
        SetBridgeOrigins(QString(), host.Commands, *host.TokenList);
        PostToMainWindow(WM_APP_ADVANCE);
        return PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); });
    }

    // Writes cmd.txt, loads it and runs it from the first WM_APP_ADVANCE until the list has ended.
    bool RunScript(const std::string &script)
    {
        WriteFile(dir / "cmd.txt", script);
        LoadCmdFile(host, exeDir + "cmd.txt");
        PostToMainWindow(WM_APP_ADVANCE);
        return PumpUntil([&] { return host.CommandIndex >= static_cast<int>(host.Commands.size()); });
    }

    QString Url(const std::string &path) { return QString::fromStdString(site.url(path)); }

    // Starts `chrome`, a browser of the test's own (one that a run may end), with `extra` switches, and
    // opens a session on a fresh page of it: the page's target id; empty, with a test failure, when
    // either failed.
    static QString OwnBrowserSession(testsupport::HeadlessChromium &chrome, const std::vector<std::string> &extra = {});

    testsupport::TempDir dir{"runner"};
    QString exeDir;
    TestScriptHost host;
    RunnerWindow window{host};
    TStringGrid grid;
    testsupport::LoopbackHttpServer site;
    std::mutex hitsMutex;
    std::vector<std::string> hits;
    // /slow.html answers only once a step's time limit has run out (or the test has ended), so that
    // nothing but that limit ends a step that loads it, however slow the machine.
    void ReleaseSlowPage()
    {
        {
            std::lock_guard lock(hitsMutex);
            slowReleased = true;
        }
        slowEnd.notify_all();
    }
    std::condition_variable slowEnd;
    bool slowReleased = false; // under hitsMutex
};
