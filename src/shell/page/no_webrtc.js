// The pages make no peer-to-peer connections: without the constructors a
// script cannot even ask for one. A frame or window used the moment it is
// made still has them; the web engine's switches, and its sockets' refusal of
// every network address (shell/engine_sockets.h), keep them from reaching
// anything.
(function () {
  "use strict";
  ["RTCPeerConnection", "webkitRTCPeerConnection"].forEach(function (name) {
    delete window[name];
  });
})();
