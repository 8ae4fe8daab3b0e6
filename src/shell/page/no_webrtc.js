// The pages make no peer-to-peer connections: without the constructors a
// script cannot even ask for one. A frame used the moment it is made still
// has them; the web engine's switches keep its sockets from reaching anything.
(function () {
  "use strict";
  ["RTCPeerConnection", "webkitRTCPeerConnection"].forEach(function (name) {
    delete window[name];
  });
})();
