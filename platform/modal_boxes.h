#pragma once

#include "platform/ui_thread.h"

#include <QMetaObject>
#include <QString>

#include <functional>

// Every modal box and dialog of the program opens through here, so that none waits for nobody. In a run
// nobody can see (an unattended run, [Browser] Quit=1, or one offscreen for want of a display) a box is
// not shown: it takes its default answer and its text goes to the log. Once a stop request has come no box
// opens any more, and those open are closed with their cancel answer, so that the close can begin. Widget
// code calls RunModalBox with its dialog; the rest is Qt-free. UI thread.

// Set once at the start, before any box can open: true when someone can see the run and answer its boxes.
void SetBoxesSeen(bool seen);
// A box opened now would be answered by nobody.
bool BoxesAnswerThemselves();
// Closes every box that is open (its cancel answer) and opens no more from now on. UI thread.
void CloseModalBoxes();

// Logs a box that was not shown: its text and the answer it took.
void LogBoxNotShown(const QString &text, const QString &answer);
// Logs a box about to wait for its answer.
void LogBoxShown(const QString &text);

// One open box's place in the list CloseModalBoxes closes, for the box's lifetime.
class OpenModalBox
{
public:
    explicit OpenModalBox(std::function<void()> close);
    ~OpenModalBox();
    OpenModalBox(const OpenModalBox &) = delete;
    OpenModalBox &operator=(const OpenModalBox &) = delete;
    void Close();

private:
    std::function<void()> close_;
};

// Shows `dialog` (a QDialog, a QMessageBox) modally and returns what its exec() returns; in a run nobody
// answers, logs `text` and returns `defaultAnswer` (named `answerText` in the log) without showing it. A
// stop request while it is open ends it with `cancelAnswer`.
template <typename Dialog>
int RunModalBox(Dialog &dialog, const QString &text, int defaultAnswer, const QString &answerText, int cancelAnswer)
{
    AssertUiThread("RunModalBox");
    if (BoxesAnswerThemselves()) {
        LogBoxNotShown(text, answerText);
        return defaultAnswer;
    }
    LogBoxShown(text);
    // done() is a slot of every dialog, though a subclass may hide it from callers.
    const OpenModalBox open([&dialog, cancelAnswer] {
        QMetaObject::invokeMethod(&dialog, "done", Qt::DirectConnection, Q_ARG(int, cancelAnswer));
    });
    return dialog.exec();
}
