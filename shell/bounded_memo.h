#pragma once

#include <QString>

class QPlainTextEdit;

// A text box that collects lines for the whole run (the hidden console box, Memo1) keeps only the newest
// text: past its bound the oldest lines go, whole, and a line longer than the bound keeps its end. The
// box's undo history is off, so that nothing else keeps what was dropped. UI thread.
inline constexpr int kMemoMaxChars = 1 << 20;

void AppendBoundedLine(QPlainTextEdit &memo, const QString &line, int maxChars = kMemoMaxChars);
void SetBoundedText(QPlainTextEdit &memo, const QString &text, int maxChars = kMemoMaxChars);
