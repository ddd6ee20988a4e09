// The built-in panel: lists groups and proxies from the control API and
// switches the member of a select group on click. Served from the API's own
// address, so its requests are same-origin; a secret can be given as
// #secret=... in the address.
(function () {
  const secret = new URLSearchParams(location.hash.slice(1)).get('secret') || '';
  function api(method, path, body) {
    const headers = {};
    if (secret) headers['Authorization'] = 'Bearer ' + secret;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  // A delay of 0 is a test that failed; no history, one never run.
  function delayText(p) {
    const h = p.history || [];
    if (!h.length) return 'not tested';
    const d = h[h.length - 1].delay;
    return d > 0 ? d + ' ms' : 'failed';
  }
  function render(doc) {
    const all = Object.values(doc.proxies || {});
    const groups = document.getElementById('groups');
    groups.replaceChildren();
    for (const g of all.filter((p) => p.all)) {
      const box = el('div', 'group');
      box.dataset.group = g.name;
      const title = el('div', 'title', g.name);
      title.appendChild(el('span', 'kind', g.type));
      box.appendChild(title);
      for (const m of g.all) {
        const b = el('button', 'member' + (m === g.now ? ' now' : ''), m);
        b.dataset.member = m;
        b.disabled = g.type !== 'Selector';
        b.addEventListener('click', () => select(g.name, m));
        box.appendChild(b);
      }
      groups.appendChild(box);
    }
    const body = document.querySelector('#proxies tbody');
    body.replaceChildren();
    for (const p of all.filter((p) => !p.all)) {
      const tr = el('tr');
      tr.dataset.proxy = p.name;
      tr.append(el('td', '', p.name), el('td', '', p.type), el('td', '', delayText(p)));
      body.appendChild(tr);
    }
  }
  async function refresh() {
    const status = document.getElementById('status');
    try {
      const r = await api('GET', '/proxies');
      if (!r.ok) throw new Error('HTTP ' + r.status);
      render(await r.json());
      status.textContent = 'connected';
    } catch (e) {
      status.textContent = 'error: ' + e.message;
    }
  }
  async function select(group, member) {
    const r = await api('PUT', '/proxies/' + encodeURIComponent(group), { name: member });
    if (!r.ok) document.getElementById('status').textContent = 'switch failed: HTTP ' + r.status;
    await refresh();
  }
  refresh();
  setInterval(refresh, 5000);
})();
