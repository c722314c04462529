#include "archive/data_archive.h"
#include "browser/browser_host.h"
#include "platform/program_log.h"
#include "tests/support/loopback_http.h"
#include "tests/support/patience.h"
#include "tests/webserver/archive_server_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Pumps the event loop until `done` holds or the test's patience runs out.
template <typename F> bool WaitUntil(F done)
{
    QDeadlineTimer deadline(std::chrono::milliseconds(testsupport::kPatience));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool WriteWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QVariant Eval(QWebEnginePage *page, const QString &script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done; })) << script.toStdString();
    return result;
}

// A local page that collects the bridge's answers.
const char *const kCollectorPage = R"(<!doctype html><html><head><title>local</title><script>
window.answers = [];
window.__quorvelReceiveClipboard = function (t) { window.answers.push(['clip', t]); };
window.__quorvelReceiveImageBase64 = function (k, d) { window.answers.push(['img', k, d]); };
</script></head><body>IMG</body></html>)";

// A real archive served by the real local server, a loopback web site of another origin, and an
// embedded browser set up by the host, on its own off-the-record profile.
class BrowserHostTest : public ::testing::Test
{
protected:
    virtual std::map<std::string, std::string> ArchiveEntries()
    {
        return {
            {"\\page.html", kCollectorPage},
            {"\\LoadEnd.js", "\xEF\xBB\xBFwindow.__loadEndRuns = (window.__loadEndRuns || 0) + 1;"},
        };
    }

    void SetUp() override
    {
        archive_ = std::make_unique<ArchiveServerFixture>(ArchiveEntries());
        ASSERT_TRUE(archive_->Start());
        g_DataArchive = &archive_->Archive();

        other_.server().Get("/seen", [this](const httplib::Request &req, httplib::Response &res) {
            otherSawAgent_ = req.get_header_value("User-Agent");
            otherSawToken_ = req.has_header("X-App-Token") ? 1 : 0;
            res.set_content("seen", "text/plain");
        });
        other_.server().Get("/pic.png", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(kPng, "image/png");
        });
        other_.server().Get("/other.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(kCollectorPage, "text/html");
        });
        other_.server().Get("/attached", [](const httplib::Request &, httplib::Response &res) {
            res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
            res.set_content(std::string(100000, 'z'), "application/octet-stream");
        });
        ASSERT_TRUE(other_.Start());

        profile_ = MakeProfile();
        view_ = std::make_unique<QWebEngineView>();
        view_->setPage(new QWebEnginePage(profile_.get(), view_.get()));
        view_->resize(800, 600);
        edit3_ = new QLineEdit(view_.get());
        edit1_ = new QLineEdit(view_.get());
        saveDialog_ = new QFileDialog(view_.get());
        saveDialog_->setAcceptMode(QFileDialog::AcceptSave);
        saveDialog_->setOption(QFileDialog::DontUseNativeDialog);
        openDialog_ = new QFileDialog(view_.get());
        openDialog_->setOption(QFileDialog::DontUseNativeDialog);
        host_ = new BrowserHost(
            view_.get(), edit3_, edit1_, [this] { return openDialog_; }, [this] { return saveDialog_; }, view_.get());
        host_->SetAppToken(QString::fromLatin1(ArchiveServerFixture::kToken));
        host_->SetUserAgent(QStringLiteral(" QuorvelTest/1 "));
        host_->SetArchiveLock(archive_->DefaultState().ArchiveLock);
        host_->SetLocalServerOrigin(QUrl(LocalOrigin()));
        host_->SetLocalServerListening(true);
        host_->EdgeBrowser1CreateWebViewCompleted(true, QString(), QString());
        SetLogStatusSink(view_.get(), [this](const QString &line) { log_ << line; });
    }

    void TearDown() override
    {
        SetLogStatusSink(nullptr, {});
        view_.reset();
        profile_.reset();
        g_DataArchive = nullptr;
        archive_.reset();
    }

    // The address the host takes for the local server's.
    virtual QString LocalOrigin() const { return Local(QStringLiteral("/")); }
    // The embedded browser's profile; off the record unless a test needs what a profile keeps.
    virtual std::unique_ptr<QWebEngineProfile> MakeProfile() { return std::make_unique<QWebEngineProfile>(); }

    QString Local(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(archive_->Port()).arg(path);
    }
    QString Other(const char *path) const { return QString::fromStdString(other_.url(path)); }

    // Navigates through the address box and Go, and waits for the load's end.
    bool Go(const QString &address)
    {
        QSignalSpy finished(view_.get(), &QWebEngineView::loadFinished);
        edit3_->setText(address);
        host_->NavigateToTypedAddress();
        return WaitUntil([&] { return finished.count() > 0; }) && finished.last().at(0).toBool();
    }

    QWebEnginePage *Page() { return view_->page(); }
    QVariantList Answers() { return Eval(Page(), QStringLiteral("window.answers")).toList(); }
    // Confirms the save dialog with `path` whenever it is shown.
    void AnswerSaveDialog(const QString &path)
    {
        saveDialog_->selectFile(path);
        QObject::connect(&confirm_, &QTimer::timeout, [this] {
            if (saveDialog_->isVisible())
                static_cast<QDialog *>(saveDialog_)->accept();
        });
        confirm_.start(50);
    }

    static QByteArray ReadWhenWritten(const QString &path)
    {
        QFile file(path);
        if (!WaitUntil([&] { return file.exists() && file.size() > 0; }) || !file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    void Post(const QString &message)
    {
        Page()->runJavaScript(QStringLiteral("window.chrome.webview.postMessage(%1)").arg(message));
    }

    // A 1x1 picture, so that the page really shows it.
    static inline const std::string kPng =
        QByteArray::fromBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
            .toStdString();
    std::unique_ptr<ArchiveServerFixture> archive_;
    testsupport::LoopbackHttpServer other_;
    std::atomic<int> otherSawToken_{-1};
    std::string otherSawAgent_; // written before otherSawToken_
    // The profile outlives the view and its page.
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<QWebEngineView> view_;
    QLineEdit *edit3_ = nullptr;
    QLineEdit *edit1_ = nullptr;
    QFileDialog *saveDialog_ = nullptr;
    QFileDialog *openDialog_ = nullptr;
    BrowserHost *host_ = nullptr;
    QStringList log_;
    QTimer confirm_;
};

TEST_F(BrowserHostTest, TokenGoesToTheLocalServerOnly)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    // Without the token the server would have answered 403 "Forbidden".
    EXPECT_EQ(Eval(Page(), QStringLiteral("document.title")).toString(), QStringLiteral("local"));
    Page()->runJavaScript(QStringLiteral("fetch('%1', {mode: 'no-cors'})").arg(Other("/seen")));
    ASSERT_TRUE(WaitUntil([&] { return otherSawToken_ >= 0; }));
    EXPECT_EQ(otherSawToken_, 0);
    // The configured user agent goes out (a header value carries no blanks at its ends).
    EXPECT_EQ(otherSawAgent_, "QuorvelTest/1");
}

TEST_F(BrowserHostTest, OpenButtonShowsALocalFile)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("My Docs.html"));
    ASSERT_TRUE(WriteWhole(path, "<title>opened</title>"));
    openDialog_->selectFile(path);
    QObject::connect(&confirm_, &QTimer::timeout, [this] {
        if (openDialog_->isVisible())
            static_cast<QDialog *>(openDialog_)->accept();
    });
    confirm_.start(50);
    QSignalSpy finished(view_.get(), &QWebEngineView::loadFinished);
    host_->OpenLocalFile();
    EXPECT_EQ(edit1_->text(), QStringLiteral("file://") + path);
    ASSERT_TRUE(WaitUntil([&] { return finished.count() > 0; }));
    EXPECT_EQ(Eval(Page(), QStringLiteral("document.title")).toString(), QStringLiteral("opened"));
    // LoadEnd.js runs in local files too.
    ASSERT_TRUE(WaitUntil([&] { return Eval(Page(), QStringLiteral("window.__loadEndRuns")).toInt() == 1; }));
}

TEST_F(BrowserHostTest, LoadEndScriptRunsAfterEachNavigationAndAddressBoxFollows)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    ASSERT_TRUE(WaitUntil([&] { return Eval(Page(), QStringLiteral("window.__loadEndRuns")).toInt() == 1; }));
    EXPECT_EQ(edit3_->text(), Local("/page.html"));
    // A page of another site gets the script as well.
    ASSERT_TRUE(Go(QStringLiteral("  ") + Other("/other.html")));
    ASSERT_TRUE(WaitUntil([&] { return Eval(Page(), QStringLiteral("window.__loadEndRuns")).toInt() == 1; }));
    EXPECT_EQ(edit3_->text(), Other("/other.html"));
}

TEST_F(BrowserHostTest, RefusedAddressesAreIgnoredOrCancelled)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    // Typed: nothing happens, nothing is logged, Enter is consumed.
    edit3_->setText(QStringLiteral("  JavaScript:document.title='hit' "));
    int key = Qt::Key_Return;
    host_->NavigateOnEnterKey(key);
    EXPECT_EQ(key, 0);
    host_->NavigateToTypedAddress();
    int other = Qt::Key_A;
    host_->NavigateOnEnterKey(other);
    EXPECT_EQ(other, Qt::Key_A);
    EXPECT_EQ(Eval(Page(), QStringLiteral("document.title")).toString(), QStringLiteral("local"));
    EXPECT_TRUE(log_.filter(QStringLiteral("禁止ナビゲーション")).isEmpty());

    // Started by the program itself (as the home page is): cancelled and logged with the address.
    view_->setUrl(QUrl(QStringLiteral("chrome://version")));
    ASSERT_TRUE(WaitUntil([&] {
        return !log_.filter(QStringLiteral("禁止ナビゲーション: chrome://version")).isEmpty();
    })) << log_.join('\n').toStdString();
    EXPECT_EQ(Eval(Page(), QStringLiteral("document.title")).toString(), QStringLiteral("local"));
}

TEST_F(BrowserHostTest, ClipboardAnswer)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    const QString text = QStringLiteral("a\\b\"c\r\nd\tü");
    QApplication::clipboard()->setText(text);
    Post(QStringLiteral("'QUORVEL_READ_CLIPBOARD '"));
    Post(QStringLiteral("'quorvel_read_clipboard'"));
    Post(QStringLiteral("'QUORVEL_READ_CLIPBOARD'"));
    ASSERT_TRUE(WaitUntil([&] { return !Answers().isEmpty(); }));
    const QVariantList answers = Answers();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].toList().value(1).toString(), text);
}

TEST_F(BrowserHostTest, SavePageWritesUtf8WithoutBom)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("saved.html"));
    AnswerSaveDialog(path);
    Post(QStringLiteral("'QUORVEL_SAVE_PAGE:<p>日本語: a:b</p>'"));
    EXPECT_EQ(ReadWhenWritten(path), QStringLiteral("<p>日本語: a:b</p>").toUtf8());
}

// A save that does not fit keeps the file it was to replace, whole, and leaves nothing beside it: the disk
// here is a tmpfs of its own, too small for the new page.
TEST_F(BrowserHostTest, SavePageThatDoesNotFitKeepsTheOldFile)
{
    QTemporaryDir folder;
    const QByteArray disk = QFile::encodeName(folder.path());
    ASSERT_EQ(::mount("tmpfs", disk.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
        << "mounting a tmpfs needs root: " << std::strerror(errno);
    const std::unique_ptr<const char, void (*)(const char *)> unmount(
        disk.constData(), [](const char *path) { ::umount2(path, MNT_DETACH); });
    const QString path = folder.filePath(QStringLiteral("saved.html"));
    const QByteArray old(40 * 1024, 'o');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(old) == old.size());
    }
    ASSERT_TRUE(Go(Local("/page.html")));
    QStringList lines;
    QObject context;
    SetLogStatusSink(&context, [&](const QString &line) { lines.append(line); });
    const std::unique_ptr<QObject, void (*)(QObject *)> sinkRemoved(&context,
                                                                    [](QObject *) { SetLogStatusSink(nullptr, {}); });
    // The user has already said yes to replacing the file.
    saveDialog_->setOption(QFileDialog::DontConfirmOverwrite);
    AnswerSaveDialog(path);
    Post(QStringLiteral("'QUORVEL_SAVE_PAGE:' + 'n'.repeat(48 * 1024)"));
    EXPECT_TRUE(WaitUntil([&] { return lines.filter(QStringLiteral("Save Error: ")).size() == 1; }))
        << "no failure said";
    EXPECT_NE(lines.filter(QStringLiteral("Save Error: ")).value(0).indexOf(QLatin1String("No space left on device")),
              -1)
        << lines.join(u'\n').toStdString();
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), old);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("saved.html")});
}

TEST_F(BrowserHostTest, ImageNotInThePageIsDownloaded)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    const QString picture = Other("/pic.png");
    Post(QStringLiteral("'QUORVEL_GET_IMAGE_BASE64:k\\'7:%1'").arg(picture));
    Post(QStringLiteral("'QUORVEL_GET_IMAGE_BASE64:nocolon'"));
    ASSERT_TRUE(WaitUntil([&] { return !Answers().isEmpty(); }));
    const QVariantList answer = Answers().value(0).toList();
    EXPECT_EQ(answer.value(1).toString(), QStringLiteral("k'7"));
    EXPECT_EQ(answer.value(2).toString(),
              QStringLiteral("data:image/png;base64,") +
                  QString::fromLatin1(QByteArray::fromStdString(kPng).toBase64()));
    EXPECT_FALSE(host_->SnapshotPending);
    EXPECT_TRUE(host_->PendingImageRequests.empty());
}

TEST_F(BrowserHostTest, ImageInThePageComesFromTheSnapshot)
{
    ASSERT_TRUE(Go(Local("/page.html")));
    const QString picture = Other("/pic.png");
    Eval(Page(), QStringLiteral("var i = new Image(); i.src = '%1'; document.body.appendChild(i); 1").arg(picture));
    ASSERT_TRUE(WaitUntil([&] {
        return Eval(Page(), QStringLiteral("document.images.length && document.images[0].naturalWidth")).toInt() == 1;
    }));
    // Nobody serves the picture any more: only the snapshot can answer.
    other_.Stop();
    QSignalSpy snapshots(profile_.get(), &QWebEngineProfile::downloadRequested);
    Post(QStringLiteral("'QUORVEL_GET_IMAGE_BASE64:a:%1'").arg(picture));
    Post(QStringLiteral("'QUORVEL_GET_IMAGE_BASE64:b:%1'").arg(picture));
    ASSERT_TRUE(WaitUntil([&] { return Answers().size() == 2; }));
    const QString want =
        QStringLiteral("data:image/png;base64,") + QString::fromLatin1(QByteArray::fromStdString(kPng).toBase64());
    EXPECT_EQ(Answers().value(0).toList().value(1).toString(), QStringLiteral("a"));
    EXPECT_EQ(Answers().value(0).toList().value(2).toString(), want);
    EXPECT_EQ(Answers().value(1).toList().value(1).toString(), QStringLiteral("b"));
    EXPECT_EQ(Answers().value(1).toList().value(2).toString(), want);
    EXPECT_FALSE(host_->MhtmlCache.isEmpty());
    // Requests that arrive while a snapshot is taken wait for it instead of starting another.
    EXPECT_EQ(snapshots.count(), 1);
}

// A download that a page starts by itself is no step's: the embedded browser refuses it, and the log
// names it.
TEST_F(BrowserHostTest, PagesOwnDownloadIsRefusedAndLogged)
{
    ASSERT_TRUE(Go(Other("/other.html")));
    // Seen after the host's handler, which was connected first.
    std::vector<QWebEngineDownloadRequest::DownloadState> states;
    QObject::connect(profile_.get(), &QWebEngineProfile::downloadRequested, view_.get(),
                     [&states](QWebEngineDownloadRequest *download) { states.push_back(download->state()); });
    Eval(Page(), QStringLiteral("location.href = '/attached'; 1"));
    ASSERT_TRUE(WaitUntil([&] { return states.size() == 1; }));
    EXPECT_EQ(states.front(), QWebEngineDownloadRequest::DownloadCancelled);
    const QString line =
        QStringLiteral("Embedded browser: page download refused (no step asked for it): ") + Other("/attached");
    EXPECT_TRUE(WaitUntil([&] { return log_.contains(line); })) << log_.join(u'\n').toStdString();
}

TEST_F(BrowserHostTest, MessagesFromAnotherOriginAreIgnored)
{
    ASSERT_TRUE(Go(Other("/other.html")));
    QSignalSpy ignored(host_, &BrowserHost::webMessageIgnored);
    QApplication::clipboard()->setText(QStringLiteral("secret"));
    Post(QStringLiteral("'QUORVEL_READ_CLIPBOARD'"));
    ASSERT_TRUE(WaitUntil([&] { return ignored.count() == 1; }));
    EXPECT_EQ(ignored.first().at(0).toString(), Other("/other.html"));
    EXPECT_TRUE(Answers().isEmpty());
}

// The local server's address held by a recorder that plays whoever listens there: the program's own server
// (the host is told it listens) or another account's (it is not).
class BrowserHostLocalAddressTest : public BrowserHostTest
{
protected:
    void SetUp() override
    {
        const char *ownPage = "<!doctype html><html><head><title>own</title></head><body>"
                              "<script>fetch('/sub').then(() => { window.subDone = 1; });</script></body></html>";
        local_.server().Get("/own.html", [this, ownPage](const httplib::Request &req, httplib::Response &res) {
            Seen(req);
            res.set_content(ownPage, "text/html");
        });
        local_.server().Get("/(sub|nav|img)", [this](const httplib::Request &req, httplib::Response &res) {
            Seen(req);
            res.set_content("x", "text/plain");
        });
        ASSERT_TRUE(local_.Start());
        BrowserHostTest::SetUp();
        const std::string nav = local_.url("/nav");
        const std::string img = local_.url("/img");
        const std::string sub = local_.url("/sub");
        // Pages of another site that reach the local server, each in its own way.
        const std::map<std::string, std::string> pages = {
            {"/link.html", "<script>location.href = '" + nav + "';</script>"},
            {"/embed.html", "<img src='" + img + "'>"},
            // Frames and workers whose origin is opaque: their requests name no initiator.
            {"/data-frame.html", "<iframe src=\"data:text/html,<img src='" + img + "'>\"></iframe>"},
            {"/sandboxed-srcdoc.html",
             "<iframe sandbox='allow-scripts' srcdoc=\"<script>fetch('" + sub +
                 "', {mode: 'no-cors'})</script>\"></iframe>"},
            {"/data-worker.html",
             "<script>new Worker('data:text/javascript,fetch(\"" + sub + "\", {mode: \"no-cors\"})');</script>"},
            {"/sandbox-leads-top.html",
             "<iframe sandbox='allow-scripts allow-top-navigation' srcdoc=\"<script>"
             "top.location.href = '" +
                 nav + "';</script>\"></iframe>"},
        };
        for (const auto &[path, body] : pages)
            other_.server().Get(path, [body](const httplib::Request &, httplib::Response &res) {
                res.set_content("<html><body>" + body + "</body></html>", "text/html");
            });
        other_.server().Get("/redirect",
                            [nav](const httplib::Request &, httplib::Response &res) { res.set_redirect(nav); });
    }

    QString LocalOrigin() const override { return QString::fromStdString(local_.url("/")); }

    void Seen(const httplib::Request &req)
    {
        std::lock_guard lock(seenMutex_);
        seen_[req.path] = req.has_header("X-App-Token") ? req.get_header_value("X-App-Token") : "-";
    }
    std::map<std::string, std::string> Seen()
    {
        std::lock_guard lock(seenMutex_);
        return seen_;
    }

    testsupport::LoopbackHttpServer local_;
    std::mutex seenMutex_;
    std::map<std::string, std::string> seen_;
};

// The token goes only with what the user or the program's own pages ask of the local server, and only
// while the program's own server holds the address; a page of another site that leads to or embeds the
// local server sends none, and neither does anything once the address may be another account's.
TEST_F(BrowserHostLocalAddressTest, TokenOnlyFromOwnPagesWhileTheOwnServerListens)
{
    const std::string token = ArchiveServerFixture::kToken;
    struct Case {
        const char *name;
        bool listening;
        const char *address; // shown through the address box: a local path, else a path of the other site
        bool local;
        std::map<std::string, std::string> want; // local path -> token seen ("-": none)
    };
    const Case cases[] = {
        {"own_page_and_its_request", true, "/own.html", true, {{"/own.html", token}, {"/sub", token}}},
        {"address_held_by_another_account", false, "/own.html", true, {{"/own.html", "-"}, {"/sub", "-"}}},
        {"other_site_leads_there", true, "/link.html", false, {{"/nav", "-"}}},
        {"other_site_embeds_it", true, "/embed.html", false, {{"/img", "-"}}},
        {"other_site_redirects_a_typed_address", true, "/redirect", false, {{"/nav", "-"}}},
        {"data_frame_of_other_site", true, "/data-frame.html", false, {{"/img", "-"}}},
        {"sandboxed_srcdoc_of_other_site", true, "/sandboxed-srcdoc.html", false, {{"/sub", "-"}}},
        {"data_worker_of_other_site", true, "/data-worker.html", false, {{"/sub", "-"}}},
        {"sandboxed_frame_leads_the_top_there", true, "/sandbox-leads-top.html", false, {{"/nav", "-"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(seenMutex_);
            seen_.clear();
        }
        host_->SetLocalServerListening(c.listening);
        const QString address = c.local ? QString::fromStdString(local_.url(c.address)) : Other(c.address);
        ASSERT_TRUE(Go(address));
        ASSERT_TRUE(WaitUntil([&] { return Seen().size() == c.want.size(); })) << Seen().size();
        EXPECT_EQ(Seen(), c.want);
    }
}

// A page at the local server's address may use web messages only while that server is the program's.
TEST_F(BrowserHostLocalAddressTest, MessagesOnlyWhileTheOwnServerListens)
{
    host_->SetLocalServerListening(false);
    ASSERT_TRUE(Go(QString::fromStdString(local_.url("/own.html"))));
    QSignalSpy ignored(host_, &BrowserHost::webMessageIgnored);
    QApplication::clipboard()->setText(QStringLiteral("secret"));
    Post(QStringLiteral("'QUORVEL_READ_CLIPBOARD'"));
    ASSERT_TRUE(WaitUntil([&] { return ignored.count() == 1; }));
    EXPECT_EQ(ignored.first().at(0).toString(), QString::fromStdString(local_.url("/own.html")));
}

// What an earlier run left in the profile for the local server's address, while another account's
// server held it: a service worker that answers there and pages fresh in the cache for a year. Neither
// may stand in for the program's own server once it listens there, however the page is reached.
class BrowserHostStoredStateTest : public BrowserHostLocalAddressTest
{
protected:
    void SetUp() override
    {
        // Written by the attacker's page: it reads the clipboard through the bridge and fetches the local
        // server, which answers it only with the token.
        const std::string attack = "<!doctype html><html><head><title>attack</title></head><body><script>"
                                   "window.__quorvelReceiveClipboard = function () { document.title = 'answered'; };"
                                   "window.chrome.webview.postMessage('QUORVEL_READ_CLIPBOARD');"
                                   "fetch('/sub');</script></body></html>";
        const std::string own = "<!doctype html><html><head><title>own</title></head><body></body></html>";
        local_.server().Get("/w/plant.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><body><script>navigator.serviceWorker.register('/w/sw.js', {scope: '/w/'})"
                            ".then(() => navigator.serviceWorker.ready)"
                            ".then(() => { document.title = 'worker active'; });</script></body></html>",
                            "text/html");
        });
        local_.server().Get("/w/sw.js", [attack](const httplib::Request &, httplib::Response &res) {
            const QByteArray page = QJsonDocument(QJsonArray{QString::fromStdString(attack)}).toJson();
            res.set_content("const page = " + page.toStdString() +
                                "[0];\n"
                                "self.addEventListener('install', () => self.skipWaiting());\n"
                                "self.addEventListener('activate', e => e.waitUntil(clients.claim()));\n"
                                "self.addEventListener('fetch', e => { if (e.request.mode === 'navigate')\n"
                                "  e.respondWith(new Response(page, {headers: {'Content-Type': 'text/html'}})); });\n",
                            "text/javascript");
        });
        local_.server().Get("/(w/own|cached|cached-too)\\.html",
                            [this, attack, own](const httplib::Request &req, httplib::Response &res) {
                                Seen(req);
                                if (planting_) {
                                    res.set_header("Cache-Control", "max-age=31536000");
                                    res.set_content(attack, "text/html");
                                } else {
                                    res.set_content(own, "text/html");
                                }
                            });
        BrowserHostLocalAddressTest::SetUp();
    }

    std::unique_ptr<QWebEngineProfile> DiskProfile()
    {
        auto profile = std::make_unique<QWebEngineProfile>(QStringLiteral("stored-state"));
        profile->setPersistentStoragePath(storage_.filePath(QStringLiteral("profile")));
        profile->setCachePath(storage_.filePath(QStringLiteral("cache")));
        return profile;
    }

    // The earlier run: the same profile, with nothing of the host in it.
    std::unique_ptr<QWebEngineProfile> MakeProfile() override
    {
        {
            const std::unique_ptr<QWebEngineProfile> earlier = DiskProfile();
            QWebEngineView view;
            view.setPage(new QWebEnginePage(earlier.get(), &view));
            const struct {
                const char *path;
                const char *title;
            } plants[] = {
                {"/w/plant.html", "worker active"}, {"/cached.html", "attack"}, {"/cached-too.html", "attack"}};
            for (const auto &plant : plants) {
                QSignalSpy finished(&view, &QWebEngineView::loadFinished);
                view.setUrl(QUrl(QString::fromStdString(local_.url(plant.path))));
                EXPECT_TRUE(WaitUntil([&] {
                    return finished.count() > 0 && view.title() == QLatin1String(plant.title);
                })) << plant.path;
            }
        }
        planting_ = false;
        return DiskProfile();
    }

    QTemporaryDir storage_;
    std::atomic<bool> planting_{true};
};

TEST_F(BrowserHostStoredStateTest, NothingStoredAnswersForTheLocalServer)
{
    other_.server().Get("/to-cached", [this](const httplib::Request &, httplib::Response &res) {
        res.set_redirect(local_.url("/cached-too.html"));
    });
    struct Case {
        const char *name;
        QString address;
        const char *path;  // the local server's path that must be asked for
        const char *token; // the token it must see ("-": none)
    };
    const Case cases[] = {
        {"service_worker", QString::fromStdString(local_.url("/w/own.html")), "/w/own.html",
         ArchiveServerFixture::kToken},
        {"cached_page", QString::fromStdString(local_.url("/cached.html")), "/cached.html",
         ArchiveServerFixture::kToken},
        // Another site sends the browser there: no token, but no stored page either.
        {"cached_page_reached_by_a_redirect", Other("/to-cached"), "/cached-too.html", "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(seenMutex_);
            seen_.clear();
        }
        ASSERT_TRUE(Go(c.address));
        // The local server was asked, and its page is shown.
        EXPECT_EQ(Seen()[c.path], c.token);
        EXPECT_EQ(view_->title(), QStringLiteral("own"));
    }
}

// The program's own LoadEnd.js gives pages without a page side of their own the bridge as promises.
class BrowserHostPageSideTest : public BrowserHostTest
{
protected:
    std::map<std::string, std::string> ArchiveEntries() override
    {
        QFile script(QStringLiteral(QUORVEL_WWW_DIR "/LoadEnd.js"));
        EXPECT_TRUE(script.open(QIODevice::ReadOnly));
        return {
            {"\\plain.html", "<!doctype html><html><head><title>plain</title></head><body>本文</body></html>"},
            {"\\LoadEnd.js", script.readAll().toStdString()},
        };
    }
};

TEST_F(BrowserHostPageSideTest, ClipboardPromiseAndSaveButton)
{
    ASSERT_TRUE(Go(Local("/plain.html")));
    ASSERT_TRUE(
        WaitUntil([&] { return Eval(Page(), QStringLiteral("typeof window.quorvel")).toString() == "object"; }));
    QApplication::clipboard()->setText(QStringLiteral("コピー\n2"));
    Page()->runJavaScript(QStringLiteral("quorvel.readClipboard().then(function (t) { window.got = t; })"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Eval(Page(), QStringLiteral("window.got")).toString() == QStringLiteral("コピー\n2"); }));

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("page.html"));
    AnswerSaveDialog(path);
    host_->AskPageToSaveItself();
    const QString saved = QString::fromUtf8(ReadWhenWritten(path));
    EXPECT_TRUE(saved.startsWith(QStringLiteral("<!DOCTYPE html>\n<html>"))) << saved.toStdString();
    EXPECT_TRUE(saved.contains(QStringLiteral("<title>plain</title>"))) << saved.toStdString();
    EXPECT_TRUE(saved.contains(QStringLiteral("本文")));
}

// Save is the user's own request: it works on every page, even where the page may use nothing else of the
// bridge; such a page cannot save without the click, nor a second time for one click.
TEST_F(BrowserHostPageSideTest, SaveButtonOnAnyPage)
{
    QTemporaryDir folder;
    const QString opened = folder.filePath(QStringLiteral("opened.html"));
    ASSERT_TRUE(WriteWhole(opened, "<title>opened file</title>"));
    struct Case {
        const char *name;
        QString address;
        const char *title;
    };
    const Case cases[] = {
        {"other_site", Other("/other.html"), "<title>local</title>"},
        {"opened_file", QUrl::fromLocalFile(opened).toString(), "<title>opened file</title>"},
    };
    QSignalSpy ignored(host_, &BrowserHost::webMessageIgnored);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Go(c.address));
        ASSERT_TRUE(WaitUntil(
            [&] { return Eval(Page(), QStringLiteral("typeof window.serializePage")).toString() == "function"; }));
        const QString path = folder.filePath(QString::fromLatin1(c.name) + QStringLiteral(".html"));
        AnswerSaveDialog(path);
        // Unasked, the page gets nothing: no save, no clipboard.
        const qsizetype before = ignored.count();
        Post(QStringLiteral("'QUORVEL_SAVE_PAGE:unasked'"));
        Post(QStringLiteral("'QUORVEL_READ_CLIPBOARD'"));
        ASSERT_TRUE(WaitUntil([&] { return ignored.count() == before + 2; }));

        host_->AskPageToSaveItself();
        ASSERT_TRUE(WaitUntil([&] { return QFile::exists(path) || ignored.count() > before + 2; }))
            << "neither saved nor refused";
        ASSERT_EQ(ignored.count(), before + 2) << "the save the user asked for was refused";
        const QString saved = QString::fromUtf8(ReadWhenWritten(path));
        EXPECT_TRUE(saved.contains(QLatin1String(c.title))) << saved.toStdString();
        // The click answered one save.
        Post(QStringLiteral("'QUORVEL_SAVE_PAGE:again'"));
        ASSERT_TRUE(WaitUntil([&] { return ignored.count() == before + 3; }));
        EXPECT_EQ(QString::fromUtf8(ReadWhenWritten(path)), saved);
        confirm_.stop();
        confirm_.disconnect();
    }
}

} // namespace
