#include "shell/bounded_memo.h"

#include "platform/ui_thread.h"

#include <QEvent>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>

namespace {

QString NewestOf(const QString &text, int maxChars) { return text.size() > maxChars ? text.right(maxChars) : text; }

// Drops whole lines from the top until the text fits, and a quarter of the bound more where whole lines
// allow. Taking lines off the front of the box's text costs nearly the same however many go (the text
// that stays is moved, its new first line laid out), so a box trimmed by a line or two at each addition,
// as a long run's box is once full, cost four times what an addition did while it filled, for the rest
// of the run; trimmed a quarter at a time, an addition costs what it did at the start.
void DropOldest(QPlainTextEdit &memo, int maxChars)
{
    QTextDocument &doc = *memo.document();
    const int excess = doc.characterCount() - 1 - maxChars;
    if (excess <= 0)
        return;
    QTextBlock last = doc.findBlock(excess + maxChars / 4 - 1);
    // The newest line is never dropped to make room: the bound alone decides then.
    if (!last.next().isValid())
        last = doc.findBlock(excess - 1);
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

BatchedMemoLines::BatchedMemoLines(QPlainTextEdit *memo, int maxChars) : memo_(memo), maxChars_(maxChars)
{
    hiddenFlush_.setSingleShot(true);
    hiddenFlush_.setInterval(kHiddenMemoFlushMs);
    connect(&hiddenFlush_, &QTimer::timeout, this, &BatchedMemoLines::Flush);
    if (memo)
        memo->installEventFilter(this);
}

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
    // Nobody reads a box that cannot be seen as its lines come: it is not laid out again at every turn.
    if (memo_ && !memo_->isVisible()) {
        hiddenFlush_.start();
        return;
    }
    // Behind the messages already queued, so that a burst of them ends in one edit.
    QMetaObject::invokeMethod(
        this, [this] { Flush(); }, Qt::QueuedConnection);
}

bool BatchedMemoLines::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == memo_ && event->type() == QEvent::Show && !pending_.isEmpty())
        Flush();
    return QObject::eventFilter(watched, event);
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
    hiddenFlush_.stop();
    flushPosted_ = false;
    if (pending_.isEmpty())
        return;
    const QString lines = pending_.size() == 1 ? pending_.front() : pending_.join(u'\n');
    pending_.clear();
    pendingChars_ = 0;
    if (memo_)
        AppendBoundedLine(*memo_, lines, maxChars_);
}

QString PageTextShownPart(const QString &text, int maxChars, int maxLineChars)
{
    const QStringView all(text);
    const QChar cutMark(0x2026);
    QString part;
    bool cut = false;
    for (qsizetype at = 0; at < all.size();) {
        if (part.size() >= maxChars) {
            part.append(cutMark);
            cut = true;
            break;
        }
        const qsizetype lf = all.indexOf(u'\n', at);
        QStringView line = all.mid(at, (lf < 0 ? all.size() : lf) - at);
        const bool cr = line.endsWith(u'\r');
        if (cr)
            line.chop(1);
        const qsizetype room = std::min<qsizetype>(maxLineChars, maxChars - part.size());
        if (line.size() > room) {
            // A character written as two units is not cut in half.
            const qsizetype keep = room > 0 && line.at(room - 1).isHighSurrogate() ? room - 1 : room;
            part.append(line.left(keep)).append(cutMark);
            cut = true;
        } else {
            part.append(line);
        }
        if (lf < 0)
            break;
        part.append(cr ? QStringView(u"\r\n") : QStringView(u"\n"));
        at = lf + 1;
    }
    return cut ? part : text;
}

PageTextMemo::PageTextMemo(QPlainTextEdit *memo) : memo_(memo)
{
    if (!memo)
        return;
    memo->installEventFilter(this);
    connect(memo->document(), &QTextDocument::contentsChanged, this, [this] { ++changes_; });
}

void PageTextMemo::SetText(const QString &text)
{
    AssertUiThread("PageTextMemo::SetText");
    waiting_ = text;
    hasWaiting_ = true;
    waitingOver_ = changes_;
    if (memo_ && memo_->isVisible())
        Show();
}

bool PageTextMemo::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == memo_ && event->type() == QEvent::Show && hasWaiting_) {
        // Something else put its text into the box after this one came (the risk check's answer): that
        // text stays.
        if (changes_ == waitingOver_)
            Show();
        else
            Forget();
    }
    return QObject::eventFilter(watched, event);
}

void PageTextMemo::Forget()
{
    waiting_.clear();
    hasWaiting_ = false;
}

void PageTextMemo::Show()
{
    const QString text = std::exchange(waiting_, QString());
    hasWaiting_ = false;
    if (memo_) {
        Prepare(*memo_);
        memo_->setPlainText(PageTextShownPart(text));
    }
}
