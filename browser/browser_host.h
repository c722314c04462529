#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QFileDialog;
class QLineEdit;
class QPrinter;
class QWebEngineNavigationRequest;
class QWebEnginePage;
class QWebEngineView;
class AppTokenInterceptor;
class WebMessagePort;

// A page image request waiting for the MHTML snapshot of the embedded browser.
struct TImageRequest {
    QString Id;
    QString Url;
    bool Retried = false;
};

class BrowserHost;

// Carries the end of one MHTML snapshot to the host that asked for it, once; a host that is gone by
// then is not reached. Shared by the snapshot's callbacks, freed with the last of them. UI thread.
class TMhtmlImageCompletedHandler
{
public:
    explicit TMhtmlImageCompletedHandler(BrowserHost *form);
    // `ok` false: the snapshot failed and `mhtml` is empty. Later calls do nothing.
    void Invoke(bool ok, const QString &mhtml);

private:
    QPointer<BrowserHost> Form;
    bool invoked_ = false;
};

// How long a snapshot may take before it counts as failed.
inline constexpr int kSnapshotTimeoutMs = 30000;

// Saves `page` as MHTML into a new file of `folder` and hands the text (read, then the file removed) to
// `handler`, or a failure when the save fails or does not end within kSnapshotTimeoutMs.
void StartMhtmlSnapshot(QWebEnginePage *page, const QString &folder,
                        const std::shared_ptr<TMhtmlImageCompletedHandler> &handler);

// The main window's embedded browser: its set-up, the address guard and the toolbar, the archive's
// LoadEnd.js after each navigation, and the page bridge through web messages. UI thread only.
class BrowserHost : public QObject
{
    Q_OBJECT
public:
    // The controls belong to the main window and outlive this host.
    // The file dialogs are asked for when a click or a page needs one (they may be made then).
    using FileDialogSource = std::function<QFileDialog *()>;
    BrowserHost(QWebEngineView *browser, QLineEdit *edit3, QLineEdit *edit1, FileDialogSource openDialog,
                FileDialogSource saveDialog, QObject *parent = nullptr);
    ~BrowserHost() override;

    // Set before the view's creation completes.
    void SetAppToken(const QString &token) { appToken_ = token; }
    void SetUserAgent(const QString &userAgent) { userAgent_ = userAgent; }
    void SetArchiveLock(std::mutex *lock) { archiveLock_ = lock; }
    // The only origin that gets the access token and whose pages may use every web message.
    void SetLocalServerOrigin(const QUrl &origin) { localOrigin_ = origin; }
    // Whether the program's own local server listens on that origin now; until it does (and when it
    // could not bind it, or has stopped) nothing there is the program's: no token goes there and its
    // pages' web messages are ignored. Off at start.
    void SetLocalServerListening(bool listening) { localServerListening_->store(listening); }

    // The view has been created (`succeeded` false: it could not be): applies the browser settings and
    // opens the archive appended to the executable `exePath` (password from `iniPath`). Returns the
    // logged line that says the built-in pages are missing when it could not be opened, else nothing.
    QString EdgeBrowser1CreateWebViewCompleted(bool succeeded, const QString &exePath, const QString &iniPath);
    void EdgeBrowser1NavigationStarting(QWebEngineNavigationRequest &request);
    void EdgeBrowser1NavigationCompleted(bool isSuccess);
    // One web message of a local page; of other pages only the answer to a Save click gets here.
    void EdgeBrowser1WebMessageReceived(const QString &message);

    // The toolbar's work; the main window's handlers of the same controls forward here.
    // Go: opens the address in the address box unless the guard refuses it.
    void NavigateToTypedAddress();
    // Enter in any of the address or mail boxes navigates as Go does; sets `key` to 0 when it was consumed.
    void NavigateOnEnterKey(int &key);
    // Entering the address box selects the text of the hidden box that Open writes.
    void SelectOpenedFileAddress();
    // Print: the print dialog, then the page to the printer chosen.
    void PrintPage();
    // Open: a local file chosen in the open dialog, shown in the view.
    void OpenLocalFile();
    // Save: asks the page to serialize itself; its answer arrives as a web message.
    void AskPageToSaveItself();

    void RunLoadEndScript();

    void HandleImageBase64Request(const TImageRequest &request);
    void RequestMhtmlSnapshot();
    void OnMhtmlSnapshotCompleted(bool ok, const QString &mhtml);
    void SendImageBase64ToPage(const TImageRequest &request, const QString &data);

    QString MhtmlCache;
    bool SnapshotPending = false;
    std::vector<TImageRequest> PendingImageRequests;

signals:
    // A web message from a page outside the local server, dropped unread (all but the page's answer
    // to a Save click).
    void webMessageIgnored(const QString &pageUrl);

private:
    void ApplySettings();
    void InstallWebMessageBridge();
    void OnWebMessage(const QString &message);
    bool IsLocalPage(const QUrl &url) const;

    QWebEngineView *browser_;
    QLineEdit *edit3_;
    QLineEdit *edit1_;
    FileDialogSource openDialog_;
    FileDialogSource saveDialog_;
    QString appToken_;
    QString userAgent_;
    std::mutex *archiveLock_ = nullptr;
    QUrl localOrigin_{QStringLiteral("http://127.0.0.1:8080")};
    std::shared_ptr<std::atomic<bool>> localServerListening_ = std::make_shared<std::atomic<bool>>(false);
    AppTokenInterceptor *interceptor_ = nullptr;
    WebMessagePort *port_ = nullptr;
    std::unique_ptr<QPrinter> printer_;
    // Save was clicked and the page shown has not answered yet: one page save is taken from any page.
    bool saveAsked_ = false;
    QString snapshotFolder_;
};
