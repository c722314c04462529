#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QPlainTextEdit;

// A text box that collects lines for the whole run (the hidden console box, Memo1) keeps only the newest
// text: past its bound the oldest lines go, whole (down to three quarters of the bound where whole lines
// allow, so that a full box is not trimmed at every line), and a line longer than the bound keeps its end. The
// box's undo history is off, so that nothing else keeps what was dropped. UI thread.
inline constexpr int kMemoMaxChars = 1 << 20;

void AppendBoundedLine(QPlainTextEdit &memo, const QString &line, int maxChars = kMemoMaxChars);
void SetBoundedText(QPlainTextEdit &memo, const QString &text, int maxChars = kMemoMaxChars);

// Lines for such a box, added in one edit per turn of the event loop. A box lays out every line it takes
// as it takes it, which costs far more than the line itself, and a chatty page sends its console lines in
// bursts of thousands; taken together, a burst is laid out about once. A box that can be seen holds the
// lines once the messages queued before them are handled; one that cannot (Memo1 is never shown) takes
// them at most every kHiddenMemoFlushMs, and those waiting at once when it is shown. A text set replaces
// the lines not yet shown with it. UI thread.
inline constexpr int kHiddenMemoFlushMs = 250;

class BatchedMemoLines : public QObject
{
public:
    explicit BatchedMemoLines(QPlainTextEdit *memo, int maxChars = kMemoMaxChars);

    void AppendLine(const QString &line);
    void SetText(const QString &text);
    // Puts the lines waiting into the box now.
    void Flush();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QPlainTextEdit> memo_;
    int maxChars_;
    QStringList pending_;
    qsizetype pendingChars_ = 0; // the lines waiting, with a line break after each but the last
    bool flushPosted_ = false;   // a flush is queued or timed (a flush of a writer that is gone is dropped with it)
    QTimer hiddenFlush_;
};

// What the page-text box (Memo2) shows of a page's text: its beginning, at most kPageTextShownChars
// characters, each line cut after kPageTextLineChars ("…" marks a cut). A box lays out what it holds at
// once, a long line at a cost that grows faster than the line (a single line of a million characters took
// a minute), and a page's text is as large as the page makes it; the whole text is in output/text.txt.
inline constexpr int kPageTextShownChars = 64 * 1024;
inline constexpr int kPageTextLineChars = 1024;
QString PageTextShownPart(const QString &text, int maxChars = kPageTextShownChars,
                          int maxLineChars = kPageTextLineChars);

// The page-text box: a text set while the box cannot be seen is only kept (shared with its owner, not
// copied), and shown, as its bounded part, when the box is, unless the box was given another text
// meanwhile. UI thread.
class PageTextMemo : public QObject
{
public:
    explicit PageTextMemo(QPlainTextEdit *memo);

    void SetText(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Show();
    void Forget();

    QPointer<QPlainTextEdit> memo_;
    QString waiting_;
    bool hasWaiting_ = false;
    quint64 changes_ = 0;     // of the box's text, by anyone
    quint64 waitingOver_ = 0; // changes_ when the waiting text came
};
