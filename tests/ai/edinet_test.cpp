// The report window against stand-in EDINET and OpenAI services on loopback: the document list and its
// matching, the document download and merge, and the whole summary run with its log lines and files.
#include "ai/edinet.h"
#include "ai/widgets/chatgpt_form.h"
#include "beside/beside_file.h"
#include "platform/app_folders.h"
#include "tests/ai/ai_test_util.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using aitest::ReadAll;
using aitest::RecordingService;

namespace {

QString Q(const std::string &s) { return QString::fromStdString(s); }

// The search and download tests expect these exact characters at the end of the request address,
// and the unreachable-service case checks that they do not reach the log.
const char kKey[] = "sub-key-123";

// One list of the service: the first トヨタ item has no docID, so the second one is the match.
const char kList[] = R"({"metadata":{"status":"200"},"results":[
  "not an object",
  {"seqNumber":1,"docID":"","filerName":"トヨタ自動車株式会社"},
  {"seqNumber":2,"docID":"S100TOYO","filerName":"トヨタ自動車株式会社","docDescription":"有価証券報告書","amount":1.50},
  {"seqNumber":3,"docID":"S100OTHR","filerName":"Toyota Motor Sales","secCode":null}]})";

// Members are destroyed in reverse order of declaration, so the form goes first, then the two
// services it talks to, then the temporary folder its files are in. A new member that the form
// uses has to be declared above it.
class ReportFixture : public testing::Test
{
protected:
    // A failed ASSERT here makes googletest skip the test body, so no test runs against a service
    // that did not start. The keys, prompt and date are globals rather than members of the form,
    // which is why they are set again before each test.
    void SetUp() override
    {
        ASSERT_TRUE(edinet.Start());
        ASSERT_TRUE(openai.Start());
        SetAppFolders(Q(dir.path()));
        // Lists and archives have separate base addresses, but both lead to the same service here.
        // Its request log therefore holds searches and downloads together in the order they were
        // made, and counts have to include both.
        form.Services.EdinetBaseUrl = Q(edinet.url());
        form.Services.EdinetDownloadBaseUrl = Q(edinet.url());
        form.Services.OpenAIBaseUrl = Q(openai.url());
        g_EdinetSubscriptionKey = QString::fromLatin1(kKey);
        g_OpenAIKey = QStringLiteral("sk-test");
        g_EdinetPrompt = QStringLiteral("次の文書を要約してください");
        // The summary test reads this date after the run, so a value from an earlier test must not
        // be there to satisfy it.
        g_SearchDate.clear();
    }
    // These globals outlive the fixture; without this, a later test in the same process would
    // start with a folder that has been removed and with this test's keys.
    void TearDown() override
    {
        g_ExeDir.clear();
        g_EdinetSubscriptionKey.clear();
        g_OpenAIKey.clear();
        g_EdinetPrompt.clear();
    }

    // With no name this gives the folder itself with a trailing slash, which is how OutputFiles
    // and the clean-up steps use it.
    QString Output(const QString &name = QString()) const { return Q(dir / "output/") + name; }
    // Returns bare file names, so callers pass them back through Output to open them. A missing
    // folder gives an empty list, so a count of 0 also holds when nothing was ever written.
    QStringList OutputFiles(const QString &pattern) const
    {
        return QDir(Output()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    // An empty log splits into one empty string, not into an empty list.
    QStringList Lines() const { return form.memoLog->toPlainText().split(u'\n'); }

    // Each expected line equals the logged one, or, ending in "*", begins it.
    void ExpectLines(const std::vector<QString> &want) const
    {
        const QStringList got = Lines();
        // The size check comes first because the loop indexes the logged lines by the expected
        // ones. ASSERT leaves this helper only; the calling test carries on after it.
        ASSERT_EQ(static_cast<size_t>(got.size()), want.size()) << form.memoLog->toPlainText().toStdString();
        for (size_t i = 0; i < want.size(); ++i) {
            const QString &w = want[i];
            const QString &g = got[static_cast<qsizetype>(i)];
            // The star is cut off before comparing: "Merged to: *" accepts a line that begins
            // "Merged to: ", whatever path follows.
            if (w.endsWith(u'*'))
                EXPECT_TRUE(g.startsWith(w.chopped(1))) << i << ": " << g.toStdString();
            else
                EXPECT_EQ(g.toStdString(), w.toStdString()) << i;
        }
    }

    // Builds a real archive and serves its bytes as the answer for one document. The path is
    // scripted without a query, yet it has to answer requests that end in
    // "?type=1&Subscription-Key=...". The archive is built beside the output folder, not in it, so
    // a zip found in the output folder was put there by the download.
    void ScriptDocument(const std::string &docId, const std::vector<std::pair<std::string, std::string>> &entries)
    {
        const std::string zip = dir / "build.zip";
        ASSERT_TRUE(aitest::WriteZip(zip, entries));
        edinet.Script("/api/v2/documents/" + docId, {200, ReadAll(Q(zip)).toStdString(), "application/octet-stream"});
        QFile::remove(Q(zip));
    }

    testsupport::TempDir dir;
    RecordingService edinet;
    RecordingService openai;
    TChatGPT form;
};

using EdinetSearch = ReportFixture;
using EdinetDownload = ReportFixture;
using DisclosureSummary = ReportFixture;

// In kList the entry that is no object and the one with an empty docID are both passed over, which
// leaves item 2. The result is the docID, a bar, and that item written anew as compact JSON: the
// amount 1.50 comes back as 1.5, while the saved list keeps the service's own bytes.
TEST_F(EdinetSearch, MatchesTheFilerAndSavesTheList)
{
    edinet.Script("/api/v2/documents.json", {200, kList});
    struct Case {
        const char *name;
        QString query;
        QString wantDocId; // empty: nothing found
        QString listSuffix;
    };
    // The filer name has to contain the query exactly: "toyota" does not find "Toyota Motor
    // Sales", and half-width kana do not find full-width. An empty query finds nothing, although
    // any name contains an empty string. In the file name, blank and slash become underscores, so
    // "A B/C" ends as "_A_B_C.json".
    const Case cases[] = {
        {"part_of_name_skips_empty_doc_id", QStringLiteral("トヨタ"), QStringLiteral("S100TOYO"),
         QStringLiteral("_トヨタ.json")},
        {"case_differs", QStringLiteral("toyota"), QString(), QStringLiteral("_toyota.json")},
        {"half_width_differs", QStringLiteral("ﾄﾖﾀ"), QString(), QStringLiteral("_ﾄﾖﾀ.json")},
        {"empty_query", QString(), QString(), QStringLiteral("-12-01_")},
        {"blank_and_slash_sanitised", QStringLiteral("A B/C"), QString(), QStringLiteral("_A_B_C.json")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder lets the count of one list below hold for this case alone, and it
        // means the search has to create the folder itself.
        QDir(Output()).removeRecursively();
        // The service keeps its requests over all the cases, so the check is on the growth by one,
        // not on the total.
        const size_t before = edinet.Requests().size();
        const QString result = form.SearchEdinetDocument(c.query, QStringLiteral("2026-12-01"));
        if (c.wantDocId.isEmpty()) {
            EXPECT_TRUE(result.isEmpty()) << result.toStdString();
        } else {
            EXPECT_EQ(
                result,
                c.wantDocId +
                    QStringLiteral("|{\"seqNumber\":2,\"docID\":\"S100TOYO\",\"filerName\":\"トヨタ自動車株式会社\","
                                   "\"docDescription\":\"有価証券報告書\",\"amount\":1.5}"));
        }
        const auto requests = edinet.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        // The whole target is compared, which fixes the order of the parameters too. The summary
        // test relies on the date coming first.
        EXPECT_EQ(requests.back().target,
                  std::string("/api/v2/documents.json?date=2026-12-01&type=2&Subscription-Key=") + kKey);
        EXPECT_EQ(requests.back().headers.find("User-Agent")->second, "EDINET-DEMO/1.0");

        const QStringList lists = OutputFiles(QStringLiteral("edinet_2026-12-01_*.json"));
        ASSERT_EQ(lists.size(), 1);
        // Without a query the name carries a time of day, which differs from run to run, so its
        // length is compared with that of a pattern instead of its text.
        if (c.query.isEmpty())
            EXPECT_EQ(lists[0].size(), QStringLiteral("edinet_2026-12-01_hhmmss_zzz.json").size())
                << lists[0].toStdString();
        else
            EXPECT_TRUE(lists[0].endsWith(c.listSuffix)) << lists[0].toStdString();
        // The list is saved as received, with a UTF-8 byte order mark in front.
        EXPECT_EQ(ReadAll(Output(lists[0])), QByteArray("\xEF\xBB\xBF") + QByteArray(kList));
    }
    EXPECT_TRUE(form.memoLog->toPlainText().isEmpty()); // finding nothing is no error
}

// An error status gives a log line and no file. A 200 answer is saved even when it is not JSON or
// has the wrong shape, and then nothing is logged. In the last case the object under "results" has
// a matching name and a docID, but outside an array it does not count as an item.
TEST_F(EdinetSearch, FailuresLogAndFindNothing)
{
    struct Case {
        const char *name;
        int status;
        const char *body;
        const char *wantLog; // empty: no line
        bool listSaved;
    };
    const Case cases[] = {
        {"server_error", 500, "{}", "EDINET HTTP=500", false},
        {"not_json", 200, "<html>maintenance</html>", "", true},
        {"results_not_an_array", 200, R"({"results":{"docID":"S100TOYO","filerName":"トヨタ"}})", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Output()).removeRecursively();
        form.memoLog->clear();
        // Scripting the same path again replaces the answer of the case before.
        edinet.Script("/api/v2/documents.json", {c.status, c.body});
        EXPECT_TRUE(form.SearchEdinetDocument(QStringLiteral("トヨタ"), QStringLiteral("2026-12-02")).isEmpty());
        EXPECT_EQ(form.memoLog->toPlainText().toStdString(), c.wantLog);
        EXPECT_EQ(OutputFiles(QStringLiteral("edinet_*.json")).size(), c.listSaved ? 1 : 0);
    }

    // No service at the address: the error names the address with its key masked.
    form.memoLog->clear();
    // Port 1 on loopback stands for an address where nothing listens, so the request fails without
    // any HTTP status and takes a different path from the 500 above.
    form.Services.EdinetBaseUrl = QStringLiteral("http://127.0.0.1:1");
    EXPECT_TRUE(form.SearchEdinetDocument(QStringLiteral("トヨタ"), QStringLiteral("2026-12-02")).isEmpty());
    const QString log = form.memoLog->toPlainText();
    EXPECT_TRUE(log.startsWith(QStringLiteral("EDINET err: "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Subscription-Key=***"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromLatin1(kKey)));
    // The status bar shows the same text as the log, so the masking checked above covers both.
    EXPECT_EQ(form.sb->currentMessage(), log);
}

// The .htm file ends up as text under its archive path plus ".txt", with the tags gone and "&amp;"
// turned into "&". The .xbrl file is unpacked to the work folder but adds nothing to the merged
// text. The entry "XBRL/" is a folder and must not be treated as a file.
TEST_F(EdinetDownload, SavesArchiveAndMergesTheTextsOfThatDocumentAlone)
{
    ScriptDocument(
        "S100AAAA",
        {{"XBRL/", ""}, {"XBRL/PublicDoc/a.htm", "<p>売上&amp;利益</p>"}, {"XBRL/PublicDoc/b.xbrl", "<x/>"}});
    const QString path = form.DownloadEdinetDocument(QStringLiteral("S100AAAA"));
    ASSERT_EQ(path, Output(QStringLiteral("S100AAAA.txt"))) << form.memoLog->toPlainText().toStdString();

    const auto requests = edinet.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string("/api/v2/documents/S100AAAA?type=1&Subscription-Key=") + kKey);
    // "PK" is how a zip file begins, so this tells a stored archive from some other answer.
    EXPECT_EQ(ReadAll(Output(QStringLiteral("S100AAAA.zip"))).left(2), QByteArray("PK"));
    EXPECT_TRUE(QFileInfo::exists(Output(QStringLiteral("work/XBRL/PublicDoc/b.xbrl"))));
    // Each merged part is a blank line, a header with the name of the text file, the text and a
    // line end, all with CRLF. The summary test finds this same layout inside the request to the
    // chat service.
    EXPECT_EQ(ReadAll(path), QStringLiteral("\r\n===== XBRL/PublicDoc/a.htm.txt =====\r\n売上&利益\r\n").toUtf8());
    ExpectLines(
        {QStringLiteral("Extracted text to: ") + Output(QStringLiteral("text")), QStringLiteral("Merged to: ") + path});

    // The text folder keeps the first document's text, but a later document's merge (what its summary is
    // made of) holds that document's texts alone, in name order: one of another name, and one that replaces
    // an earlier text of the same name.
    ScriptDocument("S100BBBB", {{"honbun.html", "<div>本文</div>"}, {"a/z.HTM", "<p>z</p>"}});
    // The archive lists honbun.html first, but the merge puts a/z.HTM before it. The upper-case
    // extension still counts as HTML.
    const QString second = form.DownloadEdinetDocument(QStringLiteral("S100BBBB"));
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(ReadAll(second),
              QStringLiteral("\r\n===== a/z.HTM.txt =====\r\nz\r\n"
                             "\r\n===== honbun.html.txt =====\r\n本文\r\n")
                  .toUtf8());
    EXPECT_TRUE(QFileInfo::exists(Output(QStringLiteral("text/XBRL/PublicDoc/a.htm.txt"))));
    // This entry has the same name as the one in S100AAAA, so its text file is overwritten. The
    // merge must hold the new text once and nothing of the first document.
    ScriptDocument("S100CCCC", {{"XBRL/PublicDoc/a.htm", "<p>新</p>"}});
    const QString third = form.DownloadEdinetDocument(QStringLiteral("S100CCCC"));
    ASSERT_FALSE(third.isEmpty());
    EXPECT_EQ(ReadAll(third), QStringLiteral("\r\n===== XBRL/PublicDoc/a.htm.txt =====\r\n新\r\n").toUtf8());
}

// How far a download gets decides what it leaves. A 404 stores nothing, a refused entry name is
// found after the archive has been saved, so the zip stays, and a refused id stops the run before
// any request. In S100EVIL a good entry comes first, and still no merged file may appear.
TEST_F(EdinetDownload, FailuresLogAndLeaveNoMergedFile)
{
    ScriptDocument("S100EVIL", {{"ok.htm", "<p>ok</p>"}, {"../../escape.htm", "<p>x</p>"}});
    edinet.Script("/api/v2/documents/S100GONE", {404, "{\"message\":\"not found\"}"});
    struct Case {
        const char *name;
        const char *docId;
        const char *wantLog; // ends in "*": a prefix
        bool requested;
        bool zipLeft;
    };
    const Case cases[] = {
        {"http_error", "S100GONE", "ZIP HTTP=404", true, false},
        {"hostile_entry_name", "S100EVIL", "ZIP err: archive entry outside the work folder refused: ../../escape.htm",
         true, true},
        {"id_climbing_out", "../S100EVIL", "ZIP err: document id refused: ../S100EVIL", false, false},
        {"id_with_query", "S100GONE?type=2", "ZIP err: document id refused: S100GONE?type=2", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        form.memoLog->clear();
        const size_t before = edinet.Requests().size();
        const QString docId = QString::fromUtf8(c.docId);
        EXPECT_TRUE(form.DownloadEdinetDocument(docId).isEmpty());
        EXPECT_EQ(form.memoLog->toPlainText(), QString::fromUtf8(c.wantLog));
        EXPECT_EQ(edinet.Requests().size(), before + (c.requested ? 1 : 0));
        // For "../S100EVIL" this path resolves to the folder above the output folder, so the check
        // looks just where such an id would have put its files.
        EXPECT_EQ(QFileInfo::exists(Output(docId + QStringLiteral(".zip"))), c.zipLeft);
        EXPECT_FALSE(QFileInfo::exists(Output(docId + QStringLiteral(".txt"))));
    }
    // Entries are unpacked under output/work, so "../../escape.htm" would land in the temporary
    // folder itself. The next check covers the folder one level lower.
    EXPECT_FALSE(QFileInfo::exists(Q(dir / "escape.htm")));
    EXPECT_FALSE(QFileInfo::exists(Q(dir / "output/escape.htm")));
}

// Each flush the download makes fails in turn (the disk is full): the document's archive and merged text
// either come whole or stay as an earlier run left them, with nothing left beside them.
TEST_F(EdinetDownload, EachFailedFlushLeavesTheEarlierFilesWhole)
{
    ScriptDocument("S100CCCC", {{"a.htm", "<p>new text</p>"}});
    const QString zip = Output(QStringLiteral("S100CCCC.zip"));
    const QString merged = Output(QStringLiteral("S100CCCC.txt"));
    // Static locals can be used in the lambda without a capture. They keep their values between
    // runs, so both are set again before each download.
    static int flushes = 0;
    static int failAt = 0;
    // The hook returns an errno value to make a step fail and 0 to let it go on. Flushes are
    // counted from 1, so failAt = 0 matches none and serves as the setting for a clean run.
    SetBesideStepHook([](BesideStep step) {
        if (step != BesideStep::Sync)
            return 0;
        return ++flushes == failAt ? ENOSPC : 0;
    });
    // A clean run counts the flushes.
    flushes = 0;
    failAt = 0;
    ASSERT_FALSE(form.DownloadEdinetDocument(QStringLiteral("S100CCCC")).isEmpty());
    const int total = flushes;
    // The count has to exceed one, since the archive and the merged text are both to be covered by
    // the loop below.
    ASSERT_GT(total, 1);
    // The files of the clean run are the reference for "new" below; anything that equals neither
    // these bytes nor the earlier ones is a partly written file.
    const QByteArray newZip = ReadAll(zip);
    const QByteArray newText = ReadAll(merged);
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("flush " + std::to_string(n) + " of " + std::to_string(total) + " fails");
        // Both files are put back for each n, as the previous round may have replaced one or both.
        // They are written with plain QFile, and the counter is set to zero after that, so flush n
        // is the nth of the download.
        ASSERT_TRUE(writeBytes(zip, "earlier archive"));
        ASSERT_TRUE(writeBytes(merged, "earlier text"));
        flushes = 0;
        failAt = n;
        const QString path = form.DownloadEdinetDocument(QStringLiteral("S100CCCC"));
        failAt = 0;
        const QByteArray zipNow = ReadAll(zip);
        // Either content is right whatever the download returns: when a flush for the merged text
        // fails, the archive has already been replaced.
        EXPECT_TRUE(zipNow == "earlier archive" || zipNow == newZip);
        const QByteArray textNow = ReadAll(merged);
        // A failed flush of the folder after the swap is reported too, with the new text already in place.
        EXPECT_TRUE(textNow == newText || (path.isEmpty() && textNow == "earlier text")) << textNow.toStdString();
        // Hidden files are included because a plain listing would pass over a leftover whose name
        // begins with a dot.
        for (const QString &name : QDir(Output(QString())).entryList(QDir::Files | QDir::Hidden)) {
            EXPECT_FALSE(IsBesideName(name.toStdString())) << name.toStdString();
        }
    }
    // The hook is set through a free function and not on the form, so it would stay in place for
    // the tests that run after this one.
    SetBesideStepHook(nullptr);
}

// Both limits are lowered to keep the test data small. S100HUGE is one byte over 1 << 20 =
// 1048576. S100BOMB holds 3 MB of zero bytes, which pack small enough to pass the download limit,
// so it is the unpacking limit of 2 MB that stops it.
TEST_F(EdinetDownload, RefusesDocumentsPastTheLimits)
{
    form.Services.EdinetMaxDownloadBytes = 1 << 20;
    form.Services.EdinetZipLimits.extractBytes = 2 << 20;
    edinet.Script("/api/v2/documents/S100HUGE", {200, std::string((1 << 20) + 1, 'z'), "application/octet-stream"});
    ScriptDocument("S100BOMB", {{"a.htm", "<p>a</p>"}, {"bomb.bin", std::string(3 << 20, '\0')}});
    struct Case {
        const char *name;
        const char *docId;
        QString log;
        bool zipLeft;
    };
    // An answer over the limit is not stored at all, while the second archive arrived whole and
    // stays on disk. The expected lines are built at run time because they contain the service's
    // address and the temporary folder.
    const Case cases[] = {
        {"download_too_large", "S100HUGE",
         QStringLiteral("ZIP err: the answer is larger than 1048576 bytes (") + form.Services.EdinetDownloadBaseUrl +
             QStringLiteral("/api/v2/documents/S100HUGE?type=1&Subscription-Key=***)"),
         false},
        {"zip_bomb", "S100BOMB",
         QStringLiteral("ZIP err: ") + Output(QStringLiteral("S100BOMB.zip")) +
             QStringLiteral(": unpacks to more than 2 MB (at bomb.bin)"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        form.memoLog->clear();
        const QString docId = QString::fromUtf8(c.docId);
        EXPECT_TRUE(form.DownloadEdinetDocument(docId).isEmpty());
        EXPECT_EQ(form.memoLog->toPlainText(), c.log);
        EXPECT_EQ(QFileInfo::exists(Output(docId + QStringLiteral(".zip"))), c.zipLeft);
        EXPECT_FALSE(QFileInfo::exists(Output(docId + QStringLiteral(".txt"))));
        // The entry that breaks the limit must not stay behind partly unpacked.
        EXPECT_FALSE(QFileInfo::exists(Output(QStringLiteral("work/bomb.bin"))));
    }
}

// The run steps back one day at a time until a list has a match, then downloads, asks the chat
// service and saves two files. The summary holds the text taken out of the reply, and the response
// file holds the reply itself.
TEST_F(DisclosureSummary, FindsTwoDaysBackDownloadsAndSavesTheSummary)
{
    edinet.Script("/api/v2/documents.json", {200, R"({"results":[]})"});
    // This answer is scripted for the path with one date and has to win over the plain path above.
    // Today and yesterday thus get an empty list, and the third search gets the match.
    edinet.Script("/api/v2/documents.json?date=" + TwoDaysAgoYmd().toStdString(), {200, kList});
    // The quotes and the tab test the way into the JSON body: the quotes arrive escaped and the
    // tab has become a space.
    ScriptDocument("S100TOYO", {{"a.htm", "<p>\"本文\"\tです</p>"}});
    const std::string reply =
        R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"要約です\n二行目"}}]})";
    openai.Script("/v1/chat/completions", {200, reply});

    // The blanks around the name must be cut off before the search; otherwise they would show in
    // the names of the list files checked below.
    form.Edit1->setText(QStringLiteral(" トヨタ\t"));
    form.btnRunClick();

    // The date left behind is that of the list with the match, not of the day of the run, and the
    // names of the saved files are built from it.
    EXPECT_EQ(g_SearchDate, TwoDaysAgoYmd());
    const QStringList summaries = OutputFiles(QStringLiteral("res_") + g_SearchDate + QStringLiteral("_*_summary.txt"));
    ASSERT_EQ(summaries.size(), 1) << form.memoLog->toPlainText().toStdString();
    const QString summaryPath = Output(summaries[0]);
    // The last two lines are one message with a line break in it, which the status bar check below
    // compares as a whole.
    ExpectLines({QStringLiteral("処理開始..."), QStringLiteral("当日ヒットなし → 前日検索"),
                 QStringLiteral("前日ヒットなし → 前々日検索"), QStringLiteral("docID=S100TOYO"),
                 QStringLiteral("Extracted text to: *"), QStringLiteral("Merged to: *"),
                 QStringLiteral("ZIP保存: ") + Output(QStringLiteral("S100TOYO.txt")), QStringLiteral("ChatGPT_Prompt"),
                 QStringLiteral("実行完了"), QStringLiteral("実行完了"), QStringLiteral("保存しました:"), summaryPath});
    EXPECT_EQ(form.sb->currentMessage(), QStringLiteral("保存しました:\n") + summaryPath);

    // Three lists searched, in date order, and three list files left.
    const auto searches = edinet.Requests();
    // Three searches and one archive download, since both go to the same service.
    ASSERT_EQ(searches.size(), 4u);
    EXPECT_NE(searches[0].target.find("date=" + TodayYmd().toStdString()), std::string::npos);
    EXPECT_NE(searches[1].target.find("date=" + YesterdayYmd().toStdString()), std::string::npos);
    EXPECT_NE(searches[2].target.find("date=" + TwoDaysAgoYmd().toStdString()), std::string::npos);
    EXPECT_EQ(OutputFiles(QStringLiteral("edinet_*_トヨタ.json")).size(), 3);

    const auto asked = openai.Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].path, "/v1/chat/completions");
    EXPECT_EQ(asked[0].headers.find("Authorization")->second, "Bearer sk-test");
    EXPECT_EQ(asked[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(asked[0].headers.find("Accept")->second, "application/json");
    // The body is compared as text, so its spacing and the order of its fields are fixed too. The
    // prompt and the document go as two separate user messages, the prompt first.
    EXPECT_EQ(QString::fromStdString(asked[0].body),
              QStringLiteral(
                  "{  \"model\":\"gpt-4o-mini\",  \"temperature\":0.2,  \"max_tokens\": 2000,  \"messages\":[    "
                  "{\"role\":\"user\",\"content\":\"次の文書を要約してください\"},    "
                  "{\"role\":\"user\",\"content\":\"\\r\\n===== a.htm.txt =====\\r\\n\\\"本文\\\" です\\r\\n\"}  ]}"));

    const QByteArray bom("\xEF\xBB\xBF");
    // The reply carries the line break as a backslash and an "n"; the summary has a real line
    // break in its place. Both files begin with a byte order mark.
    EXPECT_EQ(ReadAll(summaryPath), bom + QStringLiteral("要約です\n二行目").toUtf8());
    QString responsePath = summaryPath;
    // The two files of a run share their name up to the ending, so the second is found from the
    // first.
    responsePath.replace(QStringLiteral("_summary.txt"), QStringLiteral("_response.json"));
    EXPECT_EQ(ReadAll(responsePath), bom + QByteArray::fromStdString(reply));
}

// The cases stop the run at different stages: before the search, after the searches, at the
// document text and at the chat reply. None of them may leave a "res_" file.
TEST_F(DisclosureSummary, RunsThatEndEarly)
{
    struct Case {
        const char *name;
        const char *box;
        int listStatus; // the answer for every date
        bool listMatches;
        int chatStatus;
        const char *chatBody;
        bool emptyDocument;                 // the archive holds no HTML file
        std::vector<const char *> wantTail; // the last lines; "*" ends a prefix
        bool chatAsked;
    };
    // The placeholder text is treated as a name like any other and finds nothing on four dates. A
    // failed download does not end the run at once: the prompt line is still logged before the
    // text cannot be read. An archive without HTML gives an empty text, which ends the run before
    // the chat service is asked.
    const Case cases[] = {
        {"blank_box", "  \t ", 200, true, 200, "", false, {"処理開始...", "未入力"}, false},
        {"placeholder_is_searched",
         "提出者／発行者／ファンド／証券コード",
         200,
         true,
         200,
         "",
         false,
         {"前々日ヒットなし → ３日前検索", "該当開示が見つかりませんでした"},
         false},
        {"list_service_down",
         "トヨタ",
         503,
         true,
         200,
         "",
         false,
         {"EDINET HTTP=503", "該当開示が見つかりませんでした"},
         false},
        {"service_refuses_key",
         "トヨタ",
         200,
         true,
         401,
         "{\"error\":{\"message\":\"bad key\"}}",
         false,
         {"ChatGPT_Prompt", "[Chat Error] HTTP=401 Unauthorized", "{\"error\":{\"message\":\"bad key\"}}"},
         true},
        {"reply_without_choices",
         "トヨタ",
         200,
         true,
         200,
         "{\"choices\":[]}",
         false,
         {"ChatGPT_Prompt", "[ERROR] 出力抽出に失敗しました"},
         true},
        {"reply_not_json",
         "トヨタ",
         200,
         true,
         200,
         "<html/>",
         false,
         {"ChatGPT_Prompt", "[ERROR] 出力抽出に失敗しました"},
         true},
        {"empty_document", "トヨタ", 200, true, 200, "", true, {"ChatGPT_Prompt", "[ERROR] テキストが空です"}, false},
        {"download_fails",
         "トヨタ",
         200,
         false,
         200,
         "",
         false,
         {"docID=S100GONE", "ZIP HTTP=404", "ChatGPT_Prompt", "[ERROR] テキスト読込失敗: *"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Output()).removeRecursively();
        // New services for each case carry over no scripts or requests, so the counts below can be
        // compared with fixed numbers.
        RecordingService list;
        RecordingService chat;
        ASSERT_TRUE(list.Start());
        ASSERT_TRUE(chat.Start());
        form.Services.EdinetBaseUrl = form.Services.EdinetDownloadBaseUrl = Q(list.url());
        form.Services.OpenAIBaseUrl = Q(chat.url());
        // The other list names S100GONE, for which nothing is scripted; the 404 that follows is
        // the failure the download_fails case expects.
        list.Script(
            "/api/v2/documents.json",
            {c.listStatus, c.listMatches ? kList : R"({"results":[{"docID":"S100GONE","filerName":"トヨタ"}]})"});
        const std::string zip = dir / "doc.zip";
        ASSERT_TRUE(aitest::WriteZip(zip,
                                     c.emptyDocument
                                         ? std::vector<std::pair<std::string, std::string>>{{"a.xbrl", "<x/>"}}
                                         : std::vector<std::pair<std::string, std::string>>{{"a.htm", "<p>本文</p>"}}));
        list.Script("/api/v2/documents/S100TOYO", {200, ReadAll(Q(zip)).toStdString(), "application/zip"});
        chat.Script("/v1/chat/completions", {c.chatStatus, c.chatBody});

        form.Edit1->setText(QString::fromUtf8(c.box));
        form.btnRunClick();

        const QStringList lines = Lines();
        ASSERT_GE(static_cast<size_t>(lines.size()), c.wantTail.size()) << form.memoLog->toPlainText().toStdString();
        for (size_t i = 0; i < c.wantTail.size(); ++i) {
            const QString want = QString::fromUtf8(c.wantTail[i]);
            // Counts from the end: with 12 logged lines and two expected, i = 0 reads line index
            // 10 and i = 1 reads index 11. The size check above keeps the index from going below
            // zero.
            const QString got = lines[lines.size() - static_cast<qsizetype>(c.wantTail.size() - i)];
            if (want.endsWith(u'*'))
                EXPECT_TRUE(got.startsWith(want.chopped(1))) << got.toStdString();
            else
                EXPECT_EQ(got, want);
        }
        EXPECT_EQ(lines.first(), QStringLiteral("処理開始..."));
        // The cases marked false must end without a call to the chat service, not merely without a
        // summary.
        EXPECT_EQ(chat.Requests().size(), c.chatAsked ? 1u : 0u);
        EXPECT_TRUE(OutputFiles(QStringLiteral("res_*")).isEmpty());
        if (std::string(c.name) == "placeholder_is_searched") {
            const auto asked = list.Requests();
            // Today and the three days before it, with no download after them; each of the four
            // lists is saved although none has a match.
            EXPECT_EQ(asked.size(), 4u);
            EXPECT_EQ(OutputFiles(QStringLiteral("edinet_*.json")).size(), 4);
        }
        if (std::string(c.name) == "blank_box") {
            // A box of blanks ends the run before the first search.
            EXPECT_TRUE(list.Requests().empty());
        }
    }
}

} // namespace
