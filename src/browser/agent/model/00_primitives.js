// The agent page model: the outline an agent reads (roles, names, states, refs) and the page operations it
// asks for (click, type, press, ...). It runs inside the page helper's isolated script world of a tab's top
// document: it shares the DOM with the page, but none of the page's globals. Every DOM primitive it uses is
// taken once, here, from this world's own prototypes, so nothing the page defines later can answer for it.
//
// The host wraps this file so that it sees `__q7host` and leaves its API there as `api`.
var __q7model = (function () {
  var W = window;
  var EP = Element.prototype, NP = Node.prototype, DP = Document.prototype;
  // fn.call bound to fn: the page's own later changes to Function.prototype cannot reach it, and no argument
  // array is built per call (the walk makes millions of these calls).
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (proto, key) {
    var d = Object.getOwnPropertyDescriptor(proto, key);
    return d && d.get ? uncurry(d.get) : function (self) { return self[key]; };
  };
  var setter = function (proto, key) {
    var d = Object.getOwnPropertyDescriptor(proto, key);
    return d && d.set ? uncurry(d.set) : null;
  };
  var attr = uncurry(EP.getAttribute), hasAttr = uncurry(EP.hasAttribute), setAttr = uncurry(EP.setAttribute);
  var rectOf = uncurry(EP.getBoundingClientRect), rectsOf = uncurry(EP.getClientRects);
  var matches = uncurry(EP.matches), closest = uncurry(EP.closest), qsaEl = uncurry(EP.querySelectorAll);
  var qsaDoc = uncurry(DP.querySelectorAll), elementFromPoint = uncurry(DP.elementFromPoint);
  var contains = uncurry(NP.contains), dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var tagOf = getter(EP, 'tagName'), childrenOf = getter(EP, 'children'), shadowOf = getter(EP, 'shadowRoot');
  var parentEl = getter(NP, 'parentElement'), parentNode = getter(NP, 'parentNode'), childNodes = getter(NP, 'childNodes');
  var nodeType = getter(NP, 'nodeType'), isConnected = getter(NP, 'isConnected'), textContent = getter(NP, 'textContent');
  var ownerDoc = getter(NP, 'ownerDocument'), rootOf = uncurry(NP.getRootNode);
  var nodeValue = getter(NP, 'nodeValue');
  var innerText = getter(HTMLElement.prototype, 'innerText');
  var focusEl = uncurry(HTMLElement.prototype.focus), clickEl = uncurry(HTMLElement.prototype.click);
  var activeOf = getter(DP, 'activeElement');
  var inputValue = getter(HTMLInputElement.prototype, 'value'), setInputValue = setter(HTMLInputElement.prototype, 'value');
  var areaValue = getter(HTMLTextAreaElement.prototype, 'value'), setAreaValue = setter(HTMLTextAreaElement.prototype, 'value');
  var selectValue = getter(HTMLSelectElement.prototype, 'value'), setSelectValue = setter(HTMLSelectElement.prototype, 'value');
  var inputType = getter(HTMLInputElement.prototype, 'type'), checkedOf = getter(HTMLInputElement.prototype, 'checked');
  var indeterminate = getter(HTMLInputElement.prototype, 'indeterminate');
  var labelsOf = getter(HTMLInputElement.prototype, 'labels');
  var formOf = getter(HTMLInputElement.prototype, 'form');
  var selectedIndex = getter(HTMLSelectElement.prototype, 'selectedIndex'), optionsOf = getter(HTMLSelectElement.prototype, 'options');
  var optionSelected = getter(HTMLOptionElement.prototype, 'selected'), setOptionSelected = setter(HTMLOptionElement.prototype, 'selected');
  var optionText = getter(HTMLOptionElement.prototype, 'text');
  var hrefOf = getter(HTMLAnchorElement.prototype, 'href');
  var labelControl = getter(HTMLLabelElement.prototype, 'control');
  var slotAssigned = typeof HTMLSlotElement === 'function' ? uncurry(HTMLSlotElement.prototype.assignedNodes) : null;
  var requestSubmit = HTMLFormElement.prototype.requestSubmit ? uncurry(HTMLFormElement.prototype.requestSubmit) : null;
  var formSubmit = uncurry(HTMLFormElement.prototype.submit);
  // The agent cursor's overlay is built with the DOM's own functions, so page script can neither look into it
  // nor change how it is drawn.
  var attachShadow = uncurry(EP.attachShadow), appendChild = uncurry(NP.appendChild);
  var setShadowHtml = setter(ShadowRoot.prototype, 'innerHTML');
  var fragQuery = uncurry(DocumentFragment.prototype.querySelector);
  var createEl = uncurry(DP.createElement), docElementOf = getter(DP, 'documentElement'), bodyOf = getter(DP, 'body');
  var classListOf = getter(EP, 'classList'), styleProp = getter(HTMLElement.prototype, 'style');
  var svgStyleProp = getter(SVGElement.prototype, 'style');  // the cursor picture is an SVG element
  var offsetWidth = getter(HTMLElement.prototype, 'offsetWidth'), visibility = getter(DP, 'visibilityState');
  var styleOf = function (el) { try { return W.getComputedStyle(el); } catch (e) { return null; } };
  var stringify = JSON.stringify, mathMin = Math.min, mathMax = Math.max, mathRound = Math.round;
  var MouseEv = W.MouseEvent, PointerEv = W.PointerEvent, KeyboardEv = W.KeyboardEvent, Ev = W.Event, InputEv = W.InputEvent;
  var setTimer = W.setTimeout.bind(W);
  var WeakMapC = WeakMap, MapC = Map, PromiseC = Promise, RegExpC = RegExp;

  var set = function (words) { var s = Object.create(null); words.split(' ').forEach(function (w) { s[w] = true; }); return s; };
  var KNOWN_ROLES = set('alert alertdialog application article banner blockquote button cell checkbox columnheader combobox complementary contentinfo definition dialog directory document feed figure form grid gridcell group heading img link list listbox listitem log main marquee math menu menubar menuitem menuitemcheckbox menuitemradio meter navigation note option paragraph progressbar radio radiogroup region row rowgroup rowheader scrollbar search searchbox separator slider spinbutton status switch tab table tablist tabpanel term textbox timer toolbar tooltip tree treegrid treeitem');
  var INTERACTIVE = set('link button textbox searchbox combobox checkbox radio slider spinbutton switch tab menuitem menuitemcheckbox menuitemradio option treeitem gridcell listbox tree grid treegrid menu menubar tablist scrollbar');
  var LEAF = set('button link heading tab menuitem menuitemcheckbox menuitemradio checkbox radio switch img textbox searchbox spinbutton slider progressbar meter separator scrollbar');
  var NAMED = set('treeitem row gridcell cell columnheader rowheader option');
  var FROM_CONTENT = set('button link heading tab menuitem menuitemcheckbox menuitemradio option treeitem row cell gridcell columnheader rowheader checkbox radio switch tooltip');
  var NOT_IN_NAME = set('group tree list listbox grid menu table treegrid');
  // What an item of a menu, a list or a tree may hold open beneath it: never part of its name, always listed.
  var POPUP = set('menu listbox tree');
  var PLAIN = set('paragraph rowgroup blockquote presentation none generic definition term note');
  var BOX_REF = set('navigation main region complementary banner contentinfo search form dialog alertdialog article list table toolbar tabpanel radiogroup feed log figure group iframe');
  var SKIP_TAG = set('SCRIPT STYLE NOSCRIPT TEMPLATE HEAD META LINK TITLE Q7-AGENT-CURSOR');
  var INLINE_TAG = set('A ABBR B BDI BDO CITE CODE DATA DFN EM FONT I KBD MARK Q S SAMP SMALL SPAN STRONG SUB SUP TIME U VAR WBR BR LABEL');
  var CHECKABLE = set('checkbox radio switch menuitemcheckbox menuitemradio');
  var CLICKABLE_SEL = 'a,button,input,select,textarea,summary,label,[role],[tabindex],[onclick],[contenteditable],h1,h2,h3,h4,h5,h6,li,td,th,tr,nav,main,aside,form,section,article,img,option,dialog,ul,ol,table,iframe';
  var ROW_SEL = 'tr,li,article,[role=row],[role=option],[role=listitem],[role=treeitem],[role=article]';
  var DOC = Math.random().toString(36).slice(2, 10);
  // Names a frame of another site for the host's frame table: the frame's window gets the token, and the helper
  // there names itself to the host under it. Null when the window could not be posted to.
  var frameWindowOf = getter(HTMLIFrameElement.prototype, 'contentWindow');
  var probeFrame = function (el) {
    var token = Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
    try {
      var w = tag(el) === 'IFRAME' ? frameWindowOf(el) : el.contentWindow;
      if (!w) return null;
      w.postMessage({ __q7probe: token }, '*');
    } catch (e) { return null; }
    return token;
  };

