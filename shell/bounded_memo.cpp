#include "shell/bounded_memo.h"

#include "platform/ui_thread.h"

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
