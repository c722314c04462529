#include "shell/bounded_memo.h"

#include "platform/ui_thread.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

QString NewestOf(const QString &text, int maxChars) { return text.size() > maxChars ? text.right(maxChars) : text; }

// Drops whole lines from the top until the text fits.
void DropOldest(QPlainTextEdit &memo, int maxChars)
{
    QTextDocument &doc = *memo.document();
    const int excess = doc.characterCount() - 1 - maxChars;
    if (excess <= 0)
        return;
    QTextBlock last = doc.findBlock(excess - 1);
    const QTextBlock next = last.next();
    QTextCursor cursor(&doc);
    cursor.movePosition(QTextCursor::Start);
    if (next.isValid())
        cursor.setPosition(next.position(), QTextCursor::KeepAnchor);
    else
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void Prepare(QPlainTextEdit &memo) { memo.setUndoRedoEnabled(false); }

} // namespace

void AppendBoundedLine(QPlainTextEdit &memo, const QString &line, int maxChars)
{
    AssertUiThread("AppendBoundedLine");
    Prepare(memo);
    memo.appendPlainText(NewestOf(line, maxChars));
    DropOldest(memo, maxChars);
}

void SetBoundedText(QPlainTextEdit &memo, const QString &text, int maxChars)
{
    AssertUiThread("SetBoundedText");
    Prepare(memo);
    memo.setPlainText(NewestOf(text, maxChars));
}

BatchedMemoLines::BatchedMemoLines(QPlainTextEdit *memo, int maxChars) : memo_(memo), maxChars_(maxChars) {}

void BatchedMemoLines::AppendLine(const QString &line)
{
    AssertUiThread("BatchedMemoLines::AppendLine");
    pendingChars_ += (pending_.isEmpty() ? 0 : 1) + line.size();
    pending_.append(line);
    // Lines that would push out every other line waiting go now: the box would drop them anyway.
    while (pending_.size() > 1 && pendingChars_ > maxChars_) {
        pendingChars_ -= pending_.front().size() + 1;
        pending_.removeFirst();
    }
    if (flushPosted_)
        return;
    flushPosted_ = true;
    // Behind the messages already queued, so that a burst of them ends in one edit.
    QMetaObject::invokeMethod(
        &flushContext_, [this] { Flush(); }, Qt::QueuedConnection);
}

void BatchedMemoLines::SetText(const QString &text)
{
    AssertUiThread("BatchedMemoLines::SetText");
    pending_.clear();
    pendingChars_ = 0;
    if (memo_)
        SetBoundedText(*memo_, text, maxChars_);
}

void BatchedMemoLines::Flush()
{
    AssertUiThread("BatchedMemoLines::Flush");
    flushPosted_ = false;
    if (pending_.isEmpty())
        return;
    const QString lines = pending_.size() == 1 ? pending_.front() : pending_.join(u'\n');
    pending_.clear();
    pendingChars_ = 0;
    if (memo_)
        AppendBoundedLine(*memo_, lines, maxChars_);
}
