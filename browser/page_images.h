#pragma once

#include <QString>

#include <QtGlobal>

// Page images as data URLs: the lookup in an MHTML snapshot and the download. UI thread (the
// download blocks, bounded by its time-outs).

// The snapshot text with its folded header lines joined (CR LF + blank and CR LF + tab removed).
QString UnfoldMhtml(QString mhtml);

// "data:<type>;base64,<body>" of the part of `mhtml` whose "Content-Location: " is `url`, or empty
// when no base64 part with a body and a following boundary is found there.
QString FindImageInMhtml(const QString &mhtml, const QString &url);

// The largest image DownloadImageAsDataUrl takes. Its answer is one script run in the page, and the
// program runs no script in a page longer than 16 MiB (an include file's cap): an image of 12 MiB gives
// a data URL of 16 MiB.
inline constexpr qint64 kImageMaxBytes = qint64{12} << 20;

// The image at `url` (http or https only) as a data URL; empty unless the answer is 200 with a
// non-empty body of at most kImageMaxBytes and a type beginning with "image/". Connect and whole-transfer
// time-outs of 5 s; at most 10 redirects.
QString DownloadImageAsDataUrl(const QString &url);

// The answer script of an image request; key and data URL as script literals (JsStringLiteral).
QString ImageAnswerScript(const QString &key, const QString &dataUrl);

// The answer script of a clipboard request; the text as a script literal (JsStringLiteral).
QString ClipboardAnswerScript(const QString &text);
