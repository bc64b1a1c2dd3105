(function () {
  if (window.top === window) return;
  var md = window.MediaDevices;
  if (!md || typeof md.prototype.getUserMedia !== 'function') return;
  var own = md.prototype.getUserMedia, apply = Reflect.apply, dispatch = EventTarget.prototype.dispatchEvent;
  var Ev = Event, win = window;
  Object.defineProperty(md.prototype, 'getUserMedia', {
    configurable: false, writable: false,
    value: function getUserMedia(c) {
      try {
        apply(dispatch, win, [new Ev('q7permhint-' + (c && c.audio ? '1' : '0') + (c && c.video ? '1' : '0'))]);
      } catch (e) {}
      return apply(own, this, [c]);
    }
  });
})();