#pragma once

#include <QString>
#include <QtGlobal>

#include <map>
#include <set>

// How many downloads the pages of one session may start by themselves (cdp/browser_downloads.h).
inline constexpr int kPageDownloadsPerRun = 100;

// What the session's pages downloaded so far (a part of DevTools()).
struct PageDownloadTally {
    int Begun = 0;                   // downloads begun
    qint64 Saved = 0;                // bytes of the downloads saved
    std::map<QString, qint64> Under; // the downloads under way: bytes received so far, by id
    std::set<QString> Canceled;      // ids this program canceled, until the browser says they ended
};
