#pragma once

#include <QString>

// A PDF or PNG capture asked of the browser whose reply has not come yet. Each request is kept until its
// own reply: a page may ask for several captures of one kind before the first is answered. The browser
// answers only the last of several prints under way at once, so the captures of one kind go out one at a
// time, each once the one before has been answered. UI thread.
struct PendingCapture {
    enum Kind { Pdf, Png };
    Kind kind = Pdf;
    int requestId = 0;
    QString path;
    QString command; // the command's whole text, with requestId
    bool sent = false;
};
