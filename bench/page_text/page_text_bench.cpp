// Page text: what a page's text costs the program, and how fast HTML becomes text.
//
// 1. HtmlToText on a disclosure-like document of several MB (tables of figures, entities, scripts,
//    styles, comments, Japanese text), against QString::fromUtf8 of the same bytes (the decoding that
//    comes before it in the program), both in MB of the document's UTF-8 bytes per second.
// 2. The capture after a page load (CapturePageText: the text read from the browser in parts, written to
//    output/text.txt, kept in g_LastPageText, shown in the memo) of a loopback page whose body is about
//    10 MB of text, in headless Chromium driven over its pipe with the reader running, as the program
//    drives it. The process's peak resident size is reset just before the capture (/proc/self/clear_refs),
//    and the peak reached during it, less the resident size before it, is set against the bytes of the
//    text file it wrote: the text's own size is the baseline. The memo is measured twice: a host that
//    keeps the text it is shown (as g_LastPageText does, sharing its buffer), and a QPlainTextEdit, the
//    memo of the main window.
//
//   page_text_bench [text MB, default 10] [chromium path]
#include "ai/disclosure_text.h"
#include "bench/median.h"
#include "bench/window_stand_in.h"
#include "beside/standard_descriptors.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/child_process.h"
#include "platform/json_reader.h"
#include "platform/window_messages.h"
#include "scripting/page_load_hook.h"
#include "scripting/script_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QString>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// ---- HtmlToText -------------------------------------------------------------------------------------

// A disclosure-like document of about `bytes` UTF-8 bytes: a head with styles and scripts, then sections of
// headings, paragraphs of Japanese and English text with entities, comments, and tables of figures whose
// cells hold styled paragraphs and spans, as the filings' HTML is written.
std::string DisclosureDocument(size_t bytes)
{
    std::mt19937 random(29);
    const char *words[] = {"当社",       "連結会計年度", "売上高",   "営業利益", "の",      "は",     "前年同期比",
                           "増加",       "減少",         "しました", "revenue",  "segment", "&nbsp;", "&amp;",
                           "&lt;注&gt;", "&quot;",       "百万円",   "（",       "）",      "、",     "。"};
    std::uniform_int_distribution<size_t> word(0, std::size(words) - 1);
    std::uniform_int_distribution<int> figure(0, 9999999);
    std::string html = "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
                       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
                       "<title>有価証券報告書</title>\n";
    html += "<style type=\"text/css\">\n";
    for (int i = 0; i < 200; ++i)
        html += ".s" + std::to_string(i) + " { font-family: 'MS Mincho'; font-size: 10.5pt; margin: 0 0 0 " +
            std::to_string(i % 40) + "pt; } td > p.s" + std::to_string(i) + " { text-align: right; }\n";
    html += "</style>\n<script type=\"text/javascript\">\n";
    for (int i = 0; i < 100; ++i)
        html += "function f" + std::to_string(i) + "(a, b) { if (a < b && b > 0) { return a + '<td>' + b; } }\n";
    html += "</script>\n</head>\n<body>\n";
    int section = 0;
    while (html.size() < bytes) {
        ++section;
        html += "<!-- section " + std::to_string(section) + " begins -->\n";
        html += "<h2 class=\"s" + std::to_string(section % 200) + "\">第" + std::to_string(section) +
            "【事業の状況】</h2>\n";
        for (int p = 0; p < 4; ++p) {
            html += "<p class=\"s" + std::to_string(p) + "\" style=\"text-indent: 10.5pt;\">";
            for (int w = 0; w < 40; ++w) {
                html += words[word(random)];
                if (w % 7 == 6)
                    html += ' ';
            }
            html += "<br/>\n";
            for (int w = 0; w < 30; ++w)
                html += words[word(random)];
            html += "</p>\n";
        }
        html += "<table cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse: collapse; width: 600px;\">\n"
                "<colgroup><col style=\"width: 300px;\" /><col /><col /></colgroup>\n<tbody>\n";
        for (int row = 0; row < 12; ++row) {
            html += "<tr style=\"height: 18pt;\">\n<td style=\"border-top: 1px solid #000000; vertical-align: "
                    "middle;\"><p class=\"s5\"><span style=\"font-size: 9pt;\">";
            html += words[word(random)];
            html += words[word(random)];
            html += "</span></p></td>\n";
            for (int col = 0; col < 2; ++col) {
                html += "<td style=\"border-top: 1px solid #000000; vertical-align: middle; text-align: "
                        "right;\"><p class=\"s6\"><span style=\"font-size: 9pt;\">";
                const int value = figure(random);
                html += value % 5 == 0 ? "△" : "";
                html += std::to_string(value / 1000) + "," + std::to_string(1000 + value % 1000).substr(1);
                html += "</span></p></td>\n";
            }
            html += "</tr>\n";
        }
        html += "</tbody>\n</table>\n<p>&#160;</p>\n";
        if (section % 10 == 0)
            html += "<script>document.write('<div>' + " + std::to_string(section) + " + '</div>');</script>\n";
    }
    html += "</body>\n</html>\n";
    return html;
}

struct SpeedFigures {
    double htmlToText = 0, fromUtf8 = 0; // MB/s
};

SpeedFigures MeasureHtmlToText(const std::string &document, int rounds)
{
    const QByteArray bytes = QByteArray::fromStdString(document);
    const QString decoded = QString::fromUtf8(bytes);
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    std::vector<double> convert, decode;
    qsizetype keep = 0; // the results are used, so that no step is left out
    for (int i = 0; i < rounds; ++i) {
        {
            QElapsedTimer clock;
            clock.start();
            const QString text = QString::fromUtf8(bytes);
            decode.push_back(mb / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
            keep += text.size();
        }
        {
            QString own(decoded.constData(), decoded.size()); // a buffer of its own, copied before the clock
            QElapsedTimer clock;
            clock.start();
            const QString text = HtmlToText(std::move(own));
            convert.push_back(mb / (static_cast<double>(clock.nsecsElapsed()) / 1e9));
            keep += text.size();
        }
    }
    if (keep == 0)
        std::printf("(nothing converted)\n");
    return {Median(convert), Median(decode)};
}

// ---- The page text --------------------------------------------------------------------------------------

long StatusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// Starts a fresh peak: the peak resident size becomes the resident size now.
bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return !clear.fail();
}

// The main window's part that the capture sees; the memo is either a kept text or a QPlainTextEdit.
class BenchHost : public ScriptHost
{
public:
    int ScriptDefaultSleep() const override { return 0; }
    int ScriptStepTimeout() const override { return 0; }
    int ScriptQuitAtEnd() const override { return 0; }
    QString ScriptLoadEndJS() const override { return {}; }
    void ShowPageText(const QString &text) override
    {
        if (memo)
            memo->setPlainText(text);
        else
            kept = text;
    }
    void Forget()
    {
        kept.clear();
        if (memo)
            memo->clear();
    }

    QPlainTextEdit *memo = nullptr;
    QString kept;
};

// About `bytes` of text in lines of words, ASCII (two bytes a character in the program's strings: the
// dearest kind of text per byte written).
std::string PageBody(size_t bytes)
{
    std::mt19937 random(5);
    const char *words[] = {"net",  "sales", "rose",    "by",     "four", "percent", "to",   "the", "year",
                           "end,", "while", "margins", "narrow", "as",   "costs",   "grew", "in",  "March."};
    std::uniform_int_distribution<size_t> word(0, std::size(words) - 1);
    std::string body;
    body.reserve(bytes + 100);
    size_t line = 0;
    while (body.size() < bytes) {
        const char *w = words[word(random)];
        body += w;
        line += std::strlen(w) + 1;
        if (line > 90) {
            body += '\n';
            line = 0;
        } else {
            body += ' ';
        }
    }
    return body;
}

struct MemoryFigure {
    double ratio = 0; // added peak / text bytes
    long addedKiB = 0;
    qint64 textBytes = 0;
    double ms = 0; // how long the capture took
};

// One capture of the page open on the session, its peak against the text file's size.
bool MeasureCapture(BenchHost &host, const QString &outputDir, MemoryFigure *out)
{
    g_LastPageText.clear();
    host.Forget();
    QCoreApplication::processEvents();
    malloc_trim(0);
    if (!ResetPeak())
        return false;
    const long before = StatusKiB("VmRSS");
    QElapsedTimer clock;
    clock.start();
    CapturePageText(host, outputDir);
    out->ms = static_cast<double>(clock.elapsed());
    const long peak = StatusKiB("VmHWM");
    out->textBytes = QFileInfo(outputDir + QStringLiteral("text.txt")).size();
    out->addedKiB = peak - before;
    out->ratio =
        out->textBytes > 0 ? static_cast<double>(out->addedKiB) * 1024.0 / static_cast<double>(out->textBytes) : 0;
    return out->textBytes > 0 && g_LastPageText.size() > 0;
}

// Waits (pumping) until the page at `url` has loaded.
bool WaitForLoad(const QString &url)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 600000) {
        try {
            if (EvalJS(g_CDPConn, StrGSession1,
                       QStringLiteral("location.href === '") + url + QStringLiteral("' && document.readyState")) ==
                QLatin1String("complete"))
                return true;
        } catch (const std::exception &e) {
            // A large page keeps its renderer busy beyond one evaluation's time limit on a loaded machine.
            std::fprintf(stderr, "still loading: %s\n", e.what());
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return false;
}

struct PageFigures {
    std::vector<double> keptRatio, memoRatio, keptMs;
    MemoryFigure last;
};

bool MeasurePageText(const QString &chrome, size_t textBytes, int rounds, PageFigures *figures)
{
    const std::string body = PageBody(textBytes);
    const std::string page =
        "<!DOCTYPE html><html><head><title>text</title></head><body><pre>" + body + "</pre></body></html>";
    httplib::Server server;
    server.Get("/page.html",
               [&](const httplib::Request &, httplib::Response &res) { res.set_content(page, "text/html"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    char tmpl[] = "/tmp/quorvel-page-text-XXXXXX";
    if (!::mkdtemp(tmpl))
        return false;
    const std::string work = tmpl;
    const QString outputDir = QString::fromStdString(work) + QStringLiteral("/output/");
    std::filesystem::create_directories(work + "/output");

    WindowStandIn receiver;
    SetMainWindowReceiver(&receiver);
    ChromeLaunch launch{chrome, QString::fromStdString(work + "/profile"), 0};
    std::shared_ptr<ChildProcess> browser;
    TDevToolsConnection pipe;
    bool ok = false;
    if (!LaunchChrome(launch, &browser, nullptr, pipe)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(chrome));
    } else {
        g_CDPConn = pipe;
        QString target;
        try {
            const QString url = QStringLiteral("http://127.0.0.1:%1/page.html").arg(port);
            const int createId = NextCDPCmdId();
            const QString created = CDP_SendAndReadReply(
                g_CDPConn,
                QString(R"({"id":%1,"method":"Target.createTarget","params":{"url":"about:blank"}})").arg(createId),
                createId);
            JsonDocument doc;
            doc.Parse(created);
            target = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "targetId");
            StrGSession1 = AttachToTarget(g_CDPConn, target);
            StartCDPReaderThread();
            EvalJS(g_CDPConn, StrGSession1, QStringLiteral("location.href = '") + url + QStringLiteral("'"));
            QElapsedTimer loadClock;
            loadClock.start();
            ok = WaitForLoad(url);
            std::fprintf(stderr, "the page loaded in %lld ms\n", static_cast<long long>(loadClock.elapsed()));
            if (!ok)
                std::fprintf(stderr, "the page did not load\n");
            BenchHost kept;
            QPlainTextEdit memo;
            BenchHost shown;
            shown.memo = &memo;
            MemoryFigure warm;
            ok = ok && MeasureCapture(kept, outputDir, &warm); // the first capture's one-time costs
            for (int i = 0; ok && i < rounds; ++i) {
                MemoryFigure figure;
                ok = MeasureCapture(kept, outputDir, &figure);
                figures->keptRatio.push_back(figure.ratio);
                figures->keptMs.push_back(figure.ms);
                figures->last = figure;
                ok = ok && MeasureCapture(shown, outputDir, &figure);
                figures->memoRatio.push_back(figure.ratio);
                shown.Forget();
            }
            const int id = NextCDPId();
            CDP_SendAndWait(
                g_CDPConn,
                QString(R"({"id":%1,"method":"Target.closeTarget","params":{"targetId":"%2"}})").arg(id).arg(target),
                id, 10000);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "page text: %s\n", e.what());
            ok = false;
        }
        StopCDPReaderThread();
        WS_Close(g_CDPConn);
        WS_Close(pipe);
        StrGSession1.clear();
        if (!browser->WaitForExit(10s)) {
            ::kill(browser->pid(), SIGKILL);
            browser->WaitForExit(5s);
        }
    }
    SetMainWindowReceiver(nullptr);
    QCoreApplication::removePostedEvents(&receiver);
    server.stop();
    serving.join();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv); // posted messages, the pumped waits and the memo need it
    const double textMb = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const QString chrome = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/usr/bin/chromium");

    const std::string document = DisclosureDocument(8u << 20);
    const SpeedFigures speed = MeasureHtmlToText(document, 7);
    std::printf("HtmlToText on a %.1f MB disclosure-like document: %.1f MB/s; QString::fromUtf8 of it: %.1f MB/s\n",
                static_cast<double>(document.size()) / 1e6, speed.htmlToText, speed.fromUtf8);

    PageFigures page;
    const bool ok = MeasurePageText(chrome, static_cast<size_t>(textMb * 1e6), 3, &page);
    if (ok) {
        std::printf("page text of %.1f MB (output/text.txt): the capture's peak added %.1f MB with a kept memo "
                    "text; medians of %zu: %.2f bytes per byte kept, %.2f with a QPlainTextEdit memo; a capture "
                    "took %.0f ms\n",
                    static_cast<double>(page.last.textBytes) / 1e6, static_cast<double>(page.last.addedKiB) / 1024.0,
                    page.keptRatio.size(), Median(page.keptRatio), Median(page.memoRatio), Median(page.keptMs));
    }
    std::printf("ratio page text peak memory / text bytes: %.2f (goal <= 4)\n", ok ? Median(page.keptRatio) : 0.0);
    std::printf("ratio page text peak memory with a QPlainTextEdit memo / text bytes: %.2f\n",
                ok ? Median(page.memoRatio) : 0.0);
    std::printf("ratio HtmlToText / QString::fromUtf8 speed: %.3f\n", speed.htmlToText / speed.fromUtf8);
    std::printf("ratio HtmlToText MB/s / 50 MB/s: %.2f (goal >= 1; %.1f MB/s)\n", speed.htmlToText / 50.0,
                speed.htmlToText);
    return ok ? 0 : 1;
}
