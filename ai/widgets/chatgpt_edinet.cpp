// The report window's EDINET requests: the document list of one day and one document's archive.
#include "ai/disclosure_text.h"
#include "ai/edinet.h"
#include "ai/http_client.h"
#include "ai/widgets/chatgpt_form.h"
#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/ui_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

// Milliseconds: 30 seconds to connect in both requests, then 2 minutes in total for a day's list
// and 10 minutes for an archive.
constexpr long kEdinetConnectTimeoutMs = 30000;
constexpr long kListTimeoutMs = 120000;
constexpr long kDocumentTimeoutMs = 600000;

// Item `index` of the first "results" array of the list answer as compact JSON, member order as
// received. Numbers read as values: kept as texts (JsonDocument), they would be written quoted.
QString CompactResultItem(const QByteArray &body, rapidjson::SizeType index)
{
    rapidjson::Document doc;
    if (!ParseJsonBounded(doc, std::string_view(body.constData(), static_cast<size_t>(body.size())),
                          JsonNumbers::AsValues) ||
        !doc.IsObject())
        return {};
    // The members are walked by hand so that the first "results" decides: when it is not an array,
    // or is too short for the index, the answer is empty and a later member of the same name is
    // not tried.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (std::string_view(it->name.GetString(), it->name.GetStringLength()) != "results")
            continue;
        if (!it->value.IsArray() || index >= it->value.Size())
            return {};
        JsonStringBuffer out;
        JsonWriter writer(out);
        it->value[index].Accept(writer);
        return QString::fromUtf8(out.GetString(), static_cast<qsizetype>(out.GetSize()));
    }
    return {};
}

} // namespace

// Fetches the day's list, saves it under output/, then scans the items in the order received and
// returns the first one whose filerName contains the query. The match is a case-sensitive
// substring, so part of a filer's name is enough. Failures and "no match" both come back empty;
// only the failures leave a log line.
QString TChatGPT::SearchEdinetDocument(const QString &query, const QString &date)
{
    AssertUiThread("TChatGPT::SearchEdinetDocument");
    // The values go into the address as they are, as the service expects them.
    const QString url = Services.EdinetBaseUrl + QStringLiteral("/api/v2/documents.json?date=") + date +
        QStringLiteral("&type=2&Subscription-Key=") + g_EdinetSubscriptionKey;
    HttpRequest request;
    request.url = url;
    request.userAgent = "EDINET-DEMO/1.0";
    request.connectTimeoutMs = kEdinetConnectTimeoutMs;
    request.totalTimeoutMs = kListTimeoutMs;
    HttpResponse response;
    QString error;
    if (!HttpPerform(request, response, &error)) {
        // The address carries the subscription key, so it is masked before it reaches the memo and
        // the report log.
        Log(QStringLiteral("EDINET err: ") + error + QStringLiteral(" (") + MaskSubscriptionKey(url) + u')');
        return {};
    }
    if (response.status != 200) {
        Log(QStringLiteral("EDINET HTTP=") + QString::number(response.status));
        return {};
    }
    const QString body = QString::fromUtf8(response.body);
    // The list is saved before it is searched, and a failed save ends the search even if the
    // answer holds a match.
    if (SaveEdinetListJson(body, date, query, &error).isEmpty()) {
        Log(QStringLiteral("EDINET err: ") + error);
        return {};
    }

    JsonDocument doc;
    doc.Parse(body);
    const JsonValue *results = JsonFindMember(doc.RootObject(), "results");
    // An empty query has to stop here: every string contains the empty one, so the first item with
    // a filer name and an id would be returned as a hit.
    if (!results || !results->IsArray() || query.isEmpty())
        return {};
    for (rapidjson::SizeType i = 0; i < results->Size(); ++i) {
        const JsonValue &item = (*results)[i];
        if (!item.IsObject())
            continue;
        const QString filerName = JsonGetString(&item, "filerName");
        if (filerName.isEmpty() || !filerName.contains(query))
            continue;
        const QString docId = JsonGetString(&item, "docID");
        if (docId.isEmpty())
            continue;
        // The index counts skipped items too, so it points at the same element when
        // CompactResultItem parses the text again, provided both parses take the same "results"
        // array. The result looks like S1|{"docID":"S1",...}, and RunDisclosureSummary cuts it at
        // the first bar.
        return docId + u'|' + CompactResultItem(QByteArray(body.toUtf8()), i);
    }
    return {};
}

// Works in three stages: the archive goes to a file, its contents become text files, and those are
// joined into one UTF-8 file whose absolute path is returned. A failure at any stage logs a line
// and returns an empty path.
QString TChatGPT::DownloadEdinetDocument(const QString &docId)
{
    AssertUiThread("TChatGPT::DownloadEdinetDocument");
    // The id names files under output/ and a path of the address: only plain names pass.
    if (!IsPlainDocId(docId)) {
        Log(QStringLiteral("ZIP err: document id refused: ") + docId);
        return {};
    }
    const QString folder = ReportOutputDir();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        Log(QStringLiteral("ZIP err: cannot create folder ") + folder);
        return {};
    }
    const QString url = Services.EdinetDownloadBaseUrl + QStringLiteral("/api/v2/documents/") + docId +
        QStringLiteral("?type=1&Subscription-Key=") + g_EdinetSubscriptionKey;
    HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = kEdinetConnectTimeoutMs;
    request.totalTimeoutMs = kDocumentTimeoutMs;
    // The name is appended straight to the folder, so ReportOutputDir has to end with a separator.
    request.bodyFile = folder + docId + QStringLiteral(".zip");
    request.maxBodyBytes = Services.EdinetMaxDownloadBytes;
    HttpResponse response;
    QString error;
    if (!HttpPerform(request, response, &error)) {
        Log(QStringLiteral("ZIP err: ") + error + QStringLiteral(" (") + MaskSubscriptionKey(url) + u')');
        return {};
    }
    // Checked before extraction, because with another status the body need not be an archive.
    if (response.status != 200) {
        Log(QStringLiteral("ZIP HTTP=") + QString::number(response.status));
        return {};
    }

    QStringList documentTexts;
    const QString textFolder = ExtractZipToText(request.bodyFile, &error, Services.EdinetZipLimits, &documentTexts);
    if (textFolder.isEmpty()) {
        Log(QStringLiteral("ZIP err: ") + error);
        return {};
    }
    Log(QStringLiteral("Extracted text to: ") + textFolder);

    // The trailing slash makes the prefix cut below remove the separator as well: with the root
    // C:/out/text/, the file C:/out/text/a/b.txt is headed a/b.txt.
    const QString textRoot = QFileInfo(textFolder).absoluteFilePath() + u'/';
    const QString merged = QFileInfo(folder + docId + QStringLiteral(".txt")).absoluteFilePath();
    // Written beside and put in place whole: a full disk leaves the text of an earlier run as it was.
    AtomicFileWriter out;
    QString why;
    if (!out.Open(merged, &why)) {
        Log(QStringLiteral("ZIP err: ") + merged + QStringLiteral(": ") + why);
        return {};
    }
    // The text folder also keeps the texts of earlier documents: the merge, and the summary made of it, take
    // this document's alone.
    const QSet<QString> ofThisDocument(documentTexts.cbegin(), documentTexts.cend());
    // The walk gives the order of the merge and the set only filters it, since a QSet has no order
    // of its own. If nothing passes the filter the merged file is empty, and RunDisclosureSummary
    // stops at its empty-text check.
    for (const QString &file : ListFilesDepthFirst(textRoot, QStringLiteral(".txt"))) {
        // The set is matched by exact spelling, so the path is cleaned first and the entries from
        // ExtractZipToText must have the same form.
        if (!ofThisDocument.contains(QDir::cleanPath(file)))
            continue;
        const QString relative =
            file.startsWith(textRoot, Qt::CaseInsensitive) ? file.mid(textRoot.size()) : QFileInfo(file).fileName();
        QFile in(file);
        // One unreadable text gives up the whole merge; returning before Commit means no merged
        // file with a gap is put in place.
        if (!in.open(QIODevice::ReadOnly)) {
            Log(QStringLiteral("ZIP err: ") + file + QStringLiteral(": ") + in.errorString());
            return {};
        }
        // Each source is decoded to a QString first and written as UTF-8, so the merged file has a
        // single encoding whatever the parts used. No byte-order mark is written.
        const QByteArray part = (QStringLiteral("\r\n===== ") + relative + QStringLiteral(" =====\r\n") +
                                 DecodeTextBytes(in.readAll()) + QStringLiteral("\r\n"))
                                    .toUtf8();
        if (!out.Write(part, &why)) {
            Log(QStringLiteral("ZIP err: ") + merged + QStringLiteral(": ") + why);
            return {};
        }
    }
    if (!out.Commit(&why)) {
        Log(QStringLiteral("ZIP err: ") + merged + QStringLiteral(": ") + why);
        return {};
    }
    Log(QStringLiteral("Merged to: ") + merged);
    return merged;
}
