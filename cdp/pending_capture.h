#pragma once

#include <QString>

#include <chrono>

// A PDF or PNG capture asked of the browser whose reply has not come yet. Each request is kept until its
// own reply: a page may ask for several captures of one kind before the first is answered. The browser
// answers only the last of several prints under way at once, so the captures of one kind go out one at a
// time, each once the one before has been answered (or has failed). A capture belongs to the document that
// asked for it: it is made of that page or not at all. UI thread.
struct PendingCapture {
    enum Kind { Pdf, Png };
    Kind kind = Pdf;
    int requestId = 0;
    QString path;
    QString command; // the command's whole text, with requestId
    bool sent = false;
    // The main frame's document that asked for it (PageTarget::Documents when it was asked).
    int document = 0;
    // When it went out; it is answered within ReplyTimeout from then, or fails.
    std::chrono::steady_clock::time_point sentAt;
};
