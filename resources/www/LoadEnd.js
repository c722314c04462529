// Runs in every page of the embedded browser once it has loaded.
(function () {
  'use strict';
  window.__quorvelLoadEnd = true;
})();
