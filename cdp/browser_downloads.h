#pragma once

#include "cdp/page_download_tally.h"
#include "platform/json_reader.h"

#include <QString>

// Downloads that a page starts in the external browser by itself (a link with `download`, an answer sent
// as an attachment): no step asked for them, so they land in the program folder's "downloads" folder,
// named by the browser's id for them, and each is logged; never in the user's home folders. A step's
// DownloadFile fetches on its own and is not one of them. Together they are bounded per session (a run):
// at most kPageDownloadsPerRun of them, and at most [Browser] MaxDownloadMB of bytes; one past either is
// canceled and leaves no file. Their log lines are counted in a flood. UI thread.

// The folder those downloads go to, with a trailing "/"; made (0700) when missing. Empty with the
// reason logged when it cannot be made.
QString PreparePageDownloadFolder();

// The browser-wide Browser.setDownloadBehavior command with id `id` that sends them to `folder`, with
// events on; without a folder (empty) every such download is refused.
QString PageDownloadBehaviorCommand(int id, const QString &folder);

// Browser.downloadWillBegin and Browser.downloadProgress: logs the download's address and where it
// lands, and how it ended.
void PageDownloadWillBegin(const JsonValue *root);
void PageDownloadProgress(const JsonValue *root);
