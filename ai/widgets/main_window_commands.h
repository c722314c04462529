#pragma once

#include <QString>

// The risk check, started from the main window's hidden panel (the SQL-driven prompt is in
// ai/sql_prompt.h, the web-app generator's command in ai/widgets/webapp_command.h). UI thread.

// The risk-check command: checks output/text.txt (the last loaded page's text) after a Yes/No question,
// keeps a stamped copy and the answer in output/, deletes text.txt, clears StepBusy and posts
// WM_APP_ADVANCE. A check that failed is reported as such and leaves text.txt in place. Throws
// std::runtime_error when the copy or the delete fails (after clearing StepBusy, posting WM_APP_ADVANCE
// and restoring the controls).
void StartRiskCheck();
