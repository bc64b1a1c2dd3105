// The browser agent in the real q7-desktop under xvfb-run: snapshot, click and type on fixture pages served
// from loopback, driven through `browser_agent` in WebKitGTK tabs.
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "browser/agent/picked_list_page.h"
#include "cli/client_runner.h"
#include "control/line_client.h"
#include "desktop_fixture.h"
#include "mcp/mcp_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kForm = R"HTML(<!doctype html><title>Form</title>
<form method="post" action="/submit">
  <button type="button" onclick="document.title = 'Clicked ' + (++window.clicks)">Go</button>
  <label>Name <input name="name"></label>
  <input type="password" aria-label="Password" name="secret">
</form>
<script>window.clicks = 0;</script>)HTML";

// A page that tries to lie to the page model from its own world.
constexpr const char* kLiar = R"HTML(<!doctype html><title>Liar</title>
<label>City <input id="city"></label><button>Real</button>
<script>
  Element.prototype.getAttribute = function () { return 'fake'; };
  Element.prototype.getBoundingClientRect = function () { return {x: -9999, y: -9999, left: -9999, top: -9999, width: 0, height: 0, right: 0, bottom: 0}; };
  Object.defineProperty(HTMLInputElement.prototype, 'value', {get() { return 'forged'; }, set(v) {}});
  JSON.stringify = function () { return '{"forged":true}'; };
  document.querySelector('button').getAttribute = function () { return 'fake'; };
</script>)HTML";

// Controls beyond text fields: files, a checkbox, a select, a drag source and target, a scrolling list.
constexpr const char* kTools =
    R"HTML(<!doctype html><title>Tools</title>
<h1>Tools page</h1>
<p>Read <a href="/form.html">the form</a> first.</p>
<input type="file" aria-label="Attachment" accept=".txt" onchange="document.title = 'Got ' + this.files[0].name + ' ' + this.files[0].size">
<label><input type="checkbox" onchange="document.title = 'Checked ' + this.checked"> Agree</label>
<select aria-label="Size" onchange="document.title = 'Size ' + this.value"><option>Small</option><option value="l">Large</option></select>
<div draggable="true" id="card" ondragstart="event.dataTransfer.setData('text/plain', 'card')">Card</div>
<div id="bin" aria-label="Bin" role="region" ondragover="event.preventDefault()" ondrop="document.title = 'Dropped ' + event.dataTransfer.getData('text/plain')">Bin</div>
<ul id="list" style="height: 60px; overflow: auto">)HTML"
    "<li>one</li><li>two</li><li>three</li><li>four</li><li>five</li><li>six</li><li>seven</li><li>eight</li></ul>";

// ARIA choices: a combobox whose list shows three cities and filters as one types, and a multi-choice listbox.
constexpr const char* kCombo = R"HTML(<!doctype html><title>Combo</title>
<label for="city">City</label>
<input id="city" role="combobox" aria-expanded="false" aria-controls="cities" aria-autocomplete="list">
<ul id="cities" role="listbox" hidden></ul>
<div role="listbox" aria-label="Colours" aria-multiselectable="true">
<div role="option" aria-selected="false">Red</div><div role="option" aria-selected="false">Blue</div>
<div role="option" aria-selected="false">Green</div></div>
<p id="plain">Plain text</p>
<script>
  const cities = ['Amsterdam', 'Berlin', 'New  York', 'Paris', 'Zurich'];
  const input = document.getElementById('city'), list = document.getElementById('cities');
  const close = () => { list.hidden = true; input.setAttribute('aria-expanded', 'false'); };
  const show = () => {
    const q = input.value.toLowerCase();
    list.textContent = '';
    cities.filter(c => c.toLowerCase().replace(/\s+/g, ' ').includes(q)).slice(0, 3).forEach(c => {
      const li = document.createElement('li');
      li.setAttribute('role', 'option');
      li.textContent = c;
      li.onclick = () => { input.value = c.replace(/\s+/g, ' '); close(); document.title = 'City ' + input.value; };
      list.appendChild(li);
    });
    list.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  };
  input.addEventListener('click', show);
  input.addEventListener('input', show);
  input.addEventListener('keydown', e => { if (e.key === 'Escape') close(); });
  document.querySelectorAll('[aria-label=Colours] [role=option]').forEach(o => o.onclick = () =>
    o.setAttribute('aria-selected', o.getAttribute('aria-selected') === 'true' ? 'false' : 'true'));
</script>)HTML";

// Keys, checks and choices that answer what happened: a button that names the keys it gets, a checkbox whose page
// refuses every change, and a multi-choice select.
constexpr const char* kKeys = R"HTML(<!doctype html><title>Keys</title>
<input aria-label="First" id="first">
<button onkeydown="document.title = 'Send ' + event.key">Send</button>
<label><input type="checkbox" onclick="return false"> Locked</label>
<label><input type="checkbox"> Plain</label>
<select aria-label="Colours" multiple onchange="document.title = 'Colours changed'">
<option>Red</option><option value="b">Blue</option><option>Green</option></select>)HTML";

// An application whose body does not scroll: its rows scroll inside a pane, beside a small side list.
constexpr const char* kPane = R"HTML(<!doctype html><title>Pane</title>
<style>html, body { margin: 0; height: 100%; overflow: hidden } #pane { height: 80%; overflow: auto }
#side { height: 40px; overflow: auto } p { height: 30px; margin: 0 }</style>
<div id="side"><p>a</p><p>b</p><p>c</p></div>
<div id="pane"></div>
<script>
  const pane = document.getElementById('pane');
  for (let i = 1; i <= 60; i++) pane.insertAdjacentHTML('beforeend', '<p>Row ' + i + '</p>');
  pane.insertAdjacentHTML('beforeend', '<button>Deep</button>');
</script>)HTML";

// Buttons that open a window: a plain one and a sized one.
constexpr const char* kOpener = R"HTML(<!doctype html><title>Opener</title>
<button onclick="window.open('/form.html')">Plain</button>
<button onclick="window.open('/keys.html', 'w', 'width=400,height=300')">Sized</button>)HTML";

// Rich editors whose only content is an empty paragraph, one with the placeholder line break editors keep there.
constexpr const char* kRich = R"HTML(<!doctype html><title>Rich</title>
<div contenteditable="true" role="textbox" aria-label="Bare"><p></p></div>
<div contenteditable="true" role="textbox" aria-label="Held"><p><br></p></div>)HTML";

// A frame of the page's own site and one of another (localhost is not 127.0.0.1's origin).
constexpr const char* kFrames = R"HTML(<!doctype html><title>Frames</title>
<iframe name="notes" srcdoc="<p>own</p>"></iframe>
<iframe title="Ad" src="http://localhost:PORT/tools.html"></iframe>)HTML";

// A page that reads keys as jQuery does (`which`, else `keyCode`), in the page's own script world; its form
// stays on the page when sent.
constexpr const char* kLegacyKeys = R"HTML(<!doctype html><title>Legacy</title>
<form onsubmit="event.preventDefault(); window.log.push('submit')"><input aria-label="Item"></form>
<script>
  window.log = [];
  for (const type of ['keydown', 'keypress', 'keyup']) {
    document.addEventListener(type, e => window.log.push(e.type + ' ' + e.which + ' ' + e.keyCode + ' ' + e.charCode));
  }
</script>)HTML";

// Boxes without a name: a navigation, a table, and a list that scrolls and grows.
constexpr const char* kBoxes = R"HTML(<!doctype html><title>Boxes</title>
<nav><a href="#home">Home</a> <a href="#about">About</a></nav>
<table><tr><th>Last</th><th>First</th></tr><tr><td>Smith</td><td>John</td></tr></table>
<ul id="chat" style="height: 60px; overflow: auto">)HTML"
                               "<li>one</li><li>two</li><li>three</li><li>four</li><li>five</li><li>six</li></ul>";

// A modal whose own "Close" comes after a paragraph holding "closed"; neither is marked as clickable (the page
// listens from its script, as jQuery does).
constexpr const char* kModal = R"HTML(<!doctype html><title>Modal</title>
<div class="modal"><h3>This is a modal window</h3>
<div class="body"><p>It is commonly used to ask for something.</p><p id="note">If closed, it will not appear again.</p></div>
<div class="footer"><p id="close">Close</p></div></div>
<script>
  document.getElementById('note').addEventListener('click', () => document.title = 'Note');
  document.getElementById('close').addEventListener('click', () => document.title = 'Closed');
</script>)HTML";

// Accessible names: a label around two fields, controls inside the label text of a checkbox, image inputs.
constexpr const char* kNames = R"HTML(<!doctype html><title>Names</title>
<label>Both <input id="first"> <input id="second"></label>
<label for="other">Named elsewhere <input id="inner"></label><input id="other">
<input type="checkbox" id="c-text"><label for="c-text">Flash the screen <input value="1" aria-label="n"> times.</label>
<input type="checkbox" id="c-select"><label for="c-select">Flash the screen <select><option>1</option><option selected>2</option></select> times.</label>
<input type="checkbox" id="c-textbox"><label for="c-textbox">Flash the screen <div role="textbox" contenteditable>3</div> times.</label>
<input type="checkbox" id="c-slider"><label for="c-slider">Flash the screen <div role="slider" aria-valuenow="4" aria-valuemin="1" aria-valuemax="9"></div> times.</label>
<input type="checkbox" id="c-spin"><label for="c-spin">Flash the screen <span role="spinbutton" aria-valuetext="five" aria-valuenow="5"></span> times.</label>
<input type="checkbox" id="c-listbox"><label for="c-listbox">Flash the screen <ul role="listbox"><li role="option">1</li><li role="option" aria-selected="true">6</li></ul> times.</label>
<input type="checkbox" id="c-combo"><label for="c-combo">Flash the screen <div role="combobox"><div role="textbox"></div>
  <ul role="listbox"><li role="option" aria-selected="true">7</li><li role="option">8</li></ul></div> times.</label>
<label for="image">Send it</label><input type="image" id="image">
<label for="image-alt">Label</label><input type="image" id="image-alt" alt="Alt first">
<input type="image" id="image-empty" alt=""><input type="image" id="image-bare"><input type="image" id="image-title" alt="" title="Send">
)HTML";

// A menu of three levels whose items hold their submenus (a common menu widget's markup): a click on an item opens
// what it holds.
constexpr const char* kMenu = R"HTML(<!doctype html><title>Menu</title>
<ul role="menu" aria-label="Main">
  <li role="menuitem" aria-haspopup="true"><a>Enabled</a>
    <ul role="menu" hidden>
      <li role="menuitem" aria-haspopup="true"><a>Downloads</a>
        <ul role="menu" hidden>
          <li role="menuitem" onclick="document.title = 'Got PDF'"><a>PDF file</a></li>
          <li role="menuitem" onclick="document.title = 'Got CSV'"><a>CSV file</a></li>
        </ul></li>
      <li role="menuitem"><a>Back to the start</a></li>
    </ul></li>
</ul>
<div onclick="document.title = 'Clicked outer'">Outer words <span style="display:none">Hidden Target</span></div>
<script>
  for (const item of document.querySelectorAll('[aria-haspopup]')) {
    item.addEventListener('click', e => {
      if (e.target.closest('li') !== item) return;
      item.querySelector('ul').hidden = false;
      item.setAttribute('aria-expanded', 'true');
    });
  }
</script>)HTML";

constexpr const char* kTable = R"HTML(<!doctype html><title>Table</title>
<h1>Prices</h1>
<table><tr><th>Fruit</th><th>Price</th></tr><tr><td>Apple</td><td>1 | 2</td></tr><tr><td>Pear</td><td>3</td></tr></table>
<ol><li>First <b>step</b></li><li>Second</li></ol>
<p id="note">Prices change</p>)HTML";

constexpr const char* kPushed = R"HTML(<!doctype html><title>Pushed</title>
<a href="#part">To the part</a>
<button onclick="history.pushState({}, '', '/pushed-entry')">Push</button>
<p id="part">The part</p>)HTML";

// A select widget that keeps the page's native select beside its own control and list, as component libraries
// do: transparent and of no size, its options' boxes 0 px wide, named by the page's label. Beside it a plain
// drop-down select.
constexpr const char* kWidget = R"HTML(<!doctype html><title>Widget</title>
<style>.field { position: relative; width: 220px; height: 32px }
.field select { position: absolute; left: 0; top: 0; width: 0; height: 0; opacity: 0 }
.control { position: absolute; inset: 0; border: 1px solid #888; background: #fff }</style>
<label for="city">City</label>
<div class="field">
  <select id="city" size="3" tabindex="-1" onchange="document.title = 'Native ' + this.value">
    <option value="">Choose</option><option>London</option><option>Paris</option></select>
  <div class="control" role="combobox" tabindex="0" aria-expanded="false" aria-controls="cities">
    <span class="placeholder">Choose a city</span></div>
</div>
<ul id="cities" role="listbox" hidden><li role="option">London</li><li role="option">Paris</li></ul>
<label>Size <select id="size" onchange="document.title = 'Size ' + this.value"><option>Small</option><option>Large</option></select></label>
<script>
  const control = document.querySelector('.control'), list = document.getElementById('cities');
  control.addEventListener('click', () => { list.hidden = false; control.setAttribute('aria-expanded', 'true'); });
  for (const item of list.children) {
    item.addEventListener('click', () => {
      control.querySelector('span').textContent = item.textContent;
      list.hidden = true;
      control.setAttribute('aria-expanded', 'false');
      document.title = 'City ' + item.textContent;
    });
  }
</script>)HTML";

// Text-level and plain elements, whose roles take no name, beside a clickable generic and a button.
// A web component library's shape: controls whose words come in through a slot of their shadow root, a slot with
// fallback words, and a checkbox inside a clickable region.
constexpr const char* kSlotted = R"HTML(<!doctype html><title>Slotted</title>
<x-button id="open">Open dialog</x-button> <x-button id="plain"></x-button>
<x-check id="keep">Keep me signed in</x-check>
<x-option id="pear">Pear</x-option>
<div id="region" role="button" tabindex="0" onclick="document.title='clicked'"><input type="checkbox"> Remember this device</div>
<script>
const shadow = (name, html) => customElements.define(name, class extends HTMLElement {
  connectedCallback() { if (!this.shadowRoot) this.attachShadow({mode: 'open'}).innerHTML = html; }
});
shadow('x-button', '<button onclick="document.title=`clicked ${this.getRootNode().host.id}`"><span><slot>Nothing here</slot></span></button>');
shadow('x-check', '<label><input type="checkbox"><span><slot></slot></span></label>');
shadow('x-option', '<div role="option" aria-selected="false"><slot></slot></div>');
</script>)HTML";

// Select widgets as libraries build them: a read-only field that opens a list, and a widget that shows its current
// choice as a one-item list of its own while the list it opens sits elsewhere; and a plain closed native select.
constexpr const char* kWidgets = R"HTML(<!doctype html><title>Widgets</title>
<label for="fruit">Fruit</label>
<input id="fruit" role="combobox" readonly aria-expanded="false" aria-controls="fruits" value="Pick one">
<ul id="fruits" role="listbox" hidden><li role="option">Apple</li><li role="option">Pear</li></ul>
<div id="plum-widget" role="combobox" aria-label="Stone fruit" aria-expanded="false" tabindex="0">
  <ul role="listbox"><li role="option" aria-selected="true">Choose…</li></ul></div>
<div id="portal"></div>
<label>City <select id="city"><option>London</option><option>Leeds</option></select></label>
<label for="kind">Kind</label>
<div id="kind-widget" role="combobox" aria-expanded="false" aria-controls="kinds" tabindex="0"
  style="position:relative;width:200px;height:30px;border:1px solid"><span>Choose a kind</span>
  <div><select id="kind" style="opacity:0;position:absolute;inset:0;pointer-events:none"><option></option>
  <option>Red</option><option>Green</option></select></div></div>
<ul id="kinds" role="listbox" hidden><li role="option">Red</li><li role="option">Green</li></ul>
<label for="tags">Tags</label>
<div class="tag-box"><input id="tags" style="opacity:0;position:absolute;width:1px;height:1px" tabindex="-1">
  <span id="tag-list"></span><input id="tag-entry" placeholder="Add a tag"></div>
<select aria-label="Other one"><option>x</option></select><select aria-label="Other two"><option>y</option></select>
<script>
  // The kind widget hears of a choice made through its own list only; a change of its select it never sees.
  const kindWidget = document.getElementById('kind-widget'), kinds = document.getElementById('kinds');
  kindWidget.addEventListener('click', () => { kinds.hidden = false; kindWidget.setAttribute('aria-expanded', 'true'); });
  for (const li of kinds.children) li.addEventListener('click', () => {
    document.getElementById('kind').value = li.textContent;
    kindWidget.querySelector('span').textContent = li.textContent;
    kinds.hidden = true; kindWidget.setAttribute('aria-expanded', 'false');
  });
  const fruit = document.getElementById('fruit'), fruits = document.getElementById('fruits');
  fruit.addEventListener('click', () => { fruits.hidden = false; fruit.setAttribute('aria-expanded', 'true'); });
  for (const li of fruits.children) li.addEventListener('click', () => {
    fruit.value = li.textContent; fruits.hidden = true; fruit.setAttribute('aria-expanded', 'false');
  });
  const widget = document.getElementById('plum-widget'), portal = document.getElementById('portal');
  widget.addEventListener('click', () => {
    portal.innerHTML = '<ul role="listbox"><li role="option">Cherry</li><li role="option">Plum</li></ul>';
    widget.setAttribute('aria-expanded', 'true');
    for (const li of portal.querySelectorAll('li')) li.addEventListener('click', () => {
      widget.querySelector('li').textContent = li.textContent; portal.innerHTML = '';
      widget.setAttribute('aria-expanded', 'false');
    });
  });
</script>)HTML";

// Controls whose role, states and name come only from their ElementInternals: a checkbox, a checkbox that takes
// its new state a frame's time after the click, a button, a dropdown whose options are custom elements of role option,
// and a list whose rows are bare text but for one option. Then two widgets that each wrap a native select with
// their own list, a select whose options come through a slot, and a button labelled by its slotted text.
constexpr const char* kInternals = R"HTML(<!doctype html><title>Internals</title>
<style>x-combo { display: inline-block }</style>
<x-check id="agree">Agree to terms</x-check>
<x-check id="late" data-late="1" data-label="Notify me"></x-check>
<x-press id="save">Save</x-press>
<x-combo id="fruit"><x-opt>Apple</x-opt><x-opt>Banana</x-opt><x-opt>Cherry</x-opt></x-combo>
<x-list id="rows">Plum <br>Cherry <br><x-opt>Apple</x-opt></x-list>
<div class="wrap" id="w1"><label for="s1">Default</label><div class="pick" role="combobox" aria-expanded="false"
  tabindex="0"><span class="now">Choice 1</span></div><select id="s1" hidden><option>Choice 1</option><option>Choice 2</option></select>
  <div class="drop" role="listbox" hidden><div role="option">Choice 1</div><div role="option">Choice 2</div></div></div>
<div class="wrap" id="w2"><label for="s2">Other</label><div class="pick" role="combobox" aria-expanded="false"
  tabindex="0"><span class="now" hidden></span><div role="listbox"><div role="option" aria-selected="true">-</div></div></div>
  <select id="s2" hidden><option>-</option><option>Choice 3</option></select>
  <div class="drop" role="listbox" hidden><div role="option">-</div><div role="option">Choice 3</div></div></div>
<x-select id="pick" label="Colour"><x-item>Red</x-item><x-item>Blue</x-item></x-select>
<x-more id="more"><span>More info</span></x-more>
<script>
const define = (name, make) => customElements.define(name, class extends HTMLElement {
  constructor() { super(); this.i = this.attachInternals(); make(this); }
});
define('x-check', (el) => {
  el.i.role = 'checkbox'; el.i.ariaChecked = 'false';
  if (el.dataset.label) el.i.ariaLabel = el.dataset.label;
  el.addEventListener('click', () => {
    const flip = () => { el.i.ariaChecked = el.i.ariaChecked === 'true' ? 'false' : 'true'; };
    if (el.dataset.late) setTimeout(flip, 16); else flip();
  });
});
define('x-press', (el) => { el.i.role = 'button'; el.addEventListener('click', () => { document.title = 'saved'; }); });
define('x-opt', (el) => { el.i.role = 'option'; el.i.ariaSelected = 'false'; });
define('x-list', (el) => { el.i.role = 'listbox'; el.i.ariaLabel = 'Rows'; });
define('x-combo', (el) => {
  el.i.role = 'combobox'; el.i.ariaLabel = 'Fruit'; el.i.ariaExpanded = 'false';
  const root = el.attachShadow({mode: 'open'});
  root.innerHTML = '<div id="field" style="border:1px solid;width:200px;height:24px">Pick</div>' +
    '<div id="list" style="border:1px solid;width:200px" hidden><slot></slot></div>';
  const list = root.getElementById('list'), field = root.getElementById('field');
  field.addEventListener('click', () => { list.hidden = !list.hidden; el.i.ariaExpanded = String(!list.hidden); });
  el.addEventListener('click', (e) => {
    const opt = e.target.closest('x-opt');
    if (!opt) return;
    for (const o of el.children) o.i.ariaSelected = String(o === opt);
    el.value = opt.textContent; field.textContent = opt.textContent;
    list.hidden = true; el.i.ariaExpanded = 'false';
  });
});
for (const wrap of document.querySelectorAll('.wrap')) {
  const pick = wrap.querySelector('.pick'), drop = wrap.querySelector('.drop'), select = wrap.querySelector('select');
  pick.addEventListener('click', () => { drop.hidden = false; pick.setAttribute('aria-expanded', 'true'); });
  for (const o of drop.children) o.addEventListener('click', () => {
    select.value = o.textContent; wrap.querySelector('.now').textContent = o.textContent;
    drop.hidden = true; pick.setAttribute('aria-expanded', 'false');
  });
}
customElements.define('x-item', class extends HTMLElement { connectedCallback() { this.setAttribute('role', 'option'); } });
customElements.define('x-select', class extends HTMLElement {
  connectedCallback() {
    if (this.shadowRoot) return;
    const root = this.attachShadow({mode: 'open'});
    root.innerHTML = '<div role="combobox" aria-expanded="false" tabindex="0" aria-label="' + this.getAttribute('label') +
      '"><span id="now">None</span></div><div role="listbox" hidden><slot></slot></div>';
    const combo = root.querySelector('[role=combobox]'), list = root.querySelector('[role=listbox]');
    combo.addEventListener('click', () => { list.hidden = false; combo.setAttribute('aria-expanded', 'true'); });
    this.addEventListener('click', (e) => {
      const item = e.target.closest('x-item');
      if (!item) return;
      root.getElementById('now').textContent = item.textContent; list.hidden = true; combo.setAttribute('aria-expanded', 'false');
    });
  }
});
customElements.define('x-more', class extends HTMLElement {
  connectedCallback() {
    if (this.shadowRoot) return;
    this.attachShadow({mode: 'open'}).innerHTML = '<button onclick="document.title = `more`"><slot></slot></button>';
  }
});
</script>)HTML";

// A tag box outside any form that adds a tag on Enter from the keys it saw typed, not from its value.
constexpr const char* kTagBox = R"HTML(<!doctype html><title>Tags</title>
<input aria-label="Tag" id="tag"><span id="tags"></span>
<script>
  let typed = '';
  tag.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && typed) { tags.append(typed + ' '); typed = ''; tag.value = ''; }
    else if (e.key.length === 1) typed += e.key;
  });
</script>)HTML";

// A sortable list that picks its item up on the tick after dragstart, and cancels every dragover while a drag is
// pending: a drop before the pick-up moves nothing.
constexpr const char* kSortable = R"HTML(<!doctype html><title>Sortable</title>
<ul id="list" style="list-style:none;padding:0">
<li draggable="true" style="height:30px">One</li><li draggable="true" style="height:30px">Two</li>
<li draggable="true" style="height:30px">Three</li></ul>
<div id="bin" role="region" aria-label="Bin" style="height:40px;background:#eee">Bin</div>
<p id="note">A note</p>
<script>
  let pending = false, picked = null;
  const list = document.getElementById('list');
  list.addEventListener('dragstart', (e) => { pending = true; setTimeout(() => { picked = e.target; }, 0); });
  list.addEventListener('dragover', (e) => {
    if (pending) e.preventDefault();
    const li = e.target.closest('li');
    if (picked && li && li !== picked) list.insertBefore(picked, li.nextSibling);
  });
  list.addEventListener('drop', (e) => { e.preventDefault(); });
  list.addEventListener('dragend', () => { pending = false; picked = null; });
  document.getElementById('bin').addEventListener('dragover', () => {});
</script>)HTML";

// An endless list as feeds build it: the next rows come when a sentinel under the list is seen.
constexpr const char* kEndless = R"HTML(<!doctype html><title>Endless</title>
<div id="feed" style="height:200px;overflow:auto"><div id="rows"></div><div id="more">Loading…</div></div>
<script>
  const rows = document.getElementById('rows');
  const add = () => { for (let i = 0; i < 20; i++) rows.insertAdjacentHTML('beforeend', `<p>row ${rows.children.length + 1}</p>`); };
  add();
  new IntersectionObserver((seen) => { if (seen.some((e) => e.isIntersecting)) add(); },
                           {root: document.getElementById('feed')}).observe(document.getElementById('more'));
</script>)HTML";

constexpr const char* kNameless = R"HTML(<!doctype html><title>Nameless</title>
<p><code id="code">x = 1</code> <del id="del">old</del> <s id="s">gone</s> <em id="em">stress</em>
<ins id="ins">new</ins> <strong id="strong">bold</strong> <sub id="sub">2</sub> <sup id="sup">3</sup></p>
<table><caption id="caption">Totals</caption><tr><td>1</td></tr></table>
<div id="div">Plain words</div>
<span id="generic" role="generic">Generic words</span> <span id="presentation" role="presentation">Shown words</span>
<span id="none" role="none">No words</span> <span id="unknown" role="bogus">Unknown words</span>
<span id="r-code" role="code">y</span> <span id="r-deletion" role="deletion">d</span>
<span id="r-emphasis" role="emphasis">e</span> <span id="r-insertion" role="insertion">i</span>
<span id="r-strong" role="strong">s</span> <span id="r-subscript" role="subscript">b</span>
<span id="r-superscript" role="superscript">p</span> <span id="r-caption" role="caption">c</span>
<span id="r-paragraph" role="paragraph">q</span>
<div id="clickable" onclick="document.title = 'Clicked'">Clickable words</div>
<span id="button" role="button">Press</span>
<input id="field" aria-label="Field">
<button id="bold" onmousedown="event.preventDefault()" onclick="document.title = 'Bold'">Bold</button>)HTML";

// Quotations and a frame of the page's own site, for reading.
constexpr const char* kQuotes = R"HTML(<!doctype html><title>Quotes</title>
<h1>Sayings</h1>
<blockquote><p>First line</p><p>Second <em>line</em></p><blockquote><p>Nested</p></blockquote></blockquote>
<iframe srcdoc="<h2>Inside</h2><p>Frame text</p>"></iframe>
<p>After</p>)HTML";

class FormServer {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }
  std::vector<std::string> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> posts_;
  test::LoopbackSite site_{[this](httplib::Server& server) {
    server.Get("/form.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kForm, "text/html"); });
    server.Get("/tools.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kTools, "text/html"); });
    server.Get("/liar.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kLiar, "text/html"); });
    server.Get("/combo.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kCombo, "text/html"); });
    server.Get("/pane.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kPane, "text/html"); });
    server.Get("/opener.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kOpener, "text/html"); });
    server.Get("/rich.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kRich, "text/html"); });
    server.Get("/keys.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kKeys, "text/html"); });
    for (auto [path, page] :
         {std::pair{"/legacy.html", kLegacyKeys}, std::pair{"/boxes.html", kBoxes}, std::pair{"/modal.html", kModal},
          std::pair{"/names.html", kNames}, std::pair{"/menu.html", kMenu}, std::pair{"/table.html", kTable},
          std::pair{"/pushed.html", kPushed}, std::pair{"/widget.html", kWidget},
          std::pair{"/nameless.html", kNameless}, std::pair{"/quotes.html", kQuotes},
          std::pair{"/slotted.html", kSlotted}, std::pair{"/widgets.html", kWidgets},
          std::pair{"/internals.html", kInternals}, std::pair{"/tags.html", kTagBox},
          std::pair{"/sortable.html", kSortable}, std::pair{"/endless.html", kEndless},
          std::pair{"/picked.html", test::kPicked}}) {
      server.Get(path, [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    }
    server.Get("/frames.html", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = kFrames;
      page.replace(page.find("PORT"), 4, std::to_string(site_.port()));
      res.set_content(page, "text/html");
    });
    server.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        posts_.push_back(req.body);
      }
      res.set_content("<!doctype html><title>Sent</title><p>thanks", "text/html");
    });
  }};
};

class AgentE2E : public test::DesktopTest {
 protected:
  // The page's own world changes its document.
  void page_script(const std::string& tab, const std::string& script) {
    auto done = command("browser_test_page_script", {{"id", tab}, {"script", script + "; return 1;"}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
  }
  static std::string ref_of(const std::string& snapshot, const std::string& line) {
    std::smatch m;
    std::regex pattern(std::regex_replace(line, std::regex(R"([\[\]().*+?^$|\\])"), R"(\$&)") + R"( \[ref=(e\d+)\])");
    return std::regex_search(snapshot, m, pattern) ? m[1].str() : "";
  }

  test::TempDir dir_;
  FormServer server_;
};

TEST_F(AgentE2E, SnapshotClickAndTypeOnAFormPage) {
  auto url = server_.url("/form.html");
  auto opened = agent({{"action", "open"}, {"url", url}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];

  auto snap = agent({{"action", "snapshot"}});
  ASSERT_TRUE(snap.contains("ok")) << snap.dump();
  EXPECT_EQ(snap["ok"]["tab"], tab);
  std::string text = snap["ok"]["result"]["snapshot"];
  EXPECT_TRUE(text.starts_with("- page \"Form\" url=" + url + "\n")) << text;
  auto go = ref_of(text, "- button \"Go\"");
  auto name = ref_of(text, "- textbox \"Name\"");
  auto password = ref_of(text, "- textbox \"Password\"");
  ASSERT_FALSE(go.empty()) << text;
  ASSERT_FALSE(name.empty()) << text;
  EXPECT_NE(text.find("- textbox \"Password\" [ref=" + password + "] (password)"), std::string::npos) << text;

  auto clicked = agent({{"action", "click"}, {"ref", go}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_EQ(clicked["ok"]["result"]["input"], "dom");
  EXPECT_EQ(clicked["ok"]["result"]["clicked"], "button “Go” [" + go + "]");
  auto state = agent({{"action", "state"}});
  EXPECT_EQ(state["ok"]["result"]["title"], "Clicked 1") << state.dump();

  // Refusals before the page: an unknown input mode, unknown actions; the password field in a profile session.
  EXPECT_EQ(agent({{"action", "click"}, {"ref", go}, {"input", "Native"}})["err"],
            "browser.click: `input` must be one of auto, native, dom");
  EXPECT_TRUE(agent({{"action", "clik"}})["err"].get<std::string>().starts_with(
      "bad action: unknown variant `clik`, expected one of `tabs`, `memory`, "));
  // Only the tab's session may allow a password: an agent cannot pass it.
  EXPECT_TRUE(agent({{"action", "type"}, {"ref", password}, {"value", "hunter2"}, {"passwordOk", true}})["err"]
                  .get<std::string>()
                  .starts_with("browser.type: unknown argument `passwordOk`"));
  EXPECT_EQ(agent({{"action", "type"}, {"ref", password}, {"value", "hunter2"}})["err"],
            "textbox “Password” [" + password +
                "] is a password field: q7 does not let agents type passwords (only in "
                "clean sessions, for testing) — ask the user to sign in with browser.handoff {message: \"Sign in, then "
                "press Done\"}");

  // The page changes the button's text: the ref says so; an identical replacement node keeps the ref.
  page_script(tab, "document.querySelector('button').textContent = 'Send'");
  EXPECT_EQ(agent({{"action", "click"}, {"ref", go}})["err"],
            "ref " + go + " changed (was button “Go”, now button “Send”): take a new snapshot");
  page_script(tab,
              "const b = document.querySelector('button'); b.textContent = 'Go'; b.replaceWith(b.cloneNode(true))");
  auto again = agent({{"action", "click"}, {"ref", go}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Clicked 2");

  auto typed = agent({{"action", "type"}, {"ref", name}, {"value", "hello"}, {"submit", true}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["matched"], true);
  EXPECT_EQ(typed["ok"]["result"]["submitted"], "Enter");
  EXPECT_EQ(typed["ok"]["result"]["input"], "dom");
  for (int i = 0; i < 100 && server_.posts().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(server_.posts().empty());
  EXPECT_EQ(server_.posts()[0], "name=hello&secret=");
}

TEST_F(AgentE2E, PageScriptCannotFakeTheModelAndCleanSessionsTypePasswords) {
  auto liar = agent({{"action", "open"}, {"url", server_.url("/liar.html")}});
  ASSERT_TRUE(liar.contains("ok")) << liar.dump();
  auto snap = agent({{"action", "snapshot"}});
  std::string text = snap["ok"]["result"]["snapshot"];
  auto city = ref_of(text, "- textbox \"City\"");
  ASSERT_FALSE(city.empty()) << text;
  EXPECT_NE(text.find("- button \"Real\""), std::string::npos) << text;
  auto typed = agent({{"action", "type"}, {"ref", city}, {"value", "Oslo"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["matched"], true);
  EXPECT_EQ(typed["ok"]["result"]["value"], "Oslo");
  auto clicked = agent({{"action", "click"}, {"role", "button"}, {"name", "Real"}});
  EXPECT_TRUE(clicked.contains("ok")) << clicked.dump();

  auto clean = agent({{"action", "open"}, {"url", server_.url("/form.html")}, {"session", {{"kind", "clean"}}}});
  ASSERT_TRUE(clean.contains("ok")) << clean.dump();
  auto form = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  auto password = ref_of(form, "- textbox \"Password\"");
  auto secret = agent({{"action", "type"}, {"ref", password}, {"value", "hunter2"}});
  ASSERT_TRUE(secret.contains("ok")) << secret.dump();
  EXPECT_EQ(secret["ok"]["result"]["value"], "(password)");
  EXPECT_EQ(secret["ok"]["result"]["matched"], true);
  agent({{"action", "snapshot"}, {"diff", true}});
  EXPECT_EQ(agent({{"action", "snapshot"}, {"diff", true}})["ok"]["result"]["snapshot"], "(no change)");
  // The diff gives the lines that came, in page order, then those that went. Typing moves the focus from the
  // password field to the name, so the page line and both fields change.
  auto name = ref_of(form, "- textbox \"Name\"");
  ASSERT_TRUE(agent({{"action", "type"}, {"ref", name}, {"value", "Ada"}}).contains("ok"));
  auto page = "- page \"Form\" url=" + server_.url("/form.html");
  EXPECT_EQ(agent({{"action", "snapshot"}, {"diff", true}})["ok"]["result"]["snapshot"],
            "+ " + page + " focused=" + name + "\n+     - textbox \"Name\" [ref=" + name +
                "] [focused] value=\"Ada\"\n+     - textbox \"Password\" [ref=" + password + "] (password)\n- " + page +
                " focused=" + password + "\n-     - textbox \"Name\" [ref=" + name +
                "]\n-     - textbox \"Password\" [ref=" + password + "] [focused] (password)");
}

TEST_F(AgentE2E, FilesChoicesDragScrollAndReading) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/tools.html")}}).contains("ok"));
  auto title = [&] { return agent({{"action", "state"}})["ok"]["result"]["title"].get<std::string>(); };
  auto text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  EXPECT_NE(text.find("- heading \"Tools page\" [ref="), std::string::npos) << text;
  EXPECT_NE(text.find("[scrollable]"), std::string::npos) << text;

  auto file = dir_.path() / "notes.txt";
  test::write_text(file, "hello");
  auto uploaded = agent({{"action", "upload"}, {"role", "button"}, {"name", "Attachment"}, {"files", {file.string()}}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump();
  EXPECT_EQ(uploaded["ok"]["result"]["files"], json({"notes.txt"}));
  EXPECT_EQ(uploaded["ok"]["result"]["notAccepted"], json::array());
  EXPECT_EQ(title(), "Got notes.txt 5");
  auto key = std::filesystem::path(std::getenv("HOME")) / ".ssh/id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  test::write_text(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  auto secret = agent({{"action", "upload"}, {"role", "button"}, {"name", "Attachment"}, {"files", {key.string()}}});
  EXPECT_TRUE(secret["err"].get<std::string>().ends_with(
      "secret stores are a hard limit, not for agents; ask the user to handle it themselves"))
      << secret.dump();
  EXPECT_EQ(agent({{"action", "upload"}, {"selector", "input"}, {"files", {"notes.txt"}}})["err"],
            "notes.txt is not an absolute path");

  EXPECT_TRUE(agent({{"action", "check"}, {"role", "checkbox"}, {"name", "Agree"}, {"checked", true}}).contains("ok"));
  EXPECT_EQ(title(), "Checked true");
  auto chosen = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "Size"}, {"values", {"Large"}}});
  EXPECT_EQ(chosen["ok"]["result"]["selected"], json({"Large"})) << chosen.dump();
  EXPECT_EQ(title(), "Size l");
  auto dragged =
      agent({{"action", "drag"}, {"from", {{"selector", "#card"}}}, {"to", {{"role", "region"}, {"name", "Bin"}}}});
  EXPECT_EQ(dragged["ok"]["result"]["dropped"], true) << dragged.dump();
  EXPECT_EQ(title(), "Dropped card");

  auto filled = agent({{"action", "fill"},
                       {"fields",
                        {{{"role", "checkbox"}, {"name", "Agree"}, {"value", "no"}},
                         {{"role", "combobox"}, {"name", "Size"}, {"value", "Small"}}}}});
  ASSERT_TRUE(filled.contains("ok")) << filled.dump();
  EXPECT_EQ(filled["ok"]["result"]["matched"], true);
  EXPECT_EQ(filled["ok"]["result"]["fields"][1]["selected"], json({"Small"}));
  EXPECT_EQ(title(), "Size Small");
  auto refused = agent({{"action", "fill"}, {"fields", {{{"selector", "#list"}, {"value", "x"}}}}});
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("field 1 (#list): list “")) << refused.dump();
  EXPECT_TRUE(agent({{"action", "wait"}, {"text", "Tools page"}})["ok"]["result"]["ok"] == true);
  EXPECT_EQ(agent({{"action", "wait"}, {"selector", "#never"}, {"timeoutMs", 300}})["err"],
            "timed out waiting for #never after 300 ms");

  auto scrolled = agent({{"action", "scroll"}, {"selector", "#list li"}, {"until", {{"text", "eight"}}}});
  EXPECT_TRUE(scrolled["ok"]["result"]["found"].is_string()) << scrolled.dump();
  auto read = agent({{"action", "read"}});
  EXPECT_NE(read["ok"]["result"]["text"].get<std::string>().find("# Tools page\n\nRead [the form](" +
                                                                 server_.url("/form.html") + ") first."),
            std::string::npos)
      << read.dump();
  auto links = agent({{"action", "links"}})["ok"]["result"]["links"];
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[0]["href"], server_.url("/form.html"));
  EXPECT_EQ(links[0]["text"], "the form");
  EXPECT_EQ(links[0]["visible"], true);
  auto inspected = agent({{"action", "inspect"}, {"selector", "#bin"}});
  EXPECT_EQ(inspected["ok"]["result"]["role"], "region") << inspected.dump();
  EXPECT_EQ(inspected["ok"]["result"]["selector"], "#bin");

  // The accessibility tree of one control: its options' text is their name, so they keep no text children.
  auto tree = agent({{"action", "accessibility"}, {"selector", "select"}});
  ASSERT_TRUE(tree.contains("ok")) << tree.dump();
  auto select = tree["ok"]["result"]["nodes"][0];
  EXPECT_EQ(select["role"], "combobox") << select.dump();
  EXPECT_EQ(select["name"], "Size");
  EXPECT_EQ(select["value"], "Small");
  ASSERT_EQ(select["children"].size(), 2u) << select.dump();
  EXPECT_EQ(select["children"][0]["name"], "Small");
  EXPECT_EQ(select["children"][0]["selected"], true);
  EXPECT_FALSE(select["children"][1].contains("children"));
  EXPECT_EQ(tree["ok"]["result"]["count"], 5);
  EXPECT_EQ(tree["ok"]["result"]["truncated"], false);
  auto box = agent({{"action", "accessibility"}, {"selector", "input[type=checkbox]"}})["ok"]["result"]["nodes"][0];
  EXPECT_EQ(box["role"], "checkbox") << box.dump();
  EXPECT_EQ(box["name"], "Agree");
  EXPECT_EQ(box["checked"], false);
  EXPECT_TRUE(box["ref"].is_string());
}

// Keys go to the element named by its text, role or name (focused first), `pressed` lists the keys pressed; a check
// answers the state read back; a choice that names an unknown option changes nothing and lists the options.
TEST_F(AgentE2E, PressCheckAndSelectAnswerWhatHappened) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/keys.html")}}).contains("ok"));
  auto title = [&] { return agent({{"action", "state"}})["ok"]["result"]["title"].get<std::string>(); };
  ASSERT_TRUE(agent({{"action", "click"}, {"role", "textbox"}, {"name", "First"}}).contains("ok"));
  auto sent = agent({{"action", "press"}, {"text", "Send"}, {"key", "Enter"}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  EXPECT_EQ(sent["ok"]["result"]["pressed"], "Enter");
  EXPECT_EQ(title(), "Send Enter");
  auto by_role = agent({{"action", "press"}, {"role", "button"}, {"name", "Send"}, {"key", "x"}, {"repeat", 2}});
  EXPECT_EQ(by_role["ok"]["result"]["pressed"], json({"x", "x"})) << by_role.dump();
  EXPECT_EQ(title(), "Send x");
  EXPECT_EQ(agent({{"action", "press"}, {"keys", {"Tab"}}})["ok"]["result"]["pressed"], "Tab");
  EXPECT_EQ(agent({{"action", "press"}})["err"],
            R"(no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"]))");

  auto locked = agent({{"action", "check"}, {"role", "checkbox"}, {"name", "Locked"}, {"checked", true}});
  ASSERT_TRUE(locked.contains("ok")) << locked.dump();
  EXPECT_EQ(locked["ok"]["result"]["checked"], false);
  EXPECT_TRUE(locked["ok"]["result"].contains("hint"));
  auto plain = agent({{"action", "check"}, {"role", "checkbox"}, {"name", "Plain"}, {"checked", true}});
  EXPECT_EQ(plain["ok"]["result"]["checked"], true) << plain.dump();
  EXPECT_FALSE(plain["ok"]["result"].contains("hint"));

  auto before = title();
  auto unknown =
      agent({{"action", "selectOption"}, {"role", "listbox"}, {"name", "Colours"}, {"values", {"Red", "Pink"}}});
  auto error = unknown.value("err", std::string());
  EXPECT_TRUE(error.starts_with("no option “Pink” in ")) << unknown.dump();
  EXPECT_TRUE(error.ends_with(" (options: “Red”, “Blue”, “Green”)")) << error;
  EXPECT_EQ(title(), before) << "nothing was chosen";
  auto chosen = agent({{"action", "selectOption"}, {"role", "listbox"}, {"name", "Colours"}, {"values", {"Red", "b"}}});
  EXPECT_EQ(chosen["ok"]["result"]["selected"], json({"Red", "Blue"})) << chosen.dump();
}

// Simulated keys carry their legacy codes into the page's own world: a page that reads `which` gets Enter's 13 from
// press and from the Enter that sends a typed field, and a character's code on its keypress.
TEST_F(AgentE2E, PageListenersReadTheKeyCodes) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/legacy.html")}}).contains("ok"));
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto log = [&] {
    auto read = command("browser_test_page_script",
                        {{"id", tab}, {"script", "const l = window.log; window.log = []; return l"}});
    return read.value("ok", json());
  };
  ASSERT_TRUE(agent({{"action", "click"}, {"role", "textbox"}, {"name", "Item"}}).contains("ok"));
  log();
  ASSERT_TRUE(agent({{"action", "press"}, {"key", "Enter"}}).contains("ok"));
  EXPECT_EQ(log(), json({"keydown 13 13 0", "keypress 13 13 13", "submit", "keyup 13 13 0"}));
  ASSERT_TRUE(agent({{"action", "press"}, {"key", "a"}}).contains("ok"));
  EXPECT_EQ(log(), json({"keydown 65 65 0", "keypress 97 97 97", "keyup 65 65 0"}));
  auto typed = agent({{"action", "type"}, {"role", "textbox"}, {"name", "Item"}, {"value", "milk"}, {"submit", true}});
  EXPECT_EQ(typed["ok"]["result"]["submitted"], "Enter") << typed.dump();
  EXPECT_EQ(log(), json({"keydown 13 13 0", "keypress 13 13 13", "submit", "keyup 13 13 0"}));
}

// A box without a name keeps its ref while what it holds changes: read, inspect and scroll take it right after the
// snapshot and after the list grew.
TEST_F(AgentE2E, RefsOfNamelessBoxesHoldAfterTheSnapshot) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/boxes.html")}}).contains("ok"));
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  std::smatch m;
  auto box = [&](const std::string& line) {
    return std::regex_search(text, m, std::regex("- " + line + R"( \[ref=(e\d+)\])")) ? m[1].str() : "";
  };
  auto nav = box("navigation"), table = box("table"), list = box("list");
  ASSERT_FALSE(nav.empty() || table.empty() || list.empty()) << text;
  EXPECT_NE(text.find("- list [ref=" + list + "] [scrollable]"), std::string::npos) << text;

  auto read = agent({{"action", "read"}, {"scope", table}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_NE(read["ok"]["result"]["text"].get<std::string>().find("Smith"), std::string::npos) << read.dump();
  auto inspected = agent({{"action", "inspect"}, {"ref", nav}});
  ASSERT_TRUE(inspected.contains("ok")) << inspected.dump();
  EXPECT_EQ(inspected["ok"]["result"]["role"], "navigation");
  auto scrolled = agent({{"action", "scroll"}, {"container", list}, {"dy", 20}});
  ASSERT_TRUE(scrolled.contains("ok")) << scrolled.dump();
  EXPECT_EQ(scrolled["ok"]["result"]["scrolled"], 20) << scrolled.dump();
  EXPECT_EQ(scrolled["ok"]["result"]["container"], list);

  page_script(tab, "document.getElementById('chat').insertAdjacentHTML('beforeend', '<li>seven</li>')");
  auto later = agent({{"action", "scroll"}, {"container", list}, {"until", {{"text", "seven"}}}});
  ASSERT_TRUE(later.contains("ok")) << later.dump();
  EXPECT_TRUE(later["ok"]["result"]["found"].is_string()) << later.dump();
  EXPECT_TRUE(agent({{"action", "inspect"}, {"ref", table}}).contains("ok"));
}

// The last way to find an element by its text matches whole words: "Close" is not the start of "closed".
TEST_F(AgentE2E, ClickByTextMatchesWholeWords) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/modal.html")}}).contains("ok"));
  auto clicked = agent({{"action", "click"}, {"text", "Close"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Closed") << clicked.dump();
  EXPECT_TRUE(agent({{"action", "click"}, {"text", "Clos"}})
                  .value("err", std::string())
                  .starts_with("no clickable element with text \"Clos\""));
}

// Entries a page makes itself (a hash link, pushState) are walked back and forward like any other, and the tab
// shows each one's address.
TEST_F(AgentE2E, BackAndForwardAcrossEntriesThePageMade) {
  auto start = server_.url("/pushed.html");
  ASSERT_TRUE(agent({{"action", "open"}, {"url", start}}).contains("ok"));
  auto state = [&] { return agent({{"action", "state"}})["ok"]["result"]; };
  ASSERT_TRUE(agent({{"action", "click"}, {"text", "To the part"}}).contains("ok"));
  ASSERT_TRUE(agent({{"action", "click"}, {"text", "Push"}}).contains("ok"));
  auto pushed = server_.url("/pushed-entry");
  for (int i = 0; i < 50 && state()["url"] != pushed; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state()["url"], pushed);
  // Each step answers once the tab shows the entry it went to.
  const std::vector<std::tuple<const char*, std::string, bool, bool>> steps = {
      {"back", start + "#part", true, true},
      {"back", start, false, true},
      {"forward", start + "#part", true, true},
      {"forward", pushed, true, false},
  };
  for (const auto& [step, url, back, forward] : steps) {
    auto went = agent({{"action", step}});
    ASSERT_TRUE(went.contains("ok")) << step << " " << went.dump();
    json now;
    for (int i = 0; i < 50 && (now = state())["url"] != url; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(now["url"], url) << step;
    EXPECT_EQ(now["canGoBack"], back) << step << " " << url;
    EXPECT_EQ(now["canGoForward"], forward) << step << " " << url;
  }
}

// A read scoped to a table or a list renders it as the whole page's read does.
TEST_F(AgentE2E, AScopedReadKeepsTheStructureOfATableAndAList) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/table.html")}}).contains("ok"));
  std::string outline = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"];
  std::string whole = agent({{"action", "read"}})["ok"]["result"]["text"];
  for (const char* role : {"table", "list"}) {
    std::smatch ref;
    ASSERT_TRUE(std::regex_search(outline, ref, std::regex(std::string("- ") + role + R"([^\n]*\[ref=(e\d+)\])")))
        << role << "\n"
        << outline;
    std::string part = agent({{"action", "read"}, {"scope", ref[1].str()}})["ok"]["result"]["text"];
    EXPECT_FALSE(part.empty()) << role;
    EXPECT_NE(whole.find(part), std::string::npos) << role << ":\n" << part << "\nwhole:\n" << whole;
  }
  EXPECT_NE(whole.find("| Fruit | Price |\n| --- | --- |\n| Apple | 1 \\| 2 |"), std::string::npos) << whole;
  EXPECT_NE(whole.find("1. First **step**\n2. Second"), std::string::npos) << whole;
  // A paragraph is never named from its text.
  auto note = agent({{"action", "inspect"}, {"selector", "#note"}})["ok"]["result"];
  EXPECT_EQ(note["role"], "paragraph") << note.dump();
  EXPECT_EQ(note["name"], "") << note.dump();
}

// An item that holds an open submenu lists it in the outline and is named without it; a text target names the
// innermost item.
TEST_F(AgentE2E, ItemsOfOpenSubmenusAreListedFoundAndClickedByText) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/menu.html")}}).contains("ok"));
  // Text only a hidden part holds is refused, not clicked through the visible element around it.
  EXPECT_EQ(agent({{"action", "click"}, {"text", "Hidden Target"}}).value("err", ""),
            "span “Hidden Target” is not visible — open what holds it");
  EXPECT_EQ(agent({{"action", "click"}, {"text", "Downloads"}}).value("err", ""),
            "a “Downloads” is not visible — open what holds it");
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Menu");
  for (const char* item : {"Enabled", "Downloads"}) {
    auto opened = agent({{"action", "click"}, {"text", item}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  }
  std::string outline = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"];
  EXPECT_NE(outline.find("\n    - menuitem \"Enabled\" [ref="), std::string::npos) << outline;
  EXPECT_NE(outline.find("\n        - menuitem \"Downloads\" [ref="), std::string::npos) << outline;
  EXPECT_NE(outline.find("\n            - menuitem \"PDF file\" [ref="), std::string::npos) << outline;
  auto found = agent({{"action", "find"}, {"query", "Downloads"}})["ok"]["result"]["matches"];
  ASSERT_FALSE(found.empty()) << outline;
  EXPECT_EQ(found[0]["name"], "Downloads") << found.dump();
  auto clicked = agent({{"action", "click"}, {"text", "PDF"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  EXPECT_NE(clicked["ok"]["result"].value("clicked", "").find("PDF file"), std::string::npos) << clicked.dump();
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Got PDF");
}

TEST_F(AgentE2E, AccessibleNamesOfLabelsAndTheirControls) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/names.html")}}).contains("ok"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#first", "Both"},  // the label's first field is its labelled control
      {"#second", ""},     // the second one is not labelled by it
      {"#inner", ""},      // nor a field in a label that names another
      {"#other", "Named elsewhere"},
      {"#c-text", "Flash the screen 1 times."},  // a control inside the label text gives its value
      {"#c-select", "Flash the screen 2 times."},
      {"#c-textbox", "Flash the screen 3 times."},
      {"#c-slider", "Flash the screen 4 times."},
      {"#c-spin", "Flash the screen five times."},
      {"#c-listbox", "Flash the screen 6 times."},
      {"#c-combo", "Flash the screen 7 times."},
      {"#image", "Send it"},  // an image input without alt is named by its label
      {"#image-alt", "Alt first"},
      {"#image-empty", "Submit Query"},  // an image input with no text of its own is a submit button
      {"#image-bare", "Submit Query"},
      {"#image-title", "Send"},
  };
  for (const auto& [selector, name] : cases) {
    auto inspected = agent({{"action", "inspect"}, {"selector", selector}});
    ASSERT_TRUE(inspected.contains("ok")) << selector << " " << inspected.dump();
    EXPECT_EQ(inspected["ok"]["result"]["name"], name) << selector;
  }
}

// Names from content follow the flat tree: a slot's assigned text names the button, checkbox and option it sits
// in (its fallback words when nothing is assigned), for the snapshot, targets by role and name, and `read`; a
// checkbox's value is no part of a name.
TEST_F(AgentE2E, SlottedTextNamesItsControlsAndACheckboxValueNone) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/slotted.html")}}).contains("ok"));
  auto snapshot = agent({{"action", "snapshot"}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  // Every text of the answer, one after another.
  std::string text;
  std::function<void(const json&)> gather = [&](const json& value) {
    if (value.is_string()) text += value.get<std::string>() + "\n";
    if (value.is_structured()) {
      for (const auto& item : value) gather(item);
    }
  };
  gather(snapshot["ok"]);
  for (const char* shown : {"button \"Open dialog\"", "button \"Nothing here\"", "checkbox \"Keep me signed in\"",
                            "option \"Pear\"", "button \"Remember this device\""}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
  EXPECT_EQ(text.find("on Remember"), std::string::npos) << text;
  auto clicked = agent({{"action", "click"}, {"role", "button"}, {"name", "Open dialog"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
  bool titled = false;
  for (int i = 0; i < 100 && !titled; ++i) {
    titled = agent({{"action", "tabs"}}).dump().find("clicked open") != std::string::npos;
    if (!titled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(titled) << "the click did not reach the slotted button";
  auto checked = agent({{"action", "check"}, {"role", "checkbox"}, {"name", "Keep me signed in"}, {"checked", true}});
  EXPECT_TRUE(checked.contains("ok")) << checked.dump();
}

// Controls known by the role, states and name their internals give, and lists known by what belongs to each
// widget: found by role and name, checked (one a frame late, with no hint), clicked and chosen by text, refused
// where a text names only a list; each wrapped select chosen through its own widget; slotted options and labels.
TEST_F(AgentE2E, InternalsRolesAndEachWidgetsOwnList) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/internals.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  auto read = [&](const std::string& script) {
    return command("browser_test_page_script", {{"id", tab}, {"script", script}})["ok"];
  };
  auto text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  for (const char* shown : {"checkbox \"Agree to terms\" [ref=", "checkbox \"Notify me\" [ref=",
                            "button \"Save\" [ref=", "combobox \"Fruit\" [ref=", "button \"More info\" [ref="}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
  for (const char* name : {"Agree to terms", "Notify me"}) {
    auto checked = agent({{"action", "check"}, {"role", "checkbox"}, {"name", name}, {"checked", true}});
    ASSERT_TRUE(checked.contains("ok")) << checked.dump();
    EXPECT_EQ(checked["ok"]["result"]["checked"], true) << name << checked.dump();
    EXPECT_FALSE(checked["ok"]["result"].contains("hint")) << name << checked.dump();
  }
  EXPECT_EQ(read("return document.getElementById('late').i.ariaChecked;"), "true");
  EXPECT_NE(agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>().find(
                "checkbox \"Notify me\" [ref="),
            std::string::npos);
  ASSERT_TRUE(agent({{"action", "click"}, {"role", "button"}, {"name", "Save"}}).contains("ok"));
  EXPECT_EQ(read("return document.title;"), "saved");

  auto chosen = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "Fruit"}, {"values", {"Banana"}}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  EXPECT_EQ(chosen["ok"]["result"]["matched"], true) << chosen.dump();
  EXPECT_EQ(read("return document.getElementById('fruit').value;"), "Banana");
  ASSERT_TRUE(agent({{"action", "click"}, {"role", "combobox"}, {"name", "Fruit"}}).contains("ok"));
  auto cherry = agent({{"action", "click"}, {"text", "Cherry"}});
  ASSERT_TRUE(cherry.contains("ok")) << cherry.dump();
  EXPECT_TRUE(cherry["ok"]["result"]["clicked"].get<std::string>().starts_with("option “Cherry”")) << cherry.dump();
  EXPECT_EQ(cherry["ok"]["result"]["shows"], "Cherry") << cherry.dump();
  EXPECT_EQ(read("return document.getElementById('fruit').value;"), "Cherry");
  // Words that are only part of a list's own text: the list is not clicked in their place.
  auto refused = agent({{"action", "click"}, {"text", "Plum"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("no option “Plum” in listbox “Rows”"), std::string::npos)
      << refused.dump();
  EXPECT_NE(refused["err"].get<std::string>().find("(options: “Apple”)"), std::string::npos) << refused.dump();
  // The list named by its own name is the list.
  auto rows = agent({{"action", "click"}, {"text", "Rows"}});
  ASSERT_TRUE(rows.contains("ok")) << rows.dump();
  EXPECT_TRUE(rows["ok"]["result"]["clicked"].get<std::string>().starts_with("listbox “Rows”")) << rows.dump();

  for (auto [name, value, both] :
       {std::tuple{"Default", "Choice 2", "Choice 2,-"}, std::tuple{"Other", "Choice 3", "Choice 2,Choice 3"}}) {
    auto done = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", name}, {"values", {value}}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(read("return [s1.value, s2.value].join();"), both) << name;
  }
  auto colour = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "Colour"}, {"values", {"Blue"}}});
  ASSERT_TRUE(colour.contains("ok")) << colour.dump();
  EXPECT_EQ(read("return document.getElementById('pick').shadowRoot.getElementById('now').textContent;"), "Blue");
  for (const json& how : {json{{"role", "button"}, {"name", "More info"}}, json{{"text", "More info"}}}) {
    command("browser_test_page_script", {{"id", tab}, {"script", "document.title = ''; return 1;"}});
    json click = how;
    click["action"] = "click";
    auto more = agent(click);
    ASSERT_TRUE(more.contains("ok")) << how.dump() << more.dump();
    EXPECT_EQ(read("return document.title;"), "more") << how.dump();
  }
}

// Enter into a field with no form that left the page as it was submitted nothing, and the answer says so.
TEST_F(AgentE2E, EnterThatChangedNothingIsNotSubmitted) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/tags.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto typed = agent({{"action", "type"}, {"role", "textbox"}, {"name", "Tag"}, {"value", "red"}, {"submit", true}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["submitted"], false) << typed.dump();
  EXPECT_NE(typed["ok"]["result"].value("hint", "").find("mode: \"keys\""), std::string::npos) << typed.dump();
  // Keys the page sees one by one add the tag; that Enter changed the page.
  ASSERT_TRUE(agent({{"action", "press"},
                     {"role", "textbox"},
                     {"name", "Tag"},
                     {"keys", {"Backspace", "Backspace", "Backspace", "b", "l", "u", "e"}}})
                  .contains("ok"));
  auto keyed = agent({{"action", "type"}, {"role", "textbox"}, {"name", "Tag"}, {"value", "blue"}, {"submit", true}});
  ASSERT_TRUE(keyed.contains("ok")) << keyed.dump();
  EXPECT_EQ(keyed["ok"]["result"]["submitted"], "Enter") << keyed.dump();
  EXPECT_EQ(
      command("browser_test_page_script", {{"id", opened["ok"]["tab"]}, {"script", "return tags.textContent;"}})["ok"],
      "blue ");
}

// Under the C locale pages read a language tag Intl takes.
class CLocaleE2E : public AgentE2E {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() override {
    return {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANGUAGE", ""}};
  }
};

TEST_F(CLocaleE2E, PagesReadAValidLanguageTag) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/form.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto read = command("browser_test_page_script",
                      {{"id", opened["ok"]["tab"]},
                       {"script",
                        "return [navigator.language, Intl.getCanonicalLocales(navigator.language)[0], "
                        "new Intl.DateTimeFormat(navigator.language).resolvedOptions().locale].join();"}});
  EXPECT_EQ(read["ok"], "en-US,en-US,en-US") << read.dump();
}

// A read-only combobox is chosen from like any select-only one; a widget's own one-item list of its current
// choice is not the list its click opened; an option of a closed native select is refused with the way to choose it.
TEST_F(AgentE2E, SelectWidgetsAreChosenThroughTheListTheyOpen) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/widgets.html")}}).contains("ok"));
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto shows = [&](const std::string& script) {
    return command("browser_test_page_script", {{"id", tab}, {"script", script}})["ok"];
  };
  auto fruit = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "Fruit"}, {"values", {"Pear"}}});
  ASSERT_TRUE(fruit.contains("ok")) << fruit.dump();
  EXPECT_EQ(shows("return document.getElementById('fruit').value;"), "Pear");
  auto plum = agent({{"action", "selectOption"}, {"selector", "#plum-widget"}, {"values", {"Plum"}}});
  ASSERT_TRUE(plum.contains("ok")) << plum.dump();
  EXPECT_EQ(shows("return document.querySelector('#plum-widget li').textContent;"), "Plum");
  // A widget holding its unseen native select among the page's other selects goes by that select's label.
  auto inspected = agent({{"action", "inspect"}, {"selector", "#kind-widget"}});
  EXPECT_EQ(inspected["ok"]["result"]["name"], "Kind") << inspected.dump();
  // Its transparent select, named directly, is chosen through the widget, and the answer is what the widget shows.
  auto kind = agent({{"action", "selectOption"}, {"selector", "#kind"}, {"values", {"Green"}}});
  ASSERT_TRUE(kind.contains("ok")) << kind.dump();
  EXPECT_EQ(kind["ok"]["result"]["matched"], true) << kind.dump();
  EXPECT_NE(kind["ok"]["result"].value("shows", "").find("Green"), std::string::npos) << kind.dump();
  EXPECT_TRUE(kind["ok"]["result"].contains("through")) << kind.dump();
  EXPECT_EQ(shows("return document.querySelector('#kind-widget span').textContent + '/' + "
                  "document.getElementById('kind').value;"),
            "Green/Green");
  // Typing into the tag box's hidden original input goes into the field the page shows, and the answer says so.
  auto typed = agent({{"action", "type"}, {"role", "textbox"}, {"name", "Tags"}, {"value", "red"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_NE(typed["ok"]["result"].value("typed", "").find("Add a tag"), std::string::npos) << typed.dump();
  EXPECT_TRUE(typed["ok"]["result"].contains("insteadOf")) << typed.dump();
  EXPECT_EQ(shows("return document.getElementById('tag-entry').value + '/' + document.getElementById('tags').value;"),
            "red/");
  for (const json& click : {json{{"action", "click"}, {"role", "option"}, {"name", "London"}},
                            json{{"action", "click"}, {"text", "Leeds"}}}) {
    auto refused = agent(click);
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    EXPECT_NE(refused["err"].get<std::string>().find("browser.selectOption"), std::string::npos) << refused.dump();
  }
}

// An in-page drag moves as a hand does, a step a tick: a list that picks its item up on the tick after
// dragstart reorders, and the answer says the new order; a drop nothing took is not reported as dropped.
TEST_F(AgentE2E, AnInPageDragReordersAListThatPicksUpOnTheNextTick) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/sortable.html")}}).contains("ok"));
  auto dragged = agent(
      {{"action", "drag"}, {"from", {{"selector", "li:nth-child(1)"}}}, {"to", {{"selector", "li:nth-child(3)"}}}});
  ASSERT_TRUE(dragged.contains("ok")) << dragged.dump();
  EXPECT_EQ(dragged["ok"]["result"]["dropped"], true) << dragged.dump();
  EXPECT_EQ(dragged["ok"]["result"]["order"], json({"Two", "Three", "One"})) << dragged.dump();
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  EXPECT_EQ(command("browser_test_page_script",
                    {{"id", tab},
                     {"script", "return [...document.querySelectorAll('li')].map(l => l.textContent).join();"}})["ok"],
            "Two,Three,One");
  auto nowhere = agent({{"action", "drag"}, {"from", {{"selector", "#bin"}}}, {"to", {{"selector", "#note"}}}});
  ASSERT_TRUE(nowhere.contains("ok")) << nowhere.dump();
  EXPECT_EQ(nowhere["ok"]["result"]["dropped"], false) << nowhere.dump();
}

// An endless list in a tab that is not on screen: a scroll to its end either loads the next rows or says why not
// and how to show the tab; once shown, the same scroll loads them.
TEST_F(AgentE2E, AnEndlessListInABackgroundTabLoadsOrSaysWhy) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/endless.html")}}).contains("ok"));
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto rows = [&] {
    return command("browser_test_page_script", {{"id", tab}, {"script", "return rows.children.length;"}})["ok"];
  };
  // More rows came after the answer (the page loads them on its own tick).
  auto grew = [&](int before) {
    for (int i = 0; i < 600 && rows().get<int>() == before; ++i) std::this_thread::sleep_for(50ms);
    return rows().get<int>() > before;
  };
  int before = rows().get<int>();
  auto hidden = agent({{"action", "scroll"}, {"to", "bottom"}});
  ASSERT_TRUE(hidden.contains("ok")) << hidden.dump();
  if (!hidden["ok"]["result"].contains("hint")) {
    EXPECT_TRUE(grew(before)) << hidden.dump();
  }
  // The page hears that it is shown a moment after the tab is; on a loaded machine a scroll may still find it off
  // screen, and does as its hint says: shows the tab and scrolls again.
  auto visibility = [&] {
    return command("browser_test_page_script", {{"id", tab}, {"script", "return document.visibilityState;"}})["ok"];
  };
  json shown;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(agent({{"action", "select"}, {"tab", tab}}).contains("ok"));
    for (int i = 0; i < 600 && visibility() != "visible"; ++i) std::this_thread::sleep_for(50ms);
    before = rows().get<int>();
    shown = agent({{"action", "scroll"}, {"to", "bottom"}});
    ASSERT_TRUE(shown.contains("ok")) << shown.dump();
    if (!shown["ok"]["result"].contains("hint")) break;
  }
  EXPECT_FALSE(shown["ok"]["result"].contains("hint")) << shown.dump();
  EXPECT_TRUE(grew(before)) << shown.dump();
}

// Without a target the largest visible scroller moves, by one page step when no distance is given; `scrolled`
// counts the pixels moved; a target alone is scrolled into view; `until` walks the way it is sent and says
// which end it reached.
TEST_F(AgentE2E, ScrollMovesTheLargestVisiblePane) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/pane.html")}}).contains("ok"));
  auto result = [](const json& answer) { return answer.contains("ok") ? answer["ok"]["result"] : answer; };
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto page_value = [&](const std::string& script) {
    return command("browser_test_page_script", {{"id", tab}, {"script", script}})["ok"];
  };

  auto by = result(agent({{"action", "scroll"}, {"dy", 300}}));
  EXPECT_EQ(by["scrolled"], 300) << by.dump();
  ASSERT_TRUE(by["container"].is_string()) << by.dump();
  EXPECT_FALSE(by.contains("hint"));
  EXPECT_EQ(page_value("return document.getElementById('pane').scrollTop"), 300);
  auto snapshot = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  EXPECT_NE(snapshot.find("[ref=" + by["container"].get<std::string>() + "] [scrollable]"), std::string::npos)
      << snapshot;

  int step = page_value("return Math.round(document.getElementById('pane').clientHeight * 0.8)").get<int>();
  auto paged = result(agent({{"action", "scroll"}, {"dx", 5}}));
  EXPECT_EQ(paged["scrolled"], step) << paged.dump();
  EXPECT_EQ(paged["container"], by["container"]);

  auto into = result(agent({{"action", "scroll"}, {"role", "button"}, {"name", "Deep"}}));
  EXPECT_TRUE(into["scrolledTo"].get<std::string>().starts_with("button “Deep”")) << into.dump();
  auto bottom = result(agent({{"action", "scroll"}, {"to", "bottom"}}));
  EXPECT_EQ(bottom["atEnd"], true) << bottom.dump();
  auto again = result(agent({{"action", "scroll"}, {"to", "bottom"}}));
  EXPECT_EQ(again["scrolled"], 0) << again.dump();
  // This tab is not on screen: at the end of what scrolls, the answer says so and how to show it, since a page
  // may load its next part only when its end is seen.
  EXPECT_EQ(again["hint"],
            "this tab is not on screen, and a page may load more only when its end is seen — show it with "
            "browser.select {tab}, then scroll again");

  auto up =
      result(agent({{"action", "scroll"}, {"container", by["container"]}, {"dy", -1}, {"until", {{"text", "row 3"}}}}));
  EXPECT_TRUE(up["found"].is_string()) << up.dump();
  EXPECT_EQ(up["name"], "Row 3");
  auto missing = result(
      agent({{"action", "scroll"}, {"container", by["container"]}, {"dy", -1}, {"until", {{"text", "no such row"}}}}));
  EXPECT_EQ(missing["found"], nullptr) << missing.dump();
  EXPECT_EQ(missing["atStart"], true);
  EXPECT_EQ(missing["atEnd"], false);
  EXPECT_EQ(missing["hint"], "reached the end of the list without finding it");
  auto capped = result(agent({{"action", "scroll"}, {"until", {{"text", "no such row"}}}, {"maxSteps", 1}}));
  EXPECT_EQ(capped["steps"], 1) << capped.dump();
  EXPECT_EQ(capped["hint"], "not found after 1 steps (maxSteps)");
}

// The page model's click is no user gesture: the windows it tried to open are blocked and listed.
TEST_F(AgentE2E, AClickThatOpensAWindowIsBlockedAndListed) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/opener.html")}}).contains("ok"));
  for (auto [name, path] : {std::pair{"Plain", "/form.html"}, std::pair{"Sized", "/keys.html"}}) {
    auto clicked = agent({{"action", "click"}, {"role", "button"}, {"name", name}});
    ASSERT_TRUE(clicked.contains("ok")) << clicked.dump();
    EXPECT_EQ(clicked["ok"]["result"]["blockedPopups"], json({server_.url(path)})) << name << " " << clicked.dump();
    EXPECT_EQ(
        clicked["ok"]["result"]["hint"],
        "the page tried to open a new window and q7 blocked it (an agent's click is not a user gesture). Open the "
        "address with browser.open {url}, or ask the user to click it");
  }
  std::this_thread::sleep_for(500ms);
  auto tabs = agent({{"action", "tabs"}});
  EXPECT_EQ(tabs["ok"]["tabs"].size(), 1u) << tabs.dump();
  EXPECT_EQ(tabs["ok"]["tabs"][0].value("popups", json::array()).size(), 0u) << tabs.dump();
}

TEST_F(AgentE2E, TypingIntoAnEmptyParagraphOfARichEditorLandsInsideIt) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/rich.html")}}).contains("ok"));
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  for (auto [name, clear] : {std::pair{"Bare", true}, std::pair{"Held", true}, std::pair{"Bare", false}}) {
    if (!clear) page_script(tab, "document.querySelector('[aria-label=Bare]').innerHTML = '<p></p>'");
    auto typed = agent({{"action", "type"}, {"role", "textbox"}, {"name", name}, {"value", "hello"}, {"clear", clear}});
    ASSERT_TRUE(typed.contains("ok")) << typed.dump();
    EXPECT_EQ(typed["ok"]["result"]["matched"], true) << typed.dump();
    auto html = command(
        "browser_test_page_script",
        {{"id", tab}, {"script", std::string("return document.querySelector('[aria-label=") + name + "]').innerHTML"}});
    EXPECT_EQ(html["ok"], "<p>hello</p>") << name << " clear " << clear;
  }
}

TEST_F(AgentE2E, ChoicesInAriaComboboxesAndLists) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/combo.html")}}).contains("ok"));
  auto result = [](const json& answer) { return answer.contains("ok") ? answer["ok"]["result"] : answer; };
  // Zurich is not among the three cities the list first shows: the host types it as a filter, then clicks it.
  auto city = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "City"}, {"values", {"Zurich"}}});
  EXPECT_EQ(result(city)["chosen"], json({"Zurich"})) << city.dump();
  EXPECT_EQ(result(city)["matched"], true) << city.dump();
  EXPECT_EQ(result(city)["input"], "dom");
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "City Zurich");
  // Names match in their normal form: case and blank runs do not count.
  auto york =
      agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "City"}, {"values", {"new york", "Paris"}}});
  EXPECT_EQ(result(york)["chosen"], json({"New York"})) << york.dump();
  EXPECT_EQ(result(york)["note"], "a single-choice list: only the first value was chosen");

  auto colours =
      agent({{"action", "selectOption"}, {"role", "listbox"}, {"name", "Colours"}, {"values", {"red", "Blue"}}});
  EXPECT_EQ(result(colours)["chosen"], json({"Red", "Blue"})) << colours.dump();
  EXPECT_EQ(result(colours)["selected"], json({"Red", "Blue"}));
  EXPECT_EQ(result(colours)["matched"], true);

  // A value no option names: the field gets its text back and the list that opened is closed again.
  auto oslo = agent({{"action", "selectOption"}, {"role", "combobox"}, {"name", "City"}, {"values", {"Oslo"}}});
  EXPECT_TRUE(oslo["err"].get<std::string>().starts_with("no option “Oslo” in ")) << oslo.dump();
  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  auto field =
      command("browser_test_page_script",
              {{"id", tab},
               {"script",
                "const c = document.getElementById('city'); return c.value + '|' + c.getAttribute('aria-expanded')"}});
  EXPECT_EQ(field["ok"], "New York|false") << field.dump();
  EXPECT_TRUE(agent({{"action", "selectOption"}, {"selector", "#plain"}, {"values", {"x"}}})["err"]
                  .get<std::string>()
                  .ends_with(" is not a select, combobox or listbox — click it and choose with browser.click, or pass "
                             "the field that opens the list"));

  // The frames listing: the own site's frame by its element ref, the other by the frame ref of the snapshot.
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/frames.html")}}).contains("ok"));
  auto outline = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  auto frames = agent({{"action", "frames"}});
  ASSERT_TRUE(frames.contains("ok")) << frames.dump();
  auto list = frames["ok"]["result"]["frames"];
  ASSERT_EQ(list.size(), 2u) << list.dump() << outline;
  EXPECT_EQ(list[0]["name"], "notes");
  EXPECT_EQ(list[0]["crossOrigin"], false);
  EXPECT_EQ(list[0]["reachable"], true);
  EXPECT_NE(outline.find("[ref=" + list[0]["ref"].get<std::string>() + "]"), std::string::npos) << outline;
  auto other = server_.url("/tools.html").replace(7, 9, "localhost");  // http://127.0.0.1:… → http://localhost:…
  // The other site's frame answers (its helper runs there too): its outline follows its line.
  EXPECT_EQ(list[1], json({{"ref", "f1"},
                           {"name", "Ad"},
                           {"src", other},
                           {"crossOrigin", true},
                           {"reachable", true},
                           {"inViewport", true}}));
  EXPECT_NE(outline.find("- iframe \"Ad\" [ref=f1] (frame " + other + ")\n"), std::string::npos) << outline;
  EXPECT_NE(outline.find("- heading \"Tools page\" [ref=f1e"), std::string::npos) << outline;
  EXPECT_EQ(agent({{"action", "click"}, {"ref", "f7e1"}})["err"], "frame f7 is gone — take a new snapshot");
}

// An agent program outside q7: `q7 browser.*` through the control endpoint and the interface's relay.
// A widget that keeps a transparent native select beside its own list: the control a person sees goes by the
// label's name and opens the list, an option by role and name is the list's once it shows, and a click on an
// option of a native select chooses it where the select is on show and is refused with the way where it is not.
TEST_F(AgentE2E, AWidgetBesideItsHiddenNativeSelectIsWorkedAsAPersonSeesIt) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/widget.html")}}).contains("ok"));
  auto title = [&] { return agent({{"action", "state"}})["ok"]["result"]["title"].get<std::string>(); };
  auto refused = agent({{"action", "click"}, {"role", "option"}, {"name", "Paris"}}).value("err", "");
  EXPECT_TRUE(refused.starts_with("option “Paris”")) << refused;
  EXPECT_NE(refused.find("out of sight"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"(browser.selectOption {ref: "e)"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"(values: ["Paris"]})"), std::string::npos) << refused;
  EXPECT_EQ(title(), "Widget");

  auto opened = agent({{"action", "click"}, {"role", "combobox"}, {"name", "City"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_TRUE(opened["ok"]["result"]["clicked"].get<std::string>().starts_with("combobox “City”")) << opened.dump();
  auto chosen = agent({{"action", "click"}, {"role", "option"}, {"name", "London"}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  EXPECT_EQ(title(), "City London");

  auto sized = agent({{"action", "click"}, {"selector", "#size option:nth-child(2)"}});
  ASSERT_TRUE(sized.contains("ok")) << sized.dump();
  EXPECT_EQ(sized["ok"]["result"]["selected"], json({"Large"})) << sized.dump();
  EXPECT_EQ(title(), "Size Large");
}

// Roles that take no accessible name are never named from their text; a clickable generic and a button are.
// A press whose mousedown the page cancelled leaves the focus where it was.
TEST_F(AgentE2E, RolesThatTakeNoNameAreNotNamedFromTheirText) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/nameless.html")}}).contains("ok"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#code", ""},          {"#del", ""},         {"#s", ""},           {"#em", ""},
      {"#ins", ""},           {"#strong", ""},      {"#sub", ""},         {"#sup", ""},
      {"#caption", ""},       {"#div", ""},         {"#generic", ""},     {"#presentation", ""},
      {"#none", ""},          {"#unknown", ""},     {"#r-code", ""},      {"#r-deletion", ""},
      {"#r-emphasis", ""},    {"#r-insertion", ""}, {"#r-strong", ""},    {"#r-subscript", ""},
      {"#r-superscript", ""}, {"#r-caption", ""},   {"#r-paragraph", ""}, {"#clickable", "Clickable words"},
      {"#button", "Press"},
  };
  for (const auto& [selector, name] : cases) {
    auto inspected = agent({{"action", "inspect"}, {"selector", selector}});
    ASSERT_TRUE(inspected.contains("ok")) << selector << " " << inspected.dump();
    EXPECT_EQ(inspected["ok"]["result"]["name"], name) << selector;
  }

  std::string tab = agent({{"action", "tabs"}})["ok"]["tabs"][0]["id"];
  ASSERT_TRUE(agent({{"action", "click"}, {"selector", "#field"}}).contains("ok"));
  ASSERT_TRUE(agent({{"action", "click"}, {"selector", "#bold"}}).contains("ok"));
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Bold");
  EXPECT_EQ(command("browser_test_page_script", {{"id", tab}, {"script", "return document.activeElement.id"}})["ok"],
            "field");
}

// Reading and reader view give a quotation with "> " before each line and a same-origin frame's text in place.
TEST_F(AgentE2E, AReadKeepsQuotationsAndTheTextOfOwnFrames) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/quotes.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::string tab = opened["ok"]["tab"];
  const std::string quoted = "> First line\n>\n> Second _line_\n>\n> > Nested\n\n";
  const std::string framed = "## Inside\n\nFrame text\n\nAfter";
  std::string text = agent({{"action", "read"}})["ok"]["result"]["text"];
  EXPECT_NE(text.find("# Sayings\n\n" + quoted + framed), std::string::npos) << text;
  auto reader = command("browser_tab_reader", {{"id", tab}});
  ASSERT_TRUE(reader.contains("ok")) << reader.dump();
  std::string article = reader["ok"]["text"];
  EXPECT_NE(article.find(quoted + framed), std::string::npos) << article;
  std::string plain = agent({{"action", "read"}, {"mode", "text"}})["ok"]["result"]["text"];
  EXPECT_NE(plain.find("Frame text"), std::string::npos) << plain;
}

// A list that picks its item up on the press is reordered by the in-page drag, which presses first.
TEST_F(AgentE2E, ADragPressesFirstForAListThatPicksUpOnThePress) {
  ASSERT_TRUE(agent({{"action", "open"}, {"url", server_.url("/picked.html")}}).contains("ok"));
  auto dragged = agent({{"action", "drag"}, {"from", {{"text", "A"}}}, {"to", {{"text", "C"}}}});
  ASSERT_TRUE(dragged.contains("ok")) << dragged.dump();
  EXPECT_EQ(dragged["ok"]["result"]["dropped"], true) << dragged.dump();
  EXPECT_EQ(agent({{"action", "state"}})["ok"]["result"]["title"], "Order BCA");
}

class AgentRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(const std::vector<std::pair<std::string, std::string>>& extra) {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    auto control = dir_.path() / "control";
    std::filesystem::create_directories(control);
    std::filesystem::permissions(control, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    test::write_text(control / "config.json", R"({"enabled":true,"external":true,"confirm":")" + confirm_ + R"("})");
    env_ = test::private_desktop_env();
    env_.emplace_back("Q7_CONTROL_DIR", control.string());
    env_.insert(env_.end(), extra.begin(), extra.end());
    app_.emplace(std::vector<std::string>{}, env_);
    ASSERT_TRUE(app_->wait_ready(60s)) << "the interface never got ready: " << app_->stderr_text();
    for (int i = 0; i < 600 && !std::filesystem::exists(control / "endpoint.json"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(std::filesystem::exists(control / "endpoint.json")) << "no control endpoint: " << app_->stderr_text();
  }
  // The handshake of a `q7 mcp` client named `client`, as id 1.
  static bool greet(mcp::test::McpProcess& mcp, const std::string& client) {
    bool ready = mcp.ask(1, "initialize",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", client}, {"version", "1"}}}})
                     .has_value();
    mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return ready;
  }
  json q7(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    auto ran = cli::test::run_q7(words, env_);
    EXPECT_EQ(ran.code, 0) << ran.err << ran.out;
    auto parsed = json::parse(ran.out, nullptr, false);
    return parsed.is_discarded() ? json(ran.out) : parsed;
  }

  test::TempDir dir_;
  FormServer server_;
  std::string confirm_ = "none";
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<test::DesktopProcess> app_;
};

TEST_F(AgentRelayE2E, AnAgentProgramDrivesAPage) {
  auto opened = q7({"browser.open", "url=" + server_.url("/form.html"), R"(session={"kind":"clean"})"});
  EXPECT_TRUE(opened.value("tab", json()).is_string()) << opened.dump();
  auto snap = q7({"browser.snapshot"});
  std::string text = snap["result"].value("snapshot", "");
  static const std::regex name(R"(- textbox "Name" \[ref=(e\d+)\])"), go(R"(- button "Go" \[ref=(e\d+)\])");
  std::smatch n, g;
  ASSERT_TRUE(std::regex_search(text, n, name)) << snap.dump();
  ASSERT_TRUE(std::regex_search(text, g, go)) << snap.dump();
  auto typed = q7({"browser.type", "ref=" + n[1].str(), "value=hello"});
  EXPECT_EQ(typed["result"].value("matched", false), true) << typed.dump();
  auto clicked = q7({"browser.click", "ref=" + g[1].str()});
  EXPECT_EQ(clicked["result"].value("input", ""), "dom") << clicked.dump();
}

// The component shapes an agent program meets, by role and name through `q7 run` and `q7 mcp`: slotted words
// name a button, a select widget is chosen through its own list, a tag box takes typing where it shows it, and a
// list that picks its item up a tick late is reordered; the page is read after each (through the test hooks).
class ProgramRoadsE2E : public AgentRelayE2E {
 protected:
  void SetUp() override { start({{"Q7_TEST_HOOKS", "1"}}); }
};

TEST_F(ProgramRoadsE2E, ComponentShapesByRoleAndName) {
  mcp::test::McpProcess mcp(env_);
  ASSERT_TRUE(greet(mcp, "shapes"));
  int id = 2;
  std::map<std::string, std::function<json(const std::string&, const json&)>> roads = {
      {"cli",
       [&](const std::string& action, const json& args) {
         return q7({"run", action, "--args", args.dump()});
       }},
      {"mcp", [&](const std::string& action, const json& args) {
         auto called = mcp.ask(id++, "tools/call",
                               {{"name", "q7_run"}, {"arguments", {{"action", action}, {"args", args}}}}, 60s);
         EXPECT_TRUE(called && !(*called)["result"].value("isError", true)) << action << (called ? called->dump() : "");
         if (!called) return json();
         auto text = (*called)["result"]["content"][0].value("text", "");
         auto parsed = json::parse(text, nullptr, false);
         return parsed.is_discarded() ? json(text) : parsed;
       }}};
  for (auto& [road, run] : roads) {
    auto page = [&](const std::string& tab, const std::string& script) {
      auto read = app_->request(
          {{"win", "main"}, {"cmd", "browser_test_page_script"}, {"args", {{"id", tab}, {"script", script}}}});
      return read && read->contains("ok") ? (*read)["ok"] : json();
    };
    auto open_page = [&](const std::string& path) {
      return run("browser.open", {{"url", server_.url(path)}}).value("tab", "");
    };
    std::string tab = open_page("/slotted.html");
    ASSERT_FALSE(tab.empty()) << road;
    run("browser.click", {{"role", "button"}, {"name", "Open dialog"}});
    EXPECT_EQ(page(tab, "return document.title;"), "clicked open") << road;

    tab = open_page("/widgets.html");
    ASSERT_FALSE(tab.empty()) << road;
    run("browser.selectOption", {{"role", "combobox"}, {"name", "Kind"}, {"values", {"Green"}}});
    EXPECT_EQ(page(tab, "return document.querySelector('#kind-widget span').textContent;"), "Green") << road;
    run("browser.type", {{"role", "textbox"}, {"name", "Tags"}, {"value", "red"}});
    EXPECT_EQ(page(tab, "return document.getElementById('tag-entry').value;"), "red") << road;

    tab = open_page("/internals.html");
    ASSERT_FALSE(tab.empty()) << road;
    auto late = run("browser.check", {{"role", "checkbox"}, {"name", "Notify me"}, {"checked", true}});
    EXPECT_EQ(late["result"].value("checked", json()), true) << road << late.dump();
    EXPECT_FALSE(late["result"].contains("hint")) << road << late.dump();
    run("browser.click", {{"role", "button"}, {"name", "Save"}});
    EXPECT_EQ(page(tab, "return document.title;"), "saved") << road;
    run("browser.selectOption", {{"role", "combobox"}, {"name", "Fruit"}, {"values", {"Cherry"}}});
    EXPECT_EQ(page(tab, "return document.getElementById('fruit').value;"), "Cherry") << road;
    run("browser.selectOption", {{"role", "combobox"}, {"name", "Other"}, {"values", {"Choice 3"}}});
    EXPECT_EQ(page(tab, "return [s1.value, s2.value].join();"), "Choice 1,Choice 3") << road;
    run("browser.selectOption", {{"role", "combobox"}, {"name", "Colour"}, {"values", {"Blue"}}});
    EXPECT_EQ(page(tab, "return document.getElementById('pick').shadowRoot.getElementById('now').textContent;"), "Blue")
        << road;
    run("browser.click", {{"role", "button"}, {"name", "More info"}});
    EXPECT_EQ(page(tab, "return document.title;"), "more") << road;

    tab = open_page("/sortable.html");
    ASSERT_FALSE(tab.empty()) << road;
    run("browser.drag", {{"from", {{"text", "One"}}}, {"to", {{"text", "Three"}}}});
    EXPECT_EQ(page(tab, "return [...document.querySelectorAll('li')].map(l => l.textContent).join();"), "Two,Three,One")
        << road;
  }
}

// The forms the bodies read are taken on the agent's road: a SameSite word in any case, a storage state as the
// text of a JSON object.
TEST_F(AgentRelayE2E, CookieWordsInAnyCaseAndAStorageStateAsText) {
  auto opened = q7({"browser.open", "url=" + server_.url("/form.html"), R"(session={"kind":"clean"})"});
  ASSERT_TRUE(opened.value("tab", json()).is_string()) << opened.dump();
  auto set = q7({"browser.cookies", "--args", R"({"op":"set","name":"folded","value":"1","sameSite":" lax "})"});
  EXPECT_TRUE(set.contains("result")) << set.dump();
  json state = {
      {"cookies", json::array()},
      {"origins", {{{"origin", server_.url("")}, {"localStorage", {{{"name", "from"}, {"value", "text"}}}}}}}};
  auto loaded = q7({"browser.storageState", "--args", json{{"op", "load"}, {"state", state.dump()}}.dump()});
  EXPECT_TRUE(loaded.contains("result")) << loaded.dump();
  auto cookies = q7({"browser.cookies"});
  EXPECT_NE(cookies.dump().find("\"folded\""), std::string::npos) << cookies.dump();
  auto storage = q7({"browser.storage", "--args", R"({"op":"get","key":"from"})"});
  EXPECT_NE(storage.dump().find("text"), std::string::npos) << storage.dump();
}

// Every argument case (tests/browser/data/argument_cases.json) is accepted or refused alike through the real
// `q7 mcp`, the real command line and the in-process dispatcher, a refusal naming the argument and its type.
TEST_F(AgentRelayE2E, EveryRoadChecksArgumentsAlike) {
  std::ifstream in(Q7_TEST_DATA_DIR "/argument_cases.json");
  auto cases = json::parse(in);
  mcp::test::McpProcess mcp(env_);
  ASSERT_TRUE(greet(mcp, "cases"));
  int id = 2;
  // An argument refusal on any road carries the action's prefix and the check's text.
  auto refusal = [](const std::string& text, const std::string& prefix) -> std::string {
    auto at = text.find(prefix);
    return at == std::string::npos ? "" : text.substr(at + prefix.size());
  };
  for (const auto& c : cases) {
    std::string action = "browser." + c["action"].get<std::string>(), prefix = action + ": ";
    auto called = mcp.ask(id++, "tools/call",
                          {{"name", "q7_run"}, {"arguments", {{"action", action}, {"args", c["args"]}}}}, 60s);
    ASSERT_TRUE(called) << c.dump();
    std::string by_mcp = (*called)["result"]["content"][0].value("text", "");
    auto ran = cli::test::run_q7({"run", action, "--args", c["args"].dump()}, env_);
    json request = c["args"];
    request["action"] = c["action"];
    auto inside = app_->request({{"win", "main"}, {"cmd", "browser_agent"}, {"args", {{"action", request}}}});
    ASSERT_TRUE(inside) << c.dump();
    std::string by_core = inside->value("err", "");
    std::vector<std::pair<const char*, std::string>> roads = {
        {"mcp", refusal(by_mcp, prefix)}, {"cli", refusal(ran.err, prefix)}, {"core", refusal(by_core, prefix)}};
    for (const auto& [road, problem] : roads) {
      if (c["refused"].is_null()) {
        EXPECT_EQ(problem, "") << road << " " << c.dump();
      } else {
        EXPECT_TRUE(problem.starts_with(c["refused"].get<std::string>())) << road << " " << c.dump() << ": " << problem;
      }
    }
    if (!c["refused"].is_null()) {
      EXPECT_EQ((*called)["result"].value("isError", false), true) << by_mcp;
      EXPECT_EQ(ran.code, 2) << ran.err;
    }
  }
  // Words on the command line: `submit=true` is a boolean and `submit=Meta+Enter` a text, both taken.
  for (const char* submit : {"submit=true", "submit=Meta+Enter"}) {
    auto ran = cli::test::run_q7({"run", "browser.type", "tab=bt-none", "ref=e1", "value=x", submit}, env_);
    EXPECT_EQ(ran.err.find("browser.type: "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("no tab bt-none"), std::string::npos) << ran.err;
  }
}

// "Ask before: Any change": every call that changes a site waits for the user on each road an agent takes, a
// read does not, and the listings' flags say so.
class ConfirmChangesE2E : public AgentRelayE2E {
 protected:
  void SetUp() override { start_in_mode("changes"); }
  void start_in_mode(const std::string& mode) {
    confirm_ = mode;
    start({});
    if (IsSkipped() || HasFatalFailure()) return;
    auto published = json::parse(test::read_text(dir_.path() / "control" / "endpoint.json"), nullptr, false);
    std::string endpoint = published.value("endpoint", "");
    port_ = uint16_t(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    token_ = published.value("token", "");
    // The page's user allows every card at once and notes which action it was asked about.
    ASSERT_TRUE(
        app_->eval("window.__asked = []; const cards = document.getElementById('cards');"
                   "new MutationObserver(() => { for (const card of cards.querySelectorAll('.card')) {"
                   "  window.__asked.push(card.dataset.action); card.querySelector('button.allow').click(); } })"
                   ".observe(cards, {childList: true}); return null;"));
  }
  // The actions the user was asked about since the last call of this.
  std::vector<std::string> asked() {
    auto answer = app_->eval("const seen = window.__asked; window.__asked = []; return seen;");
    std::vector<std::string> out;
    if (answer && answer->contains("ok"))
      for (const auto& id : (*answer)["ok"]) out.push_back(id.get<std::string>());
    return out;
  }
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(ConfirmChangesE2E, ChangesToASiteWaitForTheUserOnEveryRoad) {
  auto opened = app_->request({{"win", "main"},
                               {"cmd", "browser_agent"},
                               {"args", {{"action", {{"action", "open"}, {"url", server_.url("/form.html")}}}}}});
  ASSERT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "no answer");
  asked();
  control::test::LineClient endpoint(port_);
  ASSERT_TRUE(
      endpoint.ask(json{{"id", 0}, {"method", "hello"}, {"params", {{"token", token_}, {"client", "t"}}}}.dump())
          .contains("result"));
  mcp::test::McpProcess mcp(env_);
  ASSERT_TRUE(greet(mcp, "confirm"));
  int id = 2;
  // Each road runs the call and says whether it succeeded.
  std::map<std::string, std::function<bool(const std::string&, const json&)>> roads = {
      {"control",
       [&](const std::string& action, const json& args) {
         auto answer = endpoint.ask(
             json{{"id", id++}, {"method", "actions.call"}, {"params", {{"action", action}, {"args", args}}}}.dump(),
             60s);
         return answer.contains("result");
       }},
      {"cli",
       [&](const std::string& action, const json& args) {
         return cli::test::run_q7({"run", action, "--args", args.dump()}, env_).code == 0;
       }},
      {"mcp", [&](const std::string& action, const json& args) {
         auto called = mcp.ask(id++, "tools/call",
                               {{"name", "q7_run"}, {"arguments", {{"action", action}, {"args", args}}}}, 60s);
         return called && !(*called)["result"].value("isError", true);
       }}};
  const std::vector<std::tuple<std::string, json, bool>> cases = {
      {"browser.storage", {{"op", "get"}, {"key", "k"}}, false},
      {"browser.storage", {{"op", "set"}, {"key", "k"}, {"value", "v"}}, true},
      {"browser.storage", {{"op", "clear"}}, true},
      {"browser.cookies", {{"op", "set"}, {"name", "n"}, {"value", "v"}, {"httpOnly", true}}, true},
      {"browser.cookies", {{"op", "clear"}}, true},
      {"browser.viewport", {{"zoomPercent", 150}}, true},
      {"browser.emulate", {{"offline", true}}, true},
      {"browser.emulate", {{"reset", true}}, true},
      // Reads of the web apps run unasked.
      {"webapps.list", json::object(), false},
      {"webapps.catalog", json::object(), false},
  };
  for (auto& [road, run] : roads) {
    for (const auto& [action, args, asks] : cases) {
      EXPECT_TRUE(run(action, args)) << road << " " << action << " " << args.dump();
      auto seen = asked();
      EXPECT_EQ(seen, asks ? std::vector<std::string>{action} : std::vector<std::string>{})
          << road << " " << action << " " << args.dump();
    }
  }
  // The listings agree: an action that a call can change is not read-only, and may ask.
  auto listed = endpoint.ask(json{{"id", id++}, {"method", "actions.list"}}.dump(), 30s);
  std::map<std::string, json> by_id;
  for (const auto& entry : listed["result"].value("actions", json::array())) by_id[entry.value("id", "")] = entry;
  for (const char* action : {"browser.storage", "browser.cookies", "browser.viewport", "browser.emulate",
                             "browser.savePage", "browser.duplicate", "browser.keepAwake"}) {
    ASSERT_TRUE(by_id.contains(action)) << listed.dump().substr(0, 400);
    EXPECT_EQ(by_id[action]["readOnly"], false) << action;
    EXPECT_EQ(by_id[action]["confirm"], true) << action;
  }
  EXPECT_EQ(by_id["browser.snapshot"]["readOnly"], true);
  EXPECT_EQ(by_id["browser.snapshot"]["confirm"], false);
  std::map<std::string, json> hints;
  for (json page_params = json::object();;) {
    auto tools = mcp.ask(id++, "tools/list", page_params, 30s);
    ASSERT_TRUE(tools);
    for (const auto& tool : (*tools)["result"]["tools"])
      hints[tool.value("name", "")] = tool.value("annotations", json());
    if (!(*tools)["result"].contains("nextCursor")) break;
    page_params = {{"cursor", (*tools)["result"]["nextCursor"]}};
  }
  EXPECT_EQ(hints["browser_snapshot"].value("readOnlyHint", false), true);
  EXPECT_EQ(hints["browser_click"].value("readOnlyHint", true), false);
}

// "Ask before: Risky things": what cannot be undone waits for the user — a profile removed, history or a site's
// data and cookies cleared — while a change that can be undone and a read run unasked.
class ConfirmExternalE2E : public ConfirmChangesE2E {
 protected:
  void SetUp() override { start_in_mode("external"); }
};

TEST_F(ConfirmExternalE2E, WhatCannotBeUndoneWaitsForTheUser) {
  auto inside = [&](const json& action) {
    auto answer = app_->request({{"win", "main"}, {"cmd", "browser_agent"}, {"args", {{"action", action}}}});
    EXPECT_TRUE(answer && answer->contains("ok")) << action.dump() << ": " << (answer ? answer->dump() : "no answer");
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  };
  inside({{"action", "open"}, {"url", server_.url("/form.html")}});
  auto spare = inside({{"action", "profileAdd"}, {"name", "Spare"}});
  std::string profile = spare.value("result", spare).value("id", "");
  ASSERT_FALSE(profile.empty()) << spare.dump();
  asked();
  const std::vector<std::tuple<std::string, json, bool>> cases = {
      {"browser.snapshot", json::object(), false},
      {"browser.cookies", {{"op", "list"}}, false},
      {"browser.storage", {{"op", "set"}, {"key", "k"}, {"value", "v"}}, false},
      {"browser.historyDelete", {{"all", true}}, true},
      {"browser.cookies", {{"op", "clear"}}, true},
      {"browser.clearData", {{"session", {{"kind", "profile"}, {"id", profile}}}}, true},
      {"browser.profileRemove", {{"id", profile}}, true},
  };
  for (const auto& [action, args, asks] : cases) {
    auto ran = cli::test::run_q7({"run", action, "--args", args.dump()}, env_);
    EXPECT_EQ(ran.code, 0) << action << ": " << ran.err;
    EXPECT_EQ(asked(), asks ? std::vector<std::string>{action} : std::vector<std::string>{})
        << action << " " << args.dump();
  }
}

// Every action's declaration reaches the agent alike on every road: the endpoint's list, `q7 actions`, `q7
// describe`, MCP's q7_actions and its tools/list annotations agree on read-only, destructive and whether the
// user is asked, in each confirmation mode.
TEST_F(ConfirmExternalE2E, EveryRoadListsTheSameDeclaration) {
  control::test::LineClient endpoint(port_);
  ASSERT_TRUE(
      endpoint.ask(json{{"id", 0}, {"method", "hello"}, {"params", {{"token", token_}, {"client", "t"}}}}.dump())
          .contains("result"));
  auto mcp_env = env_;
  mcp_env.emplace_back("Q7_MCP_TOOLS", "all");
  mcp::test::McpProcess mcp(mcp_env);
  ASSERT_TRUE(mcp.ask(1, "initialize",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "roads"}, {"version", "1"}}}}));
  mcp.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  int id = 2;
  const std::set<std::string> asking_effects_external = {"external", "irreversible"};
  for (const char* mode : {"none", "external", "changes"}) {
    SCOPED_TRACE(mode);
    auto configured =
        app_->request({{"win", "main"}, {"cmd", "control_configure"}, {"args", {{"patch", {{"confirm", mode}}}}}});
    ASSERT_TRUE(configured && configured->contains("ok")) << (configured ? configured->dump() : "no answer");
    // The window hears of the new mode by an event: its listing follows once it has (terminal.run asks in
    // "external" and "changes", files.write in "changes" alone).
    json listed;
    std::map<std::string, json> by_id;
    const bool run_asks = std::string(mode) != "none", write_asks = std::string(mode) == "changes";
    for (int i = 0; i < 600; ++i) {
      listed = endpoint.ask(json{{"id", id++}, {"method", "actions.list"}}.dump(), 30s);
      by_id.clear();
      for (const auto& entry : listed["result"].value("actions", json::array())) by_id[entry.value("id", "")] = entry;
      if (by_id["terminal.run"].value("confirm", !run_asks) == run_asks &&
          by_id["files.write"].value("confirm", !write_asks) == write_asks) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(by_id["terminal.run"].value("confirm", json()), run_asks) << "the window never took the mode";
    ASSERT_GT(by_id.size(), 150u) << listed.dump().substr(0, 400);
    // The command line's list is the endpoint's.
    std::map<std::string, json> by_cli;
    for (const auto& entry : q7({"actions"})) by_cli[entry.value("id", "")] = entry;
    // MCP: every record by its area's prefix, and every action as a tool.
    std::map<std::string, json> by_mcp;
    for (const char* prefix :
         {"terminal.", "files.", "git.", "pulls.", "state.", "stage.", "view.", "project.", "workspace.", "settings.",
          "app.", "browser.", "bookmarks.", "webapps.", "control.", "activity."}) {
      auto called = mcp.ask(id++, "tools/call", {{"name", "q7_actions"}, {"arguments", {{"prefix", prefix}}}}, 60s);
      ASSERT_TRUE(called);
      auto records = json::parse((*called)["result"]["content"][0].value("text", ""), nullptr, false);
      if (records.is_object()) records = records.value("actions", json::array());
      for (const auto& record : records) by_mcp[record.value("id", "")] = record;
    }
    std::map<std::string, json> hints;
    for (json page = json::object();;) {
      auto tools = mcp.ask(id++, "tools/list", page, 30s);
      ASSERT_TRUE(tools);
      for (const auto& tool : (*tools)["result"]["tools"])
        hints[tool.value("name", "")] = tool.value("annotations", json());
      if (!(*tools)["result"].contains("nextCursor")) break;
      page = {{"cursor", (*tools)["result"]["nextCursor"]}};
    }
    for (const auto& [action, record] : by_id) {
      SCOPED_TRACE(action);
      const std::string effect = record.value("effect", "");
      ASSERT_FALSE(effect.empty());
      const bool asks = std::string(mode) == "none"       ? false
                        : std::string(mode) == "external" ? asking_effects_external.contains(effect)
                                                          : effect != "read";
      if (record.value("source", "") != "native") {
        EXPECT_EQ(record["confirm"], asks);
      }
      EXPECT_EQ(record["readOnly"], effect == "read");
      for (const auto* road : {&by_cli, &by_mcp}) {
        ASSERT_TRUE(road->contains(action));
        for (const char* flag : {"readOnly", "destructive", "confirm", "effect"}) {
          EXPECT_EQ(road->at(action).value(flag, json()), record.value(flag, json())) << flag;
        }
      }
      std::string tool = action;
      for (char& c : tool) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
      }
      ASSERT_TRUE(hints.contains(tool)) << tool;
      EXPECT_EQ(hints[tool].value("readOnlyHint", json()), record["readOnly"]);
      EXPECT_EQ(hints[tool].value("destructiveHint", json()), record["destructive"]);
    }
    // What decides whom q7 trusts is the user's alone, whatever the mode.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"updates.endpoint", "\"https://updates.example\""},
                                                          {"updates.pubkey", "\"AAAA\""},
                                                          {"pullsAllowMerge", "true"}}) {
      auto ran = cli::test::run_q7(
          {"run", "settings.set", "--args", R"({"key":")" + key + R"(","value":)" + value + "}"}, env_);
      EXPECT_NE(ran.code, 0) << key;
      EXPECT_NE(ran.err.find("`" + key + "`"), std::string::npos) << ran.err;
      EXPECT_NE(ran.err.find("is the user's to change"), std::string::npos) << ran.err;
    }
    EXPECT_TRUE(asked().empty()) << "a refused setting never reaches the user's question";
    // `q7 describe` shows the same record.
    for (const char* action : {"terminal.run", "files.write", "pulls.merge", "settings.set", "browser.clearData",
                               "browser.profileRemove", "webapps.list", "webapps.clearData"}) {
      auto described = q7({"describe", action});
      EXPECT_EQ(described.value("destructive", json()), by_id[action]["destructive"]) << action;
      EXPECT_EQ(described.value("confirm", json()), by_id[action]["confirm"]) << action;
    }
  }
  // The declarations the issue of agents' trust turns on.
  auto listed = endpoint.ask(json{{"id", id++}, {"method", "actions.list"}}.dump(), 30s);
  std::map<std::string, json> by_id;
  for (const auto& entry : listed["result"].value("actions", json::array())) by_id[entry.value("id", "")] = entry;
  for (const char* action : {"terminal.run", "files.write", "pulls.merge", "settings.set", "browser.clearData"}) {
    EXPECT_EQ(by_id[action]["destructive"], true) << action;
  }
  for (const char* action : {"webapps.list", "browser.find", "browser.downloadWait", "bookmarks.add"}) {
    EXPECT_EQ(by_id[action]["destructive"], false) << action;
  }
  EXPECT_EQ(by_id["webapps.list"]["readOnly"], true);
  EXPECT_EQ(by_id["browser.console"]["effect"], "irreversible");
}

// Headless mode: the agent's memory answers and the headless one name the same live tabs, each measured.
class HeadlessRelayE2E : public AgentRelayE2E {
 protected:
  void SetUp() override { start({{"Q7_HEADLESS", "1"}, {"Q7_HEADLESS_HOME", (dir_.path() / "headless").string()}}); }
};

TEST_F(HeadlessRelayE2E, HeadlessMemoryAnswersTheBrowsersTabs) {
  std::set<std::string> opened;
  for (const char* page : {"/form.html", "/combo.html"}) {
    auto tab = q7({"browser.open", "url=" + server_.url(page)});
    ASSERT_TRUE(tab.value("tab", json()).is_string()) << tab.dump();
    opened.insert(tab["tab"].get<std::string>());
  }
  auto tabs_of = [](const json& report) {
    std::map<std::string, json> rows;
    for (const auto& row : report.value("tabs", json::array())) rows[row.value("id", "")] = row;
    return rows;
  };
  auto agents = q7({"browser.memory"});
  auto report = agents.contains("result") ? agents["result"] : agents;
  auto headless = q7({"headless.memory", "op=status"});
  auto seen = tabs_of(report), kept = tabs_of(headless);
  for (const auto& id : opened) {
    ASSERT_TRUE(seen.contains(id)) << report.dump();
    ASSERT_TRUE(kept.contains(id)) << headless.dump();
    EXPECT_TRUE(kept[id]["footprint"].is_number() && kept[id]["footprint"].get<uint64_t>() > 0) << headless.dump();
    EXPECT_TRUE(kept[id]["cpu"].is_number()) << headless.dump();
    EXPECT_EQ(kept[id]["state"], seen[id]["state"]);
  }
  EXPECT_EQ(seen.size(), kept.size());
  EXPECT_GT(headless.value("q7", uint64_t{0}), 0u) << headless.dump();
}

}  // namespace
}  // namespace q7
