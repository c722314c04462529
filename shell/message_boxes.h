#pragma once

#include <QString>

class QWidget;

// The program's message boxes, each through RunModalBox (platform/modal_boxes.h): in a run nobody can see
// they are logged and take their default answer (OK; Yes for a question), and a stop request closes them
// (No for a question). UI thread.
void ShowInformationBox(QWidget *parent, const QString &title, const QString &text);
void ShowWarningBox(QWidget *parent, const QString &title, const QString &text);
void ShowCriticalBox(QWidget *parent, const QString &title, const QString &text);
// True for Yes.
bool AskYesNoBox(QWidget *parent, const QString &title, const QString &text);
