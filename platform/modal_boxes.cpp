#include "platform/modal_boxes.h"

#include "platform/program_log.h"

#include <algorithm>
#include <vector>

namespace {

// Written at the start and by a stop request, read whenever a box would open. UI thread.
bool g_seen = true;
bool g_stopping = false;
// The boxes open now, innermost last. UI thread.
std::vector<OpenModalBox *> g_open;

} // namespace

void SetBoxesSeen(bool seen)
{
    AssertUiThread("SetBoxesSeen");
    g_seen = seen;
    g_stopping = false;
}

bool BoxesAnswerThemselves()
{
    AssertUiThread("BoxesAnswerThemselves");
    return !g_seen || g_stopping;
}

void CloseModalBoxes()
{
    AssertUiThread("CloseModalBoxes");
    g_stopping = true;
    // Innermost first: each close only ends its own box's loop, which returns once the ones inside it have.
    const std::vector<OpenModalBox *> open(g_open.rbegin(), g_open.rend());
    for (OpenModalBox *box : open)
        if (std::find(g_open.begin(), g_open.end(), box) != g_open.end())
            box->Close();
}

namespace {

QString OneLine(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String(" / ")).replace(u'\n', QLatin1String(" / "));
}

} // namespace

void LogBoxNotShown(const QString &text, const QString &answer)
{
    AppendLog(QStringLiteral("Box not shown (nobody to answer it), answered ") + answer + QStringLiteral(": ") +
              OneLine(text));
}

void LogBoxShown(const QString &text) { AppendLog(QStringLiteral("Box shown: ") + OneLine(text)); }

OpenModalBox::OpenModalBox(std::function<void()> close) : close_(std::move(close)) { g_open.push_back(this); }

OpenModalBox::~OpenModalBox() { g_open.erase(std::remove(g_open.begin(), g_open.end(), this), g_open.end()); }

void OpenModalBox::Close()
{
    if (close_)
        close_();
}
