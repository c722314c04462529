// What the AI commands reach of the main window: its OpenAI settings, the widgets they report in, the
// token store and the message boxes.
#include "shell/form1.h"

#include "ai/ai_host.h"
#include "ai/main_window_commands.h"
#include "scripting/token_store.h"

#include <QMessageBox>

void TForm1::WireAiHost()
{
    TAiHost &host = AiHost();
    host.ChatGPTApiKey = &ChatGPTApiKey;
    host.ChatGPTModel = &ChatGPTModel;
    host.OpenAIHeadersSet = &OpenAIHeadersSet;
    host.StepBusy = &StepBusy;
    host.Memo2 = Memo2;
    host.Memo10 = Memo10;
    host.ProgressBar1 = ProgressBar1;
    host.BtnRecv1 = BtnRecv1;
    host.SetToken = [this](const QString &name, const QString &value) {
        if (TokenList)
            ::SetToken(*TokenList, name, value);
    };
    host.GetToken = [this](const QString &name) { return TokenList ? ::GetToken(*TokenList, name) : QString(); };
    host.ShowMessage = [this](const QString &text) { QMessageBox::information(this, windowTitle(), text); };
    host.ConfirmYesNo = [this](const QString &text) {
        return QMessageBox::question(this, windowTitle(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
}

void TForm1::UnwireAiHost()
{
    AiHost() = TAiHost();
}

void TForm1::BtnRecv1Click()
{
    try {
        ::BtnRecv1Click();
    } catch (const std::exception &e) {
        QMessageBox::warning(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}
