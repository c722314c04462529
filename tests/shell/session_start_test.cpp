// The session's start with a real browser and a window shown at start: the start waits for the browser
// without handling events, so the window is still to be painted when the session is ready. The first
// step's command goes to the browser before that paint, which then happens while the browser works.
#include "cdp/devtools_session.h"
#include "shell/form1.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"

#include <QEvent>
#include <QWindow>

#include <gtest/gtest.h>

using namespace shelltest;
using testsupport::TempDir;

namespace {

// Notes what the day's log held when the window was first exposed (its first paint).
class FirstExposeWatch : public QObject
{
public:
    explicit FirstExposeWatch(const TempDir &dir) : dir_(dir) {}

    bool exposed = false;
    QString logAtExpose;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !exposed) {
            exposed = true;
            logAtExpose = DayLog(dir_);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const TempDir &dir_;
};

} // namespace

TEST(MainWindowSessionStart, FirstStepGoesToTheBrowserBeforeTheWindowIsPainted)
{
    // A loopback address nobody listens on: the step's storage clear and navigation are what matter here,
    // not the page.
    struct Case {
        const char *name;
        const char *script;
    };
    const Case cases[] = {
        {"loopback_page", "http://127.0.0.1:9/first\r\n"},
        {"javascript_step_first", "document.title = 'first'\r\nhttp://127.0.0.1:9/second\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestBrowser browser;
        WriteFile(dir / "config.ini", browser.Config());
        WriteFile(dir / "cmd.txt", c.script);
        DevTools().Reset();
        auto form = std::make_unique<TForm1>(Q(dir.path()) + u'/');
        form->show();
        ASSERT_TRUE(form->windowHandle());
        ASSERT_FALSE(form->windowHandle()->isExposed()) << "exposed before the event loop ran";
        FirstExposeWatch watch(dir);
        form->windowHandle()->installEventFilter(&watch);
        ASSERT_TRUE(PumpUntil([&] { return watch.exposed; }));
        EXPECT_TRUE(DevTools().Ui.Session.CDPReady);
        EXPECT_TRUE(watch.logAtExpose.contains("CDP Ready & WM_APP_ADVANCE posted"));
        EXPECT_TRUE(watch.logAtExpose.contains("Advance - IN")) << "the window was painted before the first step";
        // The browser's messages queued before the advance were handled before it, in their order.
        const qsizetype attached = watch.logAtExpose.indexOf("ProcessCDPMessage: method=Target.attachedToTarget");
        EXPECT_NE(attached, -1);
        EXPECT_GT(watch.logAtExpose.indexOf("Advance - IN"), attached);
        ASSERT_TRUE(PumpUntil([&] { return DayLog(dir).contains("Advance - URL=http://127.0.0.1:9/"); }));
        browser.NoteGroup();
        form.reset();
        EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
    }
    DevTools().Reset();
}
