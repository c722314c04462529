#include "browser/browser_host.h"

#include "archive/data_archive.h"
#include "browser/browser_bridge_objects.h"
#include "browser/data_archive_open.h"
#include "browser/load_end_script.h"
#include "browser/navigation_guard.h"
#include "browser/page_images.h"
#include "platform/atomic_file.h"
#include "platform/modal_boxes.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <exception>

namespace {
const QLatin1String kSavePagePrefix("QUORVEL_SAVE_PAGE:");
} // namespace

TMhtmlImageCompletedHandler::TMhtmlImageCompletedHandler(BrowserHost *form) : Form(form) {}

void TMhtmlImageCompletedHandler::Invoke(bool ok, const QString &mhtml)
{
    AssertUiThread("TMhtmlImageCompletedHandler::Invoke");
    if (invoked_)
        return;
    invoked_ = true;
    if (Form)
        Form->OnMhtmlSnapshotCompleted(ok, mhtml);
}

void StartMhtmlSnapshot(QWebEnginePage *page, const QString &folder,
                        const std::shared_ptr<TMhtmlImageCompletedHandler> &handler)
{
    AssertUiThread("StartMhtmlSnapshot");
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".mhtml");
    const QString path = QDir(folder).filePath(name);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        page->profile(), &QWebEngineProfile::downloadRequested, page,
        [handler, path, name, connection](QWebEngineDownloadRequest *download) {
            if (!download->isSavePageDownload() || download->downloadFileName() != name)
                return;
            QObject::disconnect(*connection);
            download->accept();
            QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, download,
                             [handler, path, download] {
                                 if (!download->isFinished())
                                     return;
                                 QFile file(path);
                                 const bool ok = download->state() == QWebEngineDownloadRequest::DownloadCompleted &&
                                     file.open(QIODevice::ReadOnly);
                                 const QString mhtml = ok ? QString::fromUtf8(file.readAll()) : QString();
                                 file.close();
                                 QFile::remove(path);
                                 handler->Invoke(ok, mhtml);
                             });
        });
    // The engine reports a save that never starts by nothing at all: past the deadline the snapshot
    // counts as failed, and a late end is dropped.
    QTimer::singleShot(kSnapshotTimeoutMs, page, [handler, connection] {
        QObject::disconnect(*connection);
        handler->Invoke(false, QString());
    });
    page->save(path, QWebEngineDownloadRequest::MimeHtmlSaveFormat);
}

BrowserHost::BrowserHost(QWebEngineView *browser, QLineEdit *edit3, QLineEdit *edit1, FileDialogSource openDialog,
                         FileDialogSource saveDialog, QObject *parent)
    : QObject(parent), browser_(browser), edit3_(edit3), edit1_(edit1), openDialog_(std::move(openDialog)),
      saveDialog_(std::move(saveDialog))
{}

namespace {

// True when the user picked a file in `dialog`; in a run nobody answers, the dialog is cancelled.
bool ChoseFile(QFileDialog &dialog, const QString &what)
{
    return RunModalBox(dialog, what, QDialog::Rejected, QStringLiteral("Cancel"), QDialog::Rejected) ==
        QDialog::Accepted &&
        !dialog.selectedFiles().isEmpty();
}

} // namespace

BrowserHost::~BrowserHost()
{
    if (!snapshotFolder_.isEmpty())
        QDir(snapshotFolder_).removeRecursively();
}

QString BrowserHost::EdgeBrowser1CreateWebViewCompleted(bool succeeded, const QString &exePath, const QString &iniPath)
{
    AssertUiThread("BrowserHost::EdgeBrowser1CreateWebViewCompleted");
    if (!succeeded) {
        const QString text = QStringLiteral("WebView2 の初期化に失敗しました");
        QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok,
                        browser_ ? browser_->window() : nullptr);
        RunModalBox(box, text, QMessageBox::Ok, QStringLiteral("OK"), QMessageBox::Ok);
    } else if (browser_ && browser_->page()) {
        ApplySettings();
        InstallWebMessageBridge();
        connect(browser_->page(), &QWebEnginePage::navigationRequested, this,
                [this](QWebEngineNavigationRequest &request) { EdgeBrowser1NavigationStarting(request); });
        connect(browser_, &QWebEngineView::loadFinished, this,
                [this](bool ok) { EdgeBrowser1NavigationCompleted(ok); });
        // A Save click answers the page it was made in, not the next one.
        connect(browser_, &QWebEngineView::loadStarted, this, [this] { saveAsked_ = false; });
    }
    return OpenProgramArchive(exePath, iniPath);
}

void BrowserHost::ApplySettings()
{
    QWebEnginePage *page = browser_->page();
    QWebEngineProfile *profile = page->profile();
    // What another account's server at the local address stored in a run when it held the port must not
    // speak for the program's own pages in a later run. Its answers there could sit in the cache, fresh for
    // a year, and be shown in place of the program's server however the page is reached (the engine
    // applies no header of ours to a redirect): the cache lives only as long as the run.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    interceptor_ = new AppTokenInterceptor(appToken_, localOrigin_, localServerListening_, this);
    profile->setUrlRequestInterceptor(interceptor_);
    // The engine asks the cookie filter also before an origin may use storage or service workers: the
    // local server's address keeps none, so neither a worker that would answer in the server's place nor
    // stored data or cookies outlive such a run. Called on the engine's threads; the origin is a copy.
    profile->cookieStore()->setCookieFilter(
        [local = localOrigin_](const QWebEngineCookieStore::FilterRequest &request) {
            return !SameOrigin(request.origin, local);
        });
    // A download the page starts by itself is no step's: it is refused and logged (the engine would cancel
    // it unseen). Only the program's own page snapshots, saves of the page, are taken, by their handler.
    connect(profile, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest *download) {
        if (download->isSavePageDownload())
            return;
        AppendLog(QStringLiteral("Embedded browser: page download refused (no step asked for it): ") +
                  LogExcerpt(download->url().toString()));
        download->cancel();
    });
    // No context menu, and no DevTools: the view offers neither unless asked to.
    browser_->setContextMenuPolicy(Qt::NoContextMenu);
    if (!TrimControl(userAgent_).isEmpty())
        profile->setHttpUserAgent(userAgent_);
}

void BrowserHost::InstallWebMessageBridge()
{
    QWebEnginePage *page = browser_->page();
    port_ = new WebMessagePort(this);
    connect(port_, &WebMessagePort::received, this, &BrowserHost::OnWebMessage);
    auto *channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("quorvelWebView"), port_);
    page->setWebChannel(channel);
    QWebEngineScript shim;
    shim.setName(QStringLiteral("quorvel-webview-shim"));
    shim.setSourceCode(WebMessageShimScript());
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    page->scripts().insert(shim);
}

bool BrowserHost::IsLocalPage(const QUrl &url) const
{
    return localServerListening_->load() && SameOrigin(url, localOrigin_);
}

void BrowserHost::OnWebMessage(const QString &message)
{
    const QUrl shown = browser_ && browser_->page() ? browser_->page()->url() : QUrl();
    // Other pages may only answer the Save button: the user asked for it and confirms the file.
    if (!IsLocalPage(shown) && !(saveAsked_ && message.startsWith(kSavePagePrefix))) {
        emit webMessageIgnored(shown.toString());
        return;
    }
    EdgeBrowser1WebMessageReceived(message);
}

void BrowserHost::EdgeBrowser1NavigationStarting(QWebEngineNavigationRequest &request)
{
    AssertUiThread("BrowserHost::EdgeBrowser1NavigationStarting");
    if (!request.isMainFrame())
        return;
    const QString uri = request.url().toString();
    if (IsRefusedAddress(uri)) {
        request.reject();
        AppendLog(QStringLiteral("禁止ナビゲーション: ") + uri);
    }
}

void BrowserHost::EdgeBrowser1NavigationCompleted(bool isSuccess)
{
    AssertUiThread("BrowserHost::EdgeBrowser1NavigationCompleted");
    if (!isSuccess) {
        AppendLog(QStringLiteral("ページ読込みに失敗しました"));
        return;
    }
    try {
        RunLoadEndScript();
    } catch (const std::exception &e) {
        // A damaged archive entry: this navigation's address-box update is skipped, the next one tries again.
        AppendLog(QStringLiteral("EdgeBrowser1NavigationCompleted Error: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (edit3_ && browser_)
        edit3_->setText(browser_->url().toString());
}

void BrowserHost::RunLoadEndScript()
{
    AssertUiThread("BrowserHost::RunLoadEndScript");
    if (!browser_ || !archiveLock_)
        return;
    const QString text = ReadLoadEndScript(g_DataArchive, *archiveLock_);
    if (TrimControl(text).isEmpty())
        return;
    browser_->page()->runJavaScript(text);
}

void BrowserHost::NavigateToTypedAddress()
{
    AssertUiThread("BrowserHost::NavigateToTypedAddress");
    const QString address = TrimControl(edit3_->text());
    if (IsRefusedAddress(address))
        return;
    browser_->setUrl(QUrl(address));
}

void BrowserHost::NavigateOnEnterKey(int &key)
{
    AssertUiThread("BrowserHost::NavigateOnEnterKey");
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return;
    const QString address = TrimControl(edit3_->text());
    key = 0;
    if (IsRefusedAddress(address))
        return;
    browser_->setUrl(QUrl(address));
}

void BrowserHost::SelectOpenedFileAddress()
{
    AssertUiThread("BrowserHost::SelectOpenedFileAddress");
    if (edit1_)
        edit1_->selectAll();
}

void BrowserHost::PrintPage()
{
    AssertUiThread("BrowserHost::PrintPage");
    if (!browser_ || !browser_->page())
        return;
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    QPrintDialog dialog(printer.get(), browser_);
    if (RunModalBox(dialog, QStringLiteral("print dialog"), QDialog::Rejected, QStringLiteral("Cancel"),
                    QDialog::Rejected) != QDialog::Accepted)
        return;
    // The printer must live until the page has been printed.
    printer_ = std::move(printer);
    connect(
        browser_, &QWebEngineView::printFinished, this, [this](bool) { printer_.reset(); }, Qt::SingleShotConnection);
    browser_->print(printer_.get());
}

void BrowserHost::OpenLocalFile()
{
    AssertUiThread("BrowserHost::OpenLocalFile");
    QFileDialog *dialog = openDialog_ ? openDialog_() : nullptr;
    if (!dialog || !ChoseFile(*dialog, QStringLiteral("open-file dialog")))
        return;
    const QString url = OpenedFileUrl(dialog->selectedFiles().constFirst());
    browser_->setUrl(QUrl(url));
    if (edit1_)
        edit1_->setText(url);
}

void BrowserHost::AskPageToSaveItself()
{
    AssertUiThread("BrowserHost::AskPageToSaveItself");
    if (!browser_ || !browser_->page())
        return;
    saveAsked_ = true;
    browser_->page()->runJavaScript(QStringLiteral("serializePage()"));
}

void BrowserHost::EdgeBrowser1WebMessageReceived(const QString &message)
{
    AssertUiThread("BrowserHost::EdgeBrowser1WebMessageReceived");
    static const QString kImagePrefix = QStringLiteral("QUORVEL_GET_IMAGE_BASE64:");
    if (message.startsWith(kImagePrefix)) {
        const QString rest = message.mid(kImagePrefix.size());
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return;
        const TImageRequest request{rest.left(colon), rest.mid(colon + 1), false};
        if (MhtmlCache.isEmpty()) {
            PendingImageRequests.push_back(request);
            RequestMhtmlSnapshot();
        } else {
            HandleImageBase64Request(request);
        }
    } else if (message == QLatin1String("QUORVEL_READ_CLIPBOARD")) {
        const QString text = QApplication::clipboard() ? QApplication::clipboard()->text() : QString();
        if (browser_ && browser_->page())
            browser_->page()->runJavaScript(ClipboardAnswerScript(text));
    } else if (message.startsWith(kSavePagePrefix)) {
        saveAsked_ = false;
        const QByteArray content = message.mid(kSavePagePrefix.size()).toUtf8();
        QFileDialog *dialog = saveDialog_ ? saveDialog_() : nullptr;
        if (!dialog || !ChoseFile(*dialog, QStringLiteral("save dialog for the page")))
            return;
        // Written beside the chosen file and swapped in once whole: a failed save keeps what was there.
        const QString path = dialog->selectedFiles().constFirst();
        if (QString error; !ReplaceFileAtomically(path, content, &error))
            AppendLog(QStringLiteral("Save Error: ") + path + QStringLiteral(": ") + error);
    }
}

void BrowserHost::HandleImageBase64Request(const TImageRequest &request)
{
    AssertUiThread("BrowserHost::HandleImageBase64Request");
    QString data = FindImageInMhtml(MhtmlCache, request.Url);
    if (data.isEmpty() && !request.Retried) {
        TImageRequest again = request;
        again.Retried = true;
        MhtmlCache.clear();
        PendingImageRequests.push_back(again);
        RequestMhtmlSnapshot();
        return;
    }
    if (data.isEmpty())
        data = DownloadImageAsDataUrl(request.Url);
    SendImageBase64ToPage(request, data);
}

void BrowserHost::RequestMhtmlSnapshot()
{
    AssertUiThread("BrowserHost::RequestMhtmlSnapshot");
    if (SnapshotPending)
        return;
    if (!browser_ || !browser_->page())
        return;
    if (snapshotFolder_.isEmpty()) {
        QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("quorvel-mhtml-XXXXXX")));
        folder.setAutoRemove(false);
        if (folder.isValid())
            snapshotFolder_ = folder.path();
    }
    if (snapshotFolder_.isEmpty()) {
        // Nowhere to put the snapshot: the call is refused, and the queue is answered empty at once.
        std::vector<TImageRequest> queued;
        queued.swap(PendingImageRequests);
        for (const TImageRequest &request : queued)
            SendImageBase64ToPage(request, QString());
        return;
    }
    SnapshotPending = true;
    StartMhtmlSnapshot(browser_->page(), snapshotFolder_, std::make_shared<TMhtmlImageCompletedHandler>(this));
}

void BrowserHost::OnMhtmlSnapshotCompleted(bool ok, const QString &mhtml)
{
    AssertUiThread("BrowserHost::OnMhtmlSnapshotCompleted");
    SnapshotPending = false;
    if (ok)
        MhtmlCache = UnfoldMhtml(mhtml);
    std::vector<TImageRequest> queued;
    queued.swap(PendingImageRequests);
    for (const TImageRequest &request : queued)
        HandleImageBase64Request(request);
}

void BrowserHost::SendImageBase64ToPage(const TImageRequest &request, const QString &data)
{
    AssertUiThread("BrowserHost::SendImageBase64ToPage");
    if (!browser_ || !browser_->page())
        return;
    browser_->page()->runJavaScript(ImageAnswerScript(request.Id, data));
}
