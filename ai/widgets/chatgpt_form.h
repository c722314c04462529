#pragma once

#include "ai/edinet.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class QFileDialog;
class QIODevice;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

// The report window: the user names a filer and runs the disclosure summary; the same object is the
// worker of the web-app generator, which hands it its inputs through the fields below and reads the
// results back. Created hidden at start; nothing shows it. UI thread only.
class TChatGPT : public QWidget
{
    Q_OBJECT
public:
    explicit TChatGPT(QWidget *owner = nullptr);
    ~TChatGPT() override;

    // The placeholder text of Edit1.
    static QString Placeholder();

    // --- components, named as in the form ---
    QPushButton *btnRun = nullptr;
    QPushButton *Button2 = nullptr;
    QPlainTextEdit *memoLog = nullptr;
    QStatusBar *sb = nullptr;
    QLabel *Image1 = nullptr;
    QFileDialog *dlgPdf = nullptr;
    QLineEdit *Edit1 = nullptr;

    // Where the services are and the download limits: the configuration's, handed in by whoever makes
    // the window (the real services until then).
    AiServiceSettings Services;

    // --- fields shared with the web-app generator ---
    std::unique_ptr<QStringList> SpareList;
    QPlainTextEdit *LogMemo = nullptr; // not owned: the main window's memo, set by the generator
    QString ApiKey;
    QString BaseDir;
    QString Model;
    QString Sql;
    QString Mode;
    QString Field1Caption;
    QString Field1Name;
    QString Field2Caption;
    QString Field2Name;

    // The report log: processes pending events, then adds the line to memoLog, shows it in the status
    // bar and appends it, time-stamped, to the report log file when one is open. Never raises.
    void Log(const QString &text);

    // The latest document of a filer in the EDINET list of `date`: docID + "|" + the matched item as
    // compact JSON, or empty (not found, or failed with a log line). Saves the list answer under output/.
    QString SearchEdinetDocument(const QString &query, const QString &date);
    // Downloads the document archive to output/<docID>.zip, converts its HTML files and merges all texts
    // of output/text/ into output/<docID>.txt. Its full path, or empty after a log line.
    QString DownloadEdinetDocument(const QString &docId);

    // --- the web-app generator's worker (set ApiKey, Model, BaseDir, Mode and the log memo first) ---
    // One run: the request, the page file under BaseDir and the record files under output/; the result
    // fields are set. False after a log line naming the reason.
    bool GenerateWebAppFromImage(const QString &imagePath, const QString &promptTemplate, const QString &templatePath,
                                 const QString &pageName);
    // The reply body, or a text beginning "[ERROR]" or "[Chat Error]". Throws std::runtime_error on
    // transport and file errors.
    QString RequestWebAppFromImage(const QString &imagePath, const QString &promptTemplate, const QString &templatePath,
                                   const QString &pageName);
    // "data:<mime>;base64,<data>", empty for an empty file; throws std::runtime_error when unreadable.
    QString MakeImageDataUrl(const QString &imagePath);
    // choices[0].message.content of a reply; empty when anything on the way is missing. Never raises.
    QString ExtractChatContent(const QString &reply);
    // "hh:mm:ss  " + text into LogMemo, the text alone into the status bar. Never raises.
    void LogStep(const QString &text);
    void SetLogMemo(QPlainTextEdit *memo) { LogMemo = memo; }

    void btnRunClick();
    void Button2Click();
    void FormClose() {}
    void Edit1Enter();
    void Edit1Exit();
    void FormCreate();
    void FormDestroy();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void RunDisclosureSummary();
};

// The report window, created by the program entry after the main window (UI thread); null before.
extern TChatGPT *ChatGPT;

// The report log file, when one is open (not owned; nothing opens it yet).
extern QIODevice *g_ReportLogStream;
