// The report window's form: its size and texts, the filer box's placeholder and its log.
#include "ai/widgets/chatgpt_form.h"

#include "tests/shell/shell_test_util.h"

#include <QBuffer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>

#include <gtest/gtest.h>

using namespace shelltest;

TEST(ReportWindow, BuiltHiddenWithItsTextsAndFixedSize)
{
    TChatGPT form;
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Halvenmark"));
    EXPECT_EQ(form.size(), QSize(479, 210));
    // Equal minimum and maximum sizes are what keep the user from resizing the window; the size
    // check above alone would not show that.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.btnRun->text(), QStringLiteral("実行"));
    EXPECT_EQ(form.Button2->text(), QStringLiteral("終了"));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("提出者／発行者／ファンド／証券コード"));
    EXPECT_EQ(form.LogMemo, nullptr);
    EXPECT_TRUE(form.ApiKey.isEmpty() && form.Model.isEmpty() && form.Sql.isEmpty());
    EXPECT_NE(form.SpareList, nullptr);

    // "終了" hides the window.
    form.show();
    form.Button2->click();
    EXPECT_FALSE(form.isVisible());
}

TEST(ReportWindow, PlaceholderOfTheFilerBox)
{
    struct Case {
        const char *name;
        const char *before;
        const char *afterEnter;
        const char *afterExit;
    };
    // Entering clears the box only when it holds exactly the placeholder, and leaving fills it
    // only when it is empty. A single blank counts as the user's own text: " " stays " " through
    // both calls, so neither may trim before comparing.
    const Case cases[] = {
        {"untouched", "提出者／発行者／ファンド／証券コード", "", "提出者／発行者／ファンド／証券コード"},
        {"own_text", "トヨタ", "トヨタ", "トヨタ"},
        {"single_blank", " ", " ", " "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TChatGPT form;
        form.Edit1->setText(QString::fromUtf8(c.before));
        form.Edit1Enter();
        EXPECT_EQ(form.Edit1->text(), QString::fromUtf8(c.afterEnter));
        form.Edit1Exit();
        EXPECT_EQ(form.Edit1->text(), QString::fromUtf8(c.afterExit));
    }
    // Entering and leaving twice without typing ends with the placeholder.
    TChatGPT form;
    // The second round starts from the placeholder the first exit put back, so entering must
    // recognise the restored text as well as the initial one.
    for (int i = 0; i < 2; ++i) {
        form.Edit1Enter();
        form.Edit1Exit();
    }
    EXPECT_EQ(form.Edit1->text(), TChatGPT::Placeholder());
}

TEST(ReportWindow, LogReachesMemoStatusAndTheOpenReportFile)
{
    TChatGPT form;
    form.Log(QStringLiteral("EDINET HTTP=404"));
    EXPECT_EQ(form.memoLog->toPlainText(), QStringLiteral("EDINET HTTP=404"));
    EXPECT_EQ(form.sb->currentMessage(), QStringLiteral("EDINET HTTP=404"));

    QBuffer file;
    file.open(QIODevice::ReadWrite);
    file.write("earlier\r\n");
    file.seek(0); // the log appends whatever the position
    // The global points at a local buffer, so it has to be set back to null before the buffer goes
    // out of scope, or a later Log would write through a dangling pointer.
    g_ReportLogStream = &file;
    form.Log(QStringLiteral("一行目\r\n二行目"));
    g_ReportLogStream = nullptr;
    const QString written = QString::fromUtf8(file.data());
    // One time stamp, with milliseconds after a colon, precedes the whole message: its second line
    // gets none, and a closing CR LF is added.
    static const QRegularExpression kLine(
        QStringLiteral("^earlier\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} 一行目\r\n二行目\r\n$"));
    EXPECT_TRUE(kLine.match(written).hasMatch()) << written.toStdString();
    // Only the ending is compared, since toPlainText separates lines with "\n" and not the "\r\n"
    // that was logged.
    EXPECT_TRUE(form.memoLog->toPlainText().endsWith(QStringLiteral("二行目")));
}
