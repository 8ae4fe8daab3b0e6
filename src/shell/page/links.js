// Links to other origins open in the desktop's default handler instead of
// navigating the window.
(function () {
  "use strict";
  // Once per document, or a click would open its link as often as this ran.
  if (window.__QM_LINKS__) return;
  Object.defineProperty(window, "__QM_LINKS__", { value: true });
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var target = event.target;
    if (!(target instanceof Element)) return;
    var link = target.closest("a");
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    if (url.origin === window.location.origin || schemes.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    if (!window.__QM_READY__) return;
    window.__QM_READY__.then(function (bridge) {
      bridge.call(-1, "plugin:opener|open_url", JSON.stringify({ url: url.href }));
    });
  });
})();
