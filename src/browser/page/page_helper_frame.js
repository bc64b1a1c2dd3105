    // Calls from the host reach a sub-frame once an ancestor's helper has probed it: the frame names itself
    // under the probe, then keeps one message pending on the "q7frame" channel; the host's reply to it is the
    // next call, and the call's answer goes out with the next pending message.
    var frameChannel = handlers && handlers.q7frame;
    if (frameChannel) (function () {
      var ask = frameChannel.postMessage.bind(frameChannel);
      var parse = JSON.parse;
      var fid = Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
      var agent = null, waiting = false;
      var model = function () { if (!agent) agent = makeAgent(); return agent; };
      var fromAncestor = function (source) {
        var w = window;
        for (var d = 0; d < 16 && w !== w.top; d++) {
          w = w.parent;
          if (source === w) return true;
        }
        return false;
      };
      var envelope = function (kind, fields) {
        var m = create(null);
        m.n = '__Q7_FRAME_SECRET__';
        m.k = kind;
        m.fid = fid;
        for (var key in fields) m[key] = fields[key];
        return stringify(m);
      };
      var wait = function (fields) {
        waiting = true;
        var sent;
        try { sent = ask(envelope('wait', fields || {})); } catch (e) { waiting = false; return; }
        Promise.resolve(sent).then(run, function () { waiting = false; });
      };
      var run = function (text) {
        var call = null;
        try { call = parse(String(text)); } catch (e) {}
        if (!call || typeof call !== 'object' || !call.id) { wait(); return; }
        Promise.resolve().then(function () {
          if (call.op === 'ping') return { pong: true, url: String(location.href) };
          if (call.op !== 'agent') throw new Error('unknown action ' + call.op);
          var a = call.args || {};
          return model().call(String(a.op), a.args || {});
        }).then(function (value) {
          wait({ id: call.id, ok: true, value: value === undefined ? null : value });
        }, function (e) {
          wait({ id: call.id, ok: false, error: String((e && e.message) || e) });
        });
      };
      // The frame's document is going (its iframe was removed, or it navigates): calls it holds fail at once.
      var named = false;
      window.addEventListener('pagehide', function () {
        if (!named) return;
        named = false;
        try { ask(envelope('bye', {})); } catch (x) {}
      }, true);
      window.addEventListener('message', function (e) {
        var d = e.data;
        if (!d || typeof d !== 'object' || typeof d.__q7probe !== 'string' || !fromAncestor(e.source)) return;
        e.stopImmediatePropagation();
        try {
          ask(envelope('hello', { probe: d.__q7probe.slice(0, 64), path: framePath(), doc: model().doc,
                                  url: String(location.href).slice(0, 2048) }));
        } catch (x) { return; }
        named = true;
        if (!waiting) wait();
      }, true);
    })();
    // A sub-frame about to ask for the camera or microphone: the page-world wrapper fires an event, and the
    // frame's origin is read here, in a world the page cannot reach.
    if (send) ['00', '01', '10', '11'].forEach(function (k) {
      window.addEventListener('q7permhint-' + k, function () {
        try {
          var hint = create(null);
          hint.n = '__Q7_FRAME_SECRET__';
          hint.t = 'permHint';
          hint.origin = String(location.origin);
          hint.audio = k[0] === '1';
          hint.video = k[1] === '1';
          send(stringify(hint));
        } catch (e) {}
      }, true);
    });
    // A passkey request of the sub-frame that failed (the page-world stand-in names it in an event): the tab
    // gets its notice as for the page's own, under this frame's address.
    if (send) ['get', 'create'].forEach(function (op) {
      ['UnknownError', 'SecurityError', 'NotAllowedError', 'NotSupportedError'].forEach(function (err) {
        window.addEventListener('q7passkey:' + op + ':' + err, function () {
          try {
            var failed = create(null);
            failed.n = '__Q7_FRAME_SECRET__';
            failed.t = 'framePasskey';
            failed.op = op;
            failed.err = err;
            failed.href = String(location.href).slice(0, 2048);
            send(stringify(failed));
          } catch (e) {}
        }, true);
      });
    });
    // Text typed into a sub-frame and not sent yet (an embedded editor, a card field) keeps the tab awake as
    // the page's own does. Only the user's typing counts, and the agent model's mark after it typed.
    if (send) (function () {
      var frameId = Math.random().toString(36).slice(2, 10);
      var reset = watchEdits(function (on) {
        try {
          var message = create(null);
          message.n = '__Q7_FRAME_SECRET__';
          message.t = 'frameEdits';
          message.on = on;
          message.f = frameId;
          message.frame = String(location.href);
          send(stringify(message));
        } catch (e) {}
      });
      window.addEventListener('submit', reset, true);
      window.addEventListener('pagehide', reset, true);
    })();
