// A list that picks its item up on the press and moves it where HTML drag and drop drops it, as sortable
// libraries do: a drag without a press is refused. The page's title says the order after a drop.
#pragma once

namespace q7::test {

constexpr const char* kPicked = R"HTML(<!doctype html><title>Picked</title>
<ul id="list" style="list-style: none; padding: 0; margin: 0; width: 200px">
  <li draggable="true" style="height: 40px">A</li><li draggable="true" style="height: 40px">B</li>
  <li draggable="true" style="height: 40px">C</li></ul>
<script>
  const list = document.getElementById('list');
  let picked = null;
  list.addEventListener('pointerdown', e => { picked = e.target.closest('li'); });
  list.addEventListener('dragstart', e => {
    if (!picked) { e.preventDefault(); return; }
    e.dataTransfer.setData('text/plain', picked.textContent);
  });
  list.addEventListener('dragover', e => e.preventDefault());
  list.addEventListener('drop', e => {
    e.preventDefault();
    const over = e.target.closest('li');
    if (picked && over && over !== picked) list.insertBefore(picked, over.nextSibling);
    document.title = 'Order ' + [...list.children].map(li => li.textContent).join('');
  });
  document.addEventListener('pointerup', () => { picked = null; });
</script>)HTML";

}  // namespace q7::test
