// Connects the page to its window's bridge before any page script runs.
// Expects window.__QM_LABEL__ to be set just before this file.
(function () {
  "use strict";
  if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
    return;
  }
  // One web channel per document: a second one on the same transport would
  // take the first one's answers (the engine has run a gone page's scripts
  // in a later page). The window still knows who calls: it is its channel.
  if (window.__QM_READY__) {
    console.warn("the shell's scripts ran again in this document; this run is ignored");
    return;
  }
  window.__QM_READY__ = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      window.__QM_BRIDGE__ = channel.objects.bridge;
      // A page that does not say so soon after its load is loaded again.
      channel.objects.bridge.connected();
      resolve(channel.objects.bridge);
    });
  });

  // Frameless windows: an element marked data-drag-region moves the window.
  document.addEventListener("mousedown", function (event) {
    if (event.button !== 0 || event.detail > 1) return;
    var target = event.target;
    if (!(target instanceof Element)) return;
    var region = target.closest("[data-drag-region]");
    if (!region) return;
    if (target.closest("button, a, input, textarea, select, [data-no-drag]")) return;
    event.preventDefault();
    window.__QM_READY__.then(function (bridge) { bridge.startDrag(); });
  });
})();
