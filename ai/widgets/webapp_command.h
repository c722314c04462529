#pragma once

#include "ai/edinet.h"

#include <QString>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;
class SqliteConnection;
class TChatGPT;

// The web-app generator's command on the main window's hidden panel: the main window hands in its
// controls, its settings and the ways it talks to the user. UI thread only.
struct WebAppControls {
    QWidget *owner = nullptr; // owns a worker created here
    QComboBox *ComboBox1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QRadioButton *RadioButton1 = nullptr;
    QRadioButton *RadioButton2 = nullptr;
    QPushButton *Button2 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPlainTextEdit *Memo10 = nullptr;
    QLabel *Label5 = nullptr;
    SqliteConnection *FDConnection1 = nullptr;
    QString ChatGPTApiKey;
    QString ChatGPTModel;
    AiServiceSettings Services; // where the worker reaches the service
    // A plain message box; a Yes/No question (true for Yes); the error report of a failed step.
    std::function<void(const QString &)> showMessage;
    std::function<bool(const QString &)> confirm;
    std::function<void(const QString &)> showError;
    // Runs the image picker; the chosen full path, or empty when cancelled.
    std::function<QString()> pickFile;
};

// The generator's state for the run of the program (UI thread): the picked image, the prompt template
// (a built-in text with the placeholders *****FileName*****, *****TableName***** and *****template*****),
// and the last run's template path and page name.
extern QString g_ImagePath;
extern QString g_PromptText;
extern QString g_TemplatePath;
extern QString g_PageName;

// "アプリ生成": checks the inputs, fills the card template, has the worker generate the page, creates the
// returned table, fills the list template and adds the menu entries.
void GenerateWebApp(const WebAppControls &controls);
// "選択": picks the image.
void PickWebAppImage(const WebAppControls &controls);
