#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineView>

class QWebEngineProfile;

// The main window's embedded browser. Its profile lives in a subfolder of the browser profile folder, so
// the embedded and the external browser never share one. Creation is started explicitly and completes
// through the event loop; a navigation asked for while the creation runs is carried out after the
// completion handler has returned. UI thread only.
class TEdgeBrowser : public QWebEngineView
{
    Q_OBJECT
public:
    explicit TEdgeBrowser(QWidget *parent = nullptr);
    ~TEdgeBrowser() override;

    // The user-data folder; its subfolder "embedded" holds this view's profile. Set before CreateWebView.
    void SetUserDataFolder(const QString &folder) { userDataFolder_ = folder; }
    const QString &UserDataFolder() const { return userDataFolder_; }

    // Starts the creation; `completed` runs from the event loop with true when the view is ready.
    // Throws std::runtime_error when the creation cannot be started.
    void CreateWebView();
    bool WebViewCreated() const { return created_; }

    // Navigates now, or once the creation has completed.
    void Navigate(const QString &address);
    // The address last asked for (pending or carried out).
    const QString &RequestedAddress() const { return requested_; }

signals:
    void createWebViewCompleted(bool succeeded);

private:
    void CompleteCreation();

    QString userDataFolder_;
    QWebEngineProfile *profile_ = nullptr;
    bool creating_ = false;
    bool created_ = false;
    QString requested_;
    bool navigationPending_ = false;
};
