/*
 * Holds the page script behind window.external and window.excmd, and the filter for its line ends.
 * callNative gives a call a random id, keeps the promise's callbacks in pending under it and
 * passes the JSON text to window.nativeHost. The answer arrives through window.__external_resolve,
 * which removes the entry before it settles the promise, so each call is settled once; an id
 * unknown here goes to the resolver of an earlier evaluation. The size check passes a call of up
 * to 1,397,418 characters on length alone (8,384,512 bytes at 6 a character) and counts longer
 * ones character by character.
 */
#include "cdp/bridge_script.h"

// Every method but GetGlobalVarSync and GetLocation sends {id, method, params} through the binding and
// returns a promise that the application settles with window.__external_resolve(id, ok, payload).
const char *const g_BridgeScript = R"JS((function () {
  'use strict';

  // Calls waiting for their answer, by call id. Private to this evaluation of the script.
  var pending = new Map();

  window.__GV = window.__GV || {};
  window.excmd = window.excmd || {};

  function asText(x) { return String(x); }
  function textOrEmpty(x) { return String(x || ''); }

  function newCallId() { return Math.random().toString(36).slice(2); }

  // The browser reports a call as a message that holds the call text escaped once more, and the
  // application drops a message of more than 8 MiB unread, so the call would never be answered. At most
  // the bytes below are left for the escaped text (the rest of the message takes less than 4 KiB); each
  // character counts as the most the browser writes for it: 2 bytes for a quote or backslash, 6 for a
  // character outside printable ASCII (written as a \u escape), 1 for any other.
  var MAX_CALL_BYTES = 8 * 1024 * 1024 - 4096;
  function tooLarge(text) {
    if (text.length * 6 <= MAX_CALL_BYTES) return false;
    var bytes = 0;
    for (var i = 0; i < text.length && bytes <= MAX_CALL_BYTES; i++) {
      var c = text.charCodeAt(i);
      bytes += c === 0x22 || c === 0x5c ? 2 : c >= 0x20 && c < 0x7f ? 1 : 6;
    }
    return bytes > MAX_CALL_BYTES;
  }

  function callNative(method, params) {
    var id = newCallId();
    var call = JSON.stringify({ id: id, method: method, params: params || {} });
    return new Promise(function (resolve, reject) {
      if (tooLarge(call)) {
        reject({ error: 'call too large', method: method, id: id });
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (typeof window.nativeHost === 'function') {
        window.nativeHost(call);
      } else {
        pending.delete(id);
        console.log('NATIVE:' + call);
        reject({ error: 'nativeHost not available', method: method, id: id });
      }
    });
  }

  // The script may be evaluated once more in a document it already runs in (the application installs it
  // in each new main context too): the calls made through the earlier evaluation are answered to it.
  var earlier = window.__external_resolve;
  window.__external_resolve = function (id, ok, payload) {
    var entry = pending.get(id);
    if (!entry) {
      if (typeof earlier === 'function') earlier(id, ok, payload);
      return;
    }
    pending.delete(id);
    if (ok) entry.resolve(payload); else entry.reject(payload);
  };

  window.external = {
    SetGlobalVar: function (name, value) {
      var v = (value === null || value === undefined) ? '' : String(value);
      window.__GV[name] = v;
      return callNative('SetGlobalVar', { key: asText(name), value: v });
    },
    GetGlobalVar: function (name) {
      return callNative('GetGlobalVar', { key: asText(name) });
    },
    GetGlobalVarSync: function (name) {
      var v = window.__GV[name];
      return typeof v === 'string' ? v : '';
    },
    ExecuteNative: function (name) {
      return callNative('ExecuteNative', { key: asText(name) });
    },
    execScript: function (name) {
      return callNative('execScript', { key: asText(name) });
    },
    SaveToPDF: function (path) {
      return callNative('SaveToPDF', { path: textOrEmpty(path) });
    },
    SaveToPNG: function (path) {
      return callNative('SaveToPNG', { path: textOrEmpty(path) });
    },
    RunProgram: function (exe, arg) {
      return callNative('RunProgram', { exe: textOrEmpty(exe), args: textOrEmpty(arg) });
    },
    DownloadFile: function (url, path) {
      return callNative('DownloadFile', { url: textOrEmpty(url), path: textOrEmpty(path) });
    },
    Quit: function () {
      return callNative('Quit', {});
    },
    ShowDevTools: function () {
      return callNative('ShowDevTools', {});
    },
    GetPDFText: function () {
      return callNative('GetPDFText', {});
    },
    SavePDFText: function (path) {
      return callNative('SavePDFText', { path: textOrEmpty(path) });
    },
    OpenPDF: function (path) {
      return callNative('OpenPDF', { path: textOrEmpty(path) });
    },
    OpenPDF2: function (path1, path2) {
      return callNative('OpenPDF2', { path1: textOrEmpty(path1), path2: textOrEmpty(path2) });
    },
    PDFtoText: function (path1, path2) {
      return callNative('PDFtoText', { path1: textOrEmpty(path1), path2: textOrEmpty(path2) });
    },
    RiskCheckFile: function (path1, path2, promptName) {
      return callNative('RiskCheckFile', {
        path1: textOrEmpty(path1),
        path2: textOrEmpty(path2),
        promptName: String(promptName || 'prompt1.txt')
      });
    },
    CDP: function (method, params, sessionId) {
      return callNative('CDP', {
        cdpMethod: textOrEmpty(method),
        cdpParams: params || {},
        sessionId: textOrEmpty(sessionId)
      });
    },
    GetLocation: function () {
      return Promise.resolve(location.href);
    }
  };

  window.excmd.stepDone = function () {
    return callNative('StepDone', {});
  };
  window.excmd.stepFail = function (err) {
    return callNative('StepFail', { error: String(err || '') });
  };

  console.log('CDP external bridge installed (all methods wired)');
})();
)JS";

// Works on its own copy, so the caller's text keeps its CRs. A text without CRs comes back
// unchanged, and so does an empty one; filtering twice gives the same as filtering once.
// InstallBridgeForContext does not go through here: it evaluates g_BridgeScript directly.
QString BridgeScriptSource(const QString &script)
{
    QString text = script;
    // Removes every CR character, not only one before an LF: CR LF becomes LF, while a lone CR
    // vanishes and joins the text on both sides. The LFs have to stay, because the script holds //
    // comments and the first of them would otherwise swallow all the code after it. An escape
    // spelled as a backslash and the letter r is two ordinary characters and is not touched.
    text.remove(u'\r');
    return text;
}
