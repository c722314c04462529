#pragma once

#include "ai/disclosure_text.h"

#include <QString>

class TIniFile;

// Helpers of the report window's disclosure run: where its services and files are, the search dates,
// file-name and JSON quoting. UI thread, except the stateless helpers (any thread).

// Report-run settings and state, UI thread only, living for the process. g_OpenAIKey is copied from
// the generator's key; LoadReportSettings reads the EDINET prompt and subscription key.
extern QString g_OpenAIKey;
extern QString g_EdinetPrompt;
extern QString g_EdinetSubscriptionKey;
extern QString g_SearchDate; // yyyy-mm-dd, set by the summary run before each search

inline constexpr int kDefaultEdinetMaxDownloadMB = 256;
inline constexpr int kDefaultEdinetMaxUnpackMB = 1024;
inline constexpr int kDefaultEdinetMaxHtmlMB = 64;

QString DefaultEdinetBaseUrl();
QString DefaultOpenAIBaseUrl();

// Where the AI services are and how much of a disclosure download is taken: a value the configuration
// keeps and hands to whoever talks to the services. The defaults are the real services; tests point the
// addresses at loopback servers. Addresses carry no trailing "/". Any thread (a plain value).
struct AiServiceSettings {
    QString EdinetBaseUrl = DefaultEdinetBaseUrl();         // [EDINET] BaseUrl: the document list
    QString EdinetDownloadBaseUrl = DefaultEdinetBaseUrl(); // [EDINET] DownloadBaseUrl: the document archives
    QString OpenAIBaseUrl = DefaultOpenAIBaseUrl();         // [ChatGPT] BaseUrl: chat completions
    // [EDINET] MaxDownloadMB, the archive itself (default 256); MaxUnpackMB, all its entries unpacked
    // (default 1024); MaxHtmlMB, one HTML file, which is read whole into memory (default 64). A value
    // below 1 keeps the default. A download or an archive past a limit is refused with a log line naming
    // it.
    qint64 EdinetMaxDownloadBytes = qint64(kDefaultEdinetMaxDownloadMB) << 20;
    ZipTextLimits EdinetZipLimits = {qint64(kDefaultEdinetMaxUnpackMB) << 20, qint64(kDefaultEdinetMaxHtmlMB) << 20,
                                     ZipTextLimits().entries};
};

// The service settings of `ini`: an empty or missing BaseUrl is the real service, an empty or missing
// DownloadBaseUrl is BaseUrl. Logs nothing of the values.
AiServiceSettings ReadAiServiceSettings(const TIniFile &ini);

// Reads the report window's own settings from `ini`: the protected subscription key ([EDINET]
// SubscriptionKey, empty when it does not decrypt) and the summary prompt from the UTF-8 file named by
// [EDINET] PromptFile (relative names under `exeDir`; empty when unset or unreadable). Logs nothing of the
// values.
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
