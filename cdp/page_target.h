#pragma once

#include <QString>

#include <map>
#include <utility>
#include <vector>

// Where a document came from: the address and port of the server that sent it, as the browser reported
// its response. An empty address when it did not come from a server (a service worker, a cache), or when
// no response of it was seen.
struct DocumentSource {
    QString Address; // "127.0.0.1", "[::1]", ...
    int Port = 0;
};

// A frame's current document: where it came from, and its origin as the browser reported the frame.
// A document that came from no server (a frame's first empty document, about:blank, about:srcdoc, a
// javascript: address's result, a blob: URL, which only a document of its own origin can make) was made
// by a document of the page (`FromMaker`): it has that document's source and origin, and a context of it
// has that source only where it has that origin. A document the browser took from what it fetched ahead
// for a speculation rule (`Prefetched`) came from the server of `Source` while the frame showed the
// document that asked for it, whose source and origin `Asker` holds.
struct FrameDocument {
    DocumentSource Source;
    QString Origin;
    bool FromMaker = false;
    bool Prefetched = false;
    struct AskingDocument {
        DocumentSource Source;
        QString Origin;
    } Asker;
};

// The program reads a page's text in a world of its own: the page's scripts share the document with it
// but not its objects, so nothing the page defines (a getter of innerText, a String.prototype.slice) runs
// in its place or changes what it computes.
inline const QString kProgramWorld = QStringLiteral("quorvel");

// Whether the page of an execution context may use the bridge and have the tokens. The page-trust unit
// (scripting/page_trust.h) alone writes it: once, when the context is made, and again only when the
// standing of its host changes.
enum class ContextStanding { Unjudged, Allowed, Refused };

// An execution context the browser reported, and what its page was when it was made.
struct ExecutionContextInfo {
    QString Origin;        // as the browser reported it
    DocumentSource Source; // of its frame's document
    ContextStanding Standing = ContextStanding::Unjudged;
    // The program's own world (kProgramWorld), no page's. The browser makes it anew in each document its
    // frame shows in the same renderer, and there reports for it the origin of the document before.
    bool ProgramWorld = false;
    // Its document came from no server: a document of the page made it (FrameDocument::FromMaker), and
    // `Source` is that maker's.
    bool FromMaker = false;
    // Its document came from what was fetched ahead, asked for by `Asker` (FrameDocument::Prefetched).
    bool Prefetched = false;
    FrameDocument::AskingDocument Asker;
    // The browser's own id of the context, unique across its processes (a number may come again from
    // another renderer): what an answer to the context names.
    QString UniqueId;
};

// Where a call of the "nativeHost" binding came from: the execution context that made it, and the flat
// session (or, for a message nested in another, the target) that reported it. What answers the call
// goes back to that context, and nowhere else.
struct BridgeCaller {
    int ContextId = 0;
    QString SessionId;       // the flat session that reported the call; empty for a nested message
    QString TargetId;        // the target whose session reported it, when known
    QString UniqueContextId; // the context's unique id, as the session knew it when the call came
};

// What the bridge's gate lets a call do.
enum class BridgeAdmission {
    Refused,
    // A page that may not use the bridge, but is the page the runner navigated: its step payload may end
    // the step, and nothing else.
    StepPayloadOnly,
    Allowed,
};

// The page target the session drives and what the session knows of it: its ids, its main frame, its
// execution contexts with their origins and the sources of their documents, and the contexts the
// bridge script went to. The session owns it (DevTools().Ui.Page) and its Reset starts it afresh; the
// session start and the message processing write it, the page tools and the scripting side read it. UI
// thread only.
struct PageTarget {
    QString TargetId;      // the attached page target
    QString SessionId;     // the page session id; empty while no session exists
    QString MainFrameId;   // the frame without a parent, from Page.frameNavigated
    QString MainFrameUrl;  // where that frame navigated to
    int MainContextId = 0; // the main frame's default execution context (0 = none yet)
    int ExecContextId = 0; // the context of the last binding call of a page the bridge allows (0 = none)
    std::map<int, ExecutionContextInfo> Contexts; // the reported contexts not destroyed, by id
    // A document's response not yet committed: the loader it belongs to, its source, and whether the
    // browser took it from what it fetched ahead.
    struct DocumentResponse {
        QString LoaderId;
        DocumentSource Source;
        bool Prefetched = false;
    };
    // Document responses not yet committed, by frame id.
    std::map<QString, DocumentResponse> DocumentResponses;
    // Each frame's current document, until the frame is detached.
    std::map<QString, FrameDocument> FrameDocuments;
    // The last documents the page's frames committed, by loader id, oldest first: one the back-forward
    // cache gives back is what it was when it was shown.
    std::vector<std::pair<QString, FrameDocument>> ShownDocuments;
    // Contexts the bridge script was sent to (true once sent). Only grows until the session's Reset: a
    // context id of the session is sent the script at most once.
    std::map<int, bool> BridgeInstalled;
    // Its renderer has crashed (Inspector.targetCrashed): nothing it was asked will be answered, until a
    // new document commits in its main frame.
    bool Crashed = false;
    // The JavaScript dialog open on the page ("alert \"text\""), which holds its scripts until someone
    // answers it; empty while none.
    QString OpenDialog;
    // How many documents the main frame has committed: the one it shows is number Documents. What a page
    // asked for (a capture) is made of that page or not at all.
    int Documents = 0;

    // What a reason for a wait that ran out adds when a dialog holds the page's scripts; empty otherwise.
    QString DialogNote() const
    {
        return OpenDialog.isEmpty() ? QString()
                                    : QStringLiteral(" (a JavaScript dialog is open on the page: ") + OpenDialog + u')';
    }

    // The main frame navigated: its contexts are gone with the old document.
    void MainFrameNavigated(const QString &frameId, const QString &url)
    {
        MainFrameId = frameId;
        MainFrameUrl = url;
        MainContextId = 0;
        ExecContextId = 0;
        Crashed = false;
        OpenDialog.clear();
        ++Documents;
    }
};
