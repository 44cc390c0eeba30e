// The web console's page. Every text from the service (file names, syslog
// texts, DNS and host names) is inserted with textContent only: it comes from
// the network and must never become markup.

const VIEWS = ['TFTP', 'DHCP', 'PDHCP', 'BINL', 'HTTP', 'FTP', 'NFS', 'DNS', 'SNTP', 'SYSLOG', 'Quilo', 'All'];
const LINES_PER_VIEW = 5000;

const model = {
  title: 'Quilo', link: 'connecting', port: 0, services: [], enabled: 0, running: 0,
  transfers: new Map(), finished: [], leases: [], clients: new Map(), notices: new Map(), cwd: '',
  unreadErrors: 0,
};
let currentView = 'All';
let events = null;

const $ = (id) => document.getElementById(id);

function el(tag, text, attrs) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const cell of cells) {
    const td = document.createElement('td');
    if (cell instanceof Node) td.append(cell); else td.textContent = cell === undefined ? '' : String(cell);
    tr.append(td);
  }
  return tr;
}

async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (method === 'POST') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body || {});
  }
  const response = await fetch(path, init);
  if (response.status === 401) { showLogin(); throw new Error('login required'); }
  const data = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

// ---- confirm dialog ----
function confirmAction(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

// ---- log views ----
function buildLogViews() {
  const links = $('log-links');
  const holder = $('log-views');
  for (const view of VIEWS) {
    links.append(el('a', view, { href: `#/logs/${view}` }), ' ');
    const box = el('div', null, { 'data-log-view': view, hidden: '' });
    box.addEventListener('scroll', () => {
      box.dataset.follow = box.scrollTop + box.clientHeight >= box.scrollHeight - 4 ? '1' : '0';
      showFollow();
    });
    box.dataset.follow = '1';
    holder.append(box);
  }
}

function showFollow() {
  const box = logBox(currentView);
  $('log-follow').textContent = box && box.dataset.follow === '0' ? 'paused (scroll to the bottom to follow)' : 'following';
}

function logBox(view) { return document.querySelector(`[data-log-view="${CSS.escape(view)}"]`); }

function matchesFilter(text) {
  const filter = $('log-filter').value.toLowerCase();
  return !filter || text.toLowerCase().includes(filter);
}

function addLine(view, seq, text, err) {
  const box = logBox(view);
  if (!box || box.querySelector(`[data-seq="${seq}"]`)) return;
  const line = el('div', text, { 'data-seq': String(seq) });
  if (err) line.className = 'err';
  if (!matchesFilter(text)) line.hidden = true;
  box.append(line);
  while (box.childElementCount > LINES_PER_VIEW) box.firstElementChild.remove();
  if (box.dataset.follow !== '0') box.scrollTop = box.scrollHeight;
}

function clearLogs() {
  for (const view of VIEWS) logBox(view).replaceChildren();
}

function applyFilter() {
  for (const line of logBox(currentView).children) line.hidden = !matchesFilter(line.textContent);
}

function downloadLog() {
  const lines = [...logBox(currentView).children].map((line) => line.textContent);
  const url = URL.createObjectURL(new Blob([lines.join('\n') + '\n'], { type: 'text/plain' }));
  const a = el('a', null, { href: url, download: `quilo-${currentView}.log` });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// ---- header ----
function renderHeader() {
  const link = $('link');
  link.dataset.state = model.link;
  link.textContent = { connecting: 'connecting', verified: 'verified', 'bad-key': 'Bad Password',
    'version-mismatch': "Console version does not match service's",
    'user-refused': 'quilo refused this user' }[model.link] || model.link;
  const names = model.services.filter((s) => model.running & s.bit).map((s) => s.name);
  $('running-summary').textContent = `running: ${names.length ? names.join(' ') : 'none'}`;
  $('transfer-count').textContent = `${model.transfers.size} transfers`;
  $('lease-count').textContent = `${model.leases.length} leases`;
  const unread = $('unread-errors');
  unread.hidden = model.unreadErrors === 0;
  unread.textContent = `${model.unreadErrors} errors`;
  const parts = [model.link === 'verified' ? '' : `[${model.link}]`, model.transfers.size ? `${model.transfers.size} transfers` : '',
    model.unreadErrors ? `${model.unreadErrors} errors` : ''].filter(Boolean);
  document.title = parts.length ? `${parts.join(', ')} - Quilo` : 'Quilo';
}

// ---- services ----
function renderServices() {
  const body = $('services');
  body.replaceChildren();
  for (const s of model.services) {
    const enabled = (model.enabled & s.bit) !== 0;
    const running = (model.running & s.bit) !== 0;
    const tr = row([s.name, enabled ? 'yes' : 'no', running ? 'running' : 'stopped']);
    tr.dataset.service = s.name;
    tr.dataset.running = running ? '1' : '0';
    body.append(tr);
  }
}

// ---- transfers ----
function formatMs(ms) {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function transferRow(t, running) {
  const bar = el('progress');
  if (t.size > 0) { bar.max = t.size; bar.value = Math.min(t.bytes, t.size); }
  const rate = t.elapsedMs > 0 ? `${Math.round(t.bytes / (t.elapsedMs / 1000) / 1024)} KB/s` : '';
  let action = '';
  if (running) {
    action = el('button', 'Cancel', { type: 'button', 'data-action': 'cancel' });
    action.addEventListener('click', () => api('POST', `/api/transfers/${t.number}/cancel`).catch(showError));
  }
  const tr = row([t.number, t.direction, `${t.peer}:${t.port}`, t.file, bar, rate, t.recoveries, formatMs(t.elapsedMs), t.state, action]);
  tr.dataset.transfer = String(t.number);
  return tr;
}

function renderTransfers() {
  const body = $('transfers');
  body.replaceChildren();
  for (const t of model.transfers.values()) body.append(transferRow(t, true));
  for (const t of [...model.finished].reverse()) body.append(transferRow(t, false));
}

// ---- leases ----
function leaseState(lease) {
  if (lease.acknowledged) return 'acknowledged';
  if (lease.offered) return 'offered';
  return 'free';
}

function renderLeases() {
  const filter = $('lease-filter').value.toLowerCase();
  const body = $('leases');
  body.replaceChildren();
  for (const lease of model.leases) {
    if (filter && !`${lease.address} ${lease.hardware}`.toLowerCase().includes(filter)) continue;
    const del = el('button', 'Delete', { type: 'button', 'data-action': 'delete' });
    del.addEventListener('click', async () => {
      if (await confirmAction(`Delete the lease of ${lease.address}?`))
        api('POST', `/api/leases/${encodeURIComponent(lease.address)}/delete`).catch(showError);
    });
    const tr = row([lease.address, lease.hardware, lease.offered || '', lease.acknowledged || '', leaseState(lease), del]);
    tr.dataset.lease = lease.address;
    body.append(tr);
  }
  $('lease-usage').textContent = `${model.leases.length} in use`;
}

// ---- boot clients ----
function renderClients() {
  const body = $('clients');
  body.replaceChildren();
  const list = [...model.clients.values()].sort((a, b) => a.idleMs - b.idleMs);
  for (const c of list) {
    const tr = row([c.address, c.hardware, c.bootFile, c.stage, `${formatMs(c.idleMs)} ago`]);
    tr.dataset.client = c.address;
    body.append(tr);
  }
}

// ---- notices ----
function renderNotices() {
  const holder = $('notices');
  holder.replaceChildren();
  for (const n of model.notices.values()) {
    const box = el('div', null, { 'data-notice': String(n.notice), role: 'alert' });
    if (n.error) box.className = 'err';
    box.append(el('strong', n.caption), el('span', n.text), ' ');
    const ok = el('button', 'OK', { type: 'button', 'data-action': 'dismiss' });
    ok.addEventListener('click', () => api('POST', `/api/notices/${n.notice}/dismiss`).catch(showError));
    box.append(ok);
    holder.append(box);
  }
}

function showError(error) {
  model.notices.set(`local-${Date.now()}`, { notice: 0, caption: 'Quilo', text: String(error.message || error), error: true });
  renderNotices();
}

// ---- state and events ----
function renderAll() {
  renderHeader(); renderServices(); renderTransfers(); renderLeases(); renderClients(); renderNotices();
  $('cwd').textContent = model.cwd;
  $('about-title').textContent = model.title;
  $('about-port').textContent = String(model.port);
}

function loadState(state) {
  model.title = state.title;
  model.link = state.link.state;
  model.port = state.link.port;
  model.services = state.services.list;
  model.enabled = state.services.enabled;
  model.running = state.services.running;
  model.transfers = new Map(state.transfers.map((t) => [t.number, t]));
  model.finished = state.finished;
  model.leases = state.leases;
  model.clients = new Map(state.clients.map((c) => [c.address, c]));
  model.notices = new Map(state.notices.map((n) => [n.notice, n]));
  model.cwd = state.cwd;
  clearLogs();
  for (const view of VIEWS) for (const line of state.logs[view] || []) addLine(view, line.seq, line.text, line.err);
  renderAll();
}

function applyEvent(e) {
  switch (e.t) {
    case 'log':
      addLine(e.view, e.id, e.text, e.err);
      addLine('All', e.id, e.text, e.err);
      if (e.err) { model.unreadErrors += 1; renderHeader(); }
      break;
    case 'link':
      model.link = e.state; model.port = e.port;
      if (e.state !== 'verified') model.transfers.clear();
      renderAll();
      break;
    case 'services':
      model.enabled = e.enabled; model.running = e.running;
      renderHeader(); renderServices();
      break;
    case 'transfer':
      if (e.transfer.state === 'running') model.transfers.set(e.transfer.number, e.transfer);
      else {
        model.transfers.delete(e.transfer.number);
        model.finished.push(e.transfer);
        if (model.finished.length > 100) model.finished.shift();
      }
      renderHeader(); renderTransfers();
      break;
    case 'progress':
      for (const t of e.transfers) model.transfers.set(t.number, t);
      renderTransfers();
      break;
    case 'leases':
      model.leases = e.leases; renderHeader(); renderLeases();
      break;
    case 'client':
      model.clients.set(e.client.address, e.client); renderClients();
      break;
    case 'notice':
      model.notices.set(e.notice.notice, e.notice); renderNotices();
      break;
    case 'notice-dismissed':
      model.notices.delete(e.notice); renderNotices();
      break;
    case 'cwd':
      model.cwd = e.path; $('cwd').textContent = e.path;
      break;
    default: break;
  }
}

async function refresh() {
  loadState(await api('GET', '/api/state'));
}

function openEvents() {
  if (events) events.close();
  events = new EventSource('/events');
  events.onmessage = (message) => applyEvent(JSON.parse(message.data));
  // The server no longer holds what we missed: start again from the state.
  events.addEventListener('reset', () => refresh().catch(() => {}));
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) setTimeout(start, 2000);
  };
}

async function start() {
  try {
    await refresh();
    openEvents();
  } catch (error) {
    if (String(error.message) !== 'login required') setTimeout(start, 2000);
  }
}

// ---- routes ----
function route() {
  const hash = location.hash || '#/logs/All';
  const parts = hash.slice(2).split('/');
  let page = parts[0];
  if (!document.querySelector(`[data-page="${CSS.escape(page)}"]`)) page = 'logs';
  if (page === 'logs') {
    currentView = VIEWS.includes(parts[1]) ? parts[1] : 'All';
    for (const view of VIEWS) logBox(view).hidden = view !== currentView;
    applyFilter();
    showFollow();
    if (currentView === 'All') { model.unreadErrors = 0; renderHeader(); }
  }
  for (const section of document.querySelectorAll('[data-page]')) section.hidden = section.dataset.page !== page;
  for (const a of document.querySelectorAll('nav a')) a.classList.toggle('active', a.getAttribute('href') === hash);
}

function showLogin() {
  for (const section of document.querySelectorAll('[data-page]')) section.hidden = section.dataset.page !== 'login';
}

function wireActions() {
  const post = (path) => api('POST', path).catch(showError);
  document.querySelector('[data-action="start"]').addEventListener('click', () => post('/api/services/start'));
  document.querySelector('[data-action="suspend"]').addEventListener('click', () => post('/api/services/suspend'));
  document.querySelector('[data-action="stop-quilo"]').addEventListener('click', async () => {
    if (await confirmAction('Stop Quilo? Every service stops and Quilo ends; it must be started again on the host.'))
      post('/api/services/stop');
  });
  for (const button of document.querySelectorAll('[data-action="stop-service"]')) {
    button.addEventListener('click', () => post(`/api/services/${button.dataset.serviceStop}/stop`));
  }
  $('log-filter').addEventListener('input', applyFilter);
  $('log-clear').addEventListener('click', () => logBox(currentView).replaceChildren());
  $('log-download').addEventListener('click', downloadLog);
  $('lease-filter').addEventListener('input', renderLeases);
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await api('POST', '/api/login', { key: $('login-key').value });
      $('login-error').textContent = '';
      route();
      start();
    } catch (error) {
      $('login-error').textContent = String(error.message);
    }
  });
  $('cwd-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const reply = await api('POST', '/api/cwd', { path: $('cwd-input').value });
      $('cwd-error').textContent = '';
      $('cwd').textContent = reply.path;
    } catch (error) {
      $('cwd-error').textContent = String(error.message);
    }
  });
  $('ls-button').addEventListener('click', async () => {
    try {
      const reply = await api('GET', '/api/ls');
      $('ls').replaceChildren(...reply.names.map((name) => el('li', name)));
    } catch (error) { showError(error); }
  });
}

buildLogViews();
wireActions();
window.addEventListener('hashchange', route);
route();
start();
