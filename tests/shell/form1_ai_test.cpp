// The main window's risk-check button end to end: its question and report boxes, its OpenAI settings, its
// token list and Memo2, against a stand-in chat-completions service on loopback.
#include "shell/form1.h"

#include "scripting/token_store.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>

using namespace shelltest;
using testsupport::TempDir;

TEST(MainWindowAi, RiskCheckButtonAsksChecksAndReports)
{
    TempDir dir;
    testsupport::LoopbackHttpServer openai;
    std::mutex mutex;
    std::string authorization;
    std::string body;
    openai.server().Post("/v1/chat/completions", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mutex);
        authorization = req.get_header_value("Authorization");
        body = req.body;
        res.set_content(R"({"id":"c1","choices":[{"message":{"content":"表現の確認候補"}}]})", "application/json");
    });
    ASSERT_TRUE(openai.Start());
    // The service's address comes from config.ini, as the program reads it (a trailing "/" is dropped).
    WriteFile(dir / "config.ini", QByteArray::fromStdString("[ChatGPT]\r\nBaseUrl=" + openai.url("") + "/\r\n"));
    const QString previousDir = QDir::currentPath();
    QDir::setCurrent(Q(dir.path()));

    auto form = std::make_unique<TForm1>(Q(dir.path()) + u'/');
    form->Config().ChatGPTApiKey = QStringLiteral("sk-form");
    form->Script().StepBusy.Set();
    ASSERT_TRUE(QDir().mkpath(Q(dir / "output")));
    WriteFile(dir / "output/text.txt", QStringLiteral("お得な最安値").toUtf8());
    WriteFile(dir / "prompt1.txt", "check");

    // Answers every box the command shows with its first button (Yes, then OK) and notes its text.
    QStringList boxes;
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        boxes << box->text();
        QAbstractButton *button = box->button(QMessageBox::Yes);
        if (!button)
            button = box->button(QMessageBox::Ok);
        ASSERT_NE(button, nullptr);
        button->click();
    });
    answerer.start(20);

    form->BtnRecv1Click();
    answerer.stop();

    EXPECT_EQ(boxes,
              (QStringList{QStringLiteral("リスクチェックを実行します。\nよろしいですか？"),
                           QStringLiteral("リスクチェック完了")}));
    EXPECT_EQ(form->Memo2->toPlainText(), QStringLiteral("表現の確認候補"));
    EXPECT_EQ(GetToken(*form->Script().TokenList, QStringLiteral("tok_ChatGPT_Response_content")),
              QStringLiteral("表現の確認候補"));
    EXPECT_FALSE(form->Script().StepBusy.IsSet());
    EXPECT_TRUE(form->BtnRecv1->isEnabled());
    EXPECT_FALSE(QFile::exists(Q(dir / "output/text.txt")));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(authorization, "Bearer sk-form");
        EXPECT_NE(body.find("お得な最安値"), std::string::npos);
    }
    EXPECT_FALSE(DayLog(dir).contains(QStringLiteral("sk-form")));

    form.reset();
    QDir::setCurrent(previousDir);
}
