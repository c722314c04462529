/*
 * Builds the program's message boxes and runs them through RunModalBox. The three notices share
 * ShowBox and differ only in their icon; the question builds its own box because it needs two
 * buttons and its answer.
 */
#include "shell/message_boxes.h"

#include "platform/modal_boxes.h"

#include <QMessageBox>

namespace {

void ShowBox(QMessageBox::Icon icon, QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // OK is the only possible answer, so the result is dropped.
    RunModalBox(box, text, QMessageBox::Ok, QStringLiteral("OK"), QMessageBox::Ok);
}

} // namespace

void ShowInformationBox(QWidget *parent, const QString &title, const QString &text)
{
    ShowBox(QMessageBox::Information, parent, title, text);
}

void ShowWarningBox(QWidget *parent, const QString &title, const QString &text)
{
    ShowBox(QMessageBox::Warning, parent, title, text);
}

void ShowCriticalBox(QWidget *parent, const QString &title, const QString &text)
{
    ShowBox(QMessageBox::Critical, parent, title, text);
}

bool AskYesNoBox(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    // The last argument answers for a box closed by a stop request, so it must not be Yes.
    return RunModalBox(box, text, QMessageBox::Yes, QStringLiteral("Yes"), QMessageBox::No) == QMessageBox::Yes;
}
