#pragma once

class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The main window's widgets that the risk check shows itself in; what the AI commands reach of the window
// besides is AiHostLinks (ai/ai_host.h), which holds no widget. The main window fills it when it is
// created and clears it before it dies; tests fill it with widgets of their own. A null pointer leaves
// that widget out. UI thread only.
struct AiWidgetLinks {
    QPlainTextEdit *Memo2 = nullptr;  // the answer
    QPlainTextEdit *Memo10 = nullptr; // the steps
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *BtnRecv1 = nullptr; // disabled while a check runs
};

// The record in use; lives for the process.
AiWidgetLinks &AiWidgets();
