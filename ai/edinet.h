#pragma once

#include "ai/disclosure_text.h"

#include <QString>

class TIniFile;

// Helpers of the report window's disclosure run: where its services and files are, the search dates,
// file-name and JSON quoting. UI thread, except the stateless helpers (any thread).

// Service addresses and the summary prompt, read by LoadReportSettings (UI thread, at start) and live
// for the process; the defaults are the real services. Tests point them at loopback servers.
extern QString g_EdinetBaseUrl;         // [EDINET] BaseUrl: the document list
extern QString g_EdinetDownloadBaseUrl; // [EDINET] DownloadBaseUrl: the document archives
extern QString g_OpenAIBaseUrl;         // [ChatGPT] BaseUrl: chat completions

// Report-run settings and state, UI thread only, living for the process. g_OpenAIKey is copied from
// the generator's key; LoadReportSettings reads the EDINET prompt and subscription key.
extern QString g_OpenAIKey;
extern QString g_EdinetPrompt;
extern QString g_EdinetSubscriptionKey;
extern QString g_SearchDate; // yyyy-mm-dd, set by the summary run before each search

// Size limits of a disclosure download, read by LoadReportSettings (UI thread, live for the process):
// [EDINET] MaxDownloadMB, the archive itself (default 256); MaxUnpackMB, all its entries unpacked
// (default 1024); MaxHtmlMB, one HTML file, which is read whole into memory (default 64). A value below 1
// keeps the default. A download or an archive past a limit is refused with a log line naming it.
extern qint64 g_EdinetMaxDownloadBytes;
extern ZipTextLimits g_EdinetZipLimits;
inline constexpr int kDefaultEdinetMaxDownloadMB = 256;
inline constexpr int kDefaultEdinetMaxUnpackMB = 1024;
inline constexpr int kDefaultEdinetMaxHtmlMB = 64;

QString DefaultEdinetBaseUrl();
QString DefaultOpenAIBaseUrl();

// Reads the report window's settings from `ini`: the two EDINET addresses, the protected subscription
// key ([EDINET] SubscriptionKey, empty when it does not decrypt), the summary prompt from the UTF-8 file
// named by [EDINET] PromptFile (relative names under `exeDir`; empty when unset or unreadable) and the
// OpenAI address. Logs nothing of the values.
void LoadReportSettings(const TIniFile &ini, const QString &exeDir);

// <executable's folder>/output/ (the folder set by the main window's construction, else the running
// executable's).
QString ReportOutputDir();

// The text with \ / : * ? " < > | and the space each replaced by "_".
QString SanitizeFileName(const QString &text);

// The text as a JSON string literal (JsonStringLiteral): a control character in a document or a prompt
// must not make the whole request invalid.
QString JsonQuote(const QString &text);

// The local date now, minus 0 to 3 days, as "yyyy-MM-dd".
QString TodayYmd();
QString YesterdayYmd();
QString TwoDaysAgoYmd();
QString ThreeDaysAgoYmd();

// The local time as "hhmmss_zzz", for the report window's file names.
QString ReportTimeStamp();

// Saves a document-list answer as output/edinet_<date>_<hhmmss_zzz>[_<query>].json (UTF-8 with BOM).
// Returns the path, or empty with `error` set.
QString SaveEdinetListJson(const QString &text, const QString &date, const QString &query, QString *error);

// True when a document id from the service can name files under the output folder and a path of the
// download address: 1 to 64 ASCII letters, digits, "-" or "_".
bool IsPlainDocId(const QString &docId);

// The address with the value of every "Subscription-Key" query parameter replaced by "***", for logs.
QString MaskSubscriptionKey(const QString &url);

// Writes bytes to `path` (created anew). False with `error` set.
bool WriteWholeFile(const QString &path, const QByteArray &bytes, QString *error);
