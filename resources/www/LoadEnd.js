// Runs in every page of the embedded browser once it has loaded. It gives the page the program's
// side of the web messages as promises. Only the program's own pages get answers, except for the
// save that the toolbar's Save button asks any page for.
(function () {
  'use strict';
  window.__quorvelLoadEnd = true;
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.quorvel) return;

  var clipboardWaiters = [];
  var imageWaiters = {};
  var nextKey = 1;

  window.__quorvelReceiveClipboard = function (text) {
    var waiters = clipboardWaiters;
    clipboardWaiters = [];
    waiters.forEach(function (resolve) { resolve(text); });
  };

  window.__quorvelReceiveImageBase64 = function (key, dataUrl) {
    var waiter = imageWaiters[key];
    delete imageWaiters[key];
    if (waiter) {
      if (dataUrl) waiter.resolve(dataUrl);
      else waiter.reject(new Error('image not available'));
    }
  };

  window.quorvel = {
    // The clipboard's text.
    readClipboard: function () {
      return new Promise(function (resolve) {
        clipboardWaiters.push(resolve);
        if (clipboardWaiters.length === 1) webview.postMessage('QUORVEL_READ_CLIPBOARD');
      });
    },
    // One of the page's images as a data URL; rejected when it cannot be had.
    getImageBase64: function (url) {
      return new Promise(function (resolve, reject) {
        var key = 'img' + (nextKey++);
        imageWaiters[key] = { resolve: resolve, reject: reject };
        webview.postMessage('QUORVEL_GET_IMAGE_BASE64:' + key + ':' + String(url));
      });
    },
    // Asks the program to save `content` into a file that the user picks.
    savePage: function (content) {
      webview.postMessage('QUORVEL_SAVE_PAGE:' + String(content));
    }
  };

  // The toolbar's Save button calls serializePage(); a page without its own saves its markup.
  if (typeof window.serializePage !== 'function') {
    window.serializePage = function () {
      window.quorvel.savePage('<!DOCTYPE html>\n' + document.documentElement.outerHTML);
    };
  }
})();
