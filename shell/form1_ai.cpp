// The risk-check button: the command is the AI module's, its failure a box of the window's.
#include "shell/form1.h"

#include "ai/widgets/main_window_commands.h"
#include "platform/ui_thread.h"
#include "shell/message_boxes.h"

void TForm1::BtnRecv1Click()
{
    AssertUiThread("TForm1::BtnRecv1Click");
    try {
        StartRiskCheck();
    } catch (const std::exception &e) {
        ShowWarningBox(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}
