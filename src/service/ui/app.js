// The page behind /ui/: asks /mc/status and shows the answer as a person
// reads a server list. Everything the answer holds came from a stranger's
// server, so it goes into the page as text; the one exception, the MOTD's
// HTML, is rebuilt from an allowlist of what the service itself writes.
'use strict';

const byId = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else node[k] = v;
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

const motdClass = /^mc-[0-9a-z]$/;
const motdColour = /^color:\s*(#[0-9a-fA-F]{6})$/;

// Copies text and the service's spans (their mc-* classes and a hex colour)
// out of the parsed HTML; any other element contributes only its text.
function copyMotd(from, to) {
  for (const node of from.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      to.append(node.data);
    } else if (node.nodeType === Node.ELEMENT_NODE && node.tagName === 'SPAN') {
      const span = document.createElement('span');
      for (const c of node.classList) if (motdClass.test(c)) span.classList.add(c);
      const colour = motdColour.exec(node.getAttribute('data-style') || '');
      if (colour) span.style.color = colour[1];
      copyMotd(node, span);
      to.append(span);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      to.append(node.textContent);
    }
  }
}

function motdBlock(q) {
  const box = el('div', { class: 'motd' });
  if (q.type === 'bedrock') box.classList.add('mc-bedrock');
  if (q.motd_html) {
    // The colour attribute is renamed before parsing: the page's policy
    // refuses inline styles, even in a parsed document that is never shown.
    // Text cannot match, since the service escapes every '<' in it.
    const html = q.motd_html.replace(/<span([^>]*) style="/g, '<span$1 data-style="');
    const parsed = new DOMParser().parseFromString(`<!doctype html><body>${html}`, 'text/html');
    copyMotd(parsed.body, box);
  } else if (q.motd_plain) {
    box.textContent = q.motd_plain;
  }
  return box;
}

function fact(label, value) {
  if (value === undefined || value === null || value === '') return null;
  return el('span', {}, el('b', {}, label + ' '), value);
}

function serverCard(q) {
  const icon = q.icon_url ? el('img', { src: q.icon_url, alt: 'server icon', class: 'icon' }) : el('div', { class: 'noicon' });
  const title = el('h3', {}, `${q.type === 'bedrock' ? 'Bedrock' : 'Java'} · ${q.host}:${q.port}`,
    q.source !== 'input_addr' && q.source !== 'srv_target' ? ` (${q.source})` : '');
  const version = q.version_name ? (q.protocol ? `${q.version_name} (protocol ${q.protocol})` : q.version_name) : undefined;
  const facts = el('div', { class: 'facts' },
    fact('Players', `${q.players_online} / ${q.players_max}`),
    fact('Version', version),
    fact('Latency', `${q.latency_ms} ms`),
    fact('Software', q.software),
    fact('Edition', q.edition),
    fact('World', q.level_name),
    fact('Game mode', q.game_mode),
    fact('Map', q.map),
    fact('Via proxy', q.proxy_used),
    q.mods ? fact('Mods', `${q.mods.length}${q.mods_truncated ? '+' : ''}`) : null,
    q.plugins ? fact('Plugins', q.plugins.join(', ')) : null,
    q.legacy_ping ? fact('Protocol', 'pre-1.7 ping') : null);
  const names = q.query_players || (q.players_sample || []).map((p) => p.name);
  const players = names.length ? el('div', { class: 'players' }, 'Online: ' + names.join(', ')) : null;
  return el('div', { class: 'server', id: `server-${q.id}` }, icon, el('div', { class: 'body' }, title, motdBlock(q), facts, players));
}

function queryRow(q) {
  const result = q.success ? el('td', { class: 'ok' }, 'answered') : el('td', { class: 'bad' }, q.error || 'failed');
  return el('tr', {}, el('td', {}, q.id), el('td', {}, q.source), el('td', {}, q.type), el('td', {}, q.host),
    el('td', {}, `${q.ip}:${q.port}`), el('td', {}, `${q.latency_ms} ms`), result);
}

function dnsFacts(answer) {
  const rows = [['Classification', answer.classification], ['Server identity', answer.tavrenserveruuid]];
  const srv = answer.dns && answer.dns.srv;
  if (srv) {
    rows.push(['SRV record', srv.exists ? 'yes' : 'no']);
    if (srv.srv_dest_domain) rows.push(['SRV target', `${srv.srv_dest_domain}:${srv.srv_dest_port ?? ''}`]);
    if (srv.srv_dest_ip) rows.push(['SRV target address', srv.srv_dest_ip]);
    rows.push(['SRV target port 80', srv.srv_80port ? 'open' : 'closed']);
  }
  const a = answer.dns && answer.dns.a;
  if (a) {
    rows.push(['A record', a.exists ? 'yes' : 'no']);
    if (a.a_domain) rows.push(['A name', a.a_domain]);
    if (a.a_ip) rows.push(['A address', a.a_ip]);
    if (a.c_domain) rows.push(['CNAME', a.c_domain]);
    rows.push(['A is a CNAME', a.a_is_c ? 'yes' : 'no']);
    rows.push(['A address port 80', a.a_80port ? 'open' : 'closed']);
  }
  return rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]);
}

function show(answer, raw) {
  const queries = answer.queries || [];
  byId('servers').replaceChildren(...queries.filter((q) => q.success).map(serverCard));
  byId('queries').tBodies[0].replaceChildren(...queries.map(queryRow));
  const errors = answer.errors || [];
  byId('errors').replaceChildren(...errors.map((e) => el('li', {}, e)));
  byId('errors-box').hidden = errors.length === 0;
  byId('dns').replaceChildren(...dnsFacts(answer));
  byId('raw').textContent = raw;
  byId('answer').hidden = false;
}

function setState(text, failed = false) {
  byId('state').textContent = text;
  byId('state').classList.toggle('failed', failed);
}

async function ask(event) {
  event.preventDefault();
  const body = { type: byId('type').value, addr: byId('addr').value.trim() };
  byId('submit').disabled = true;
  setState('Asking the server…');
  const started = performance.now();
  try {
    const res = await fetch('../mc/status', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) {
      setState(`The service said ${res.status}: ${text.trim()}`, true);
      return;
    }
    const answer = JSON.parse(text);
    show(answer, text);
    const ms = Math.round(performance.now() - started);
    const main = answer.queries?.[0];
    setState(`${main && main.success ? 'Online' : 'No answer'} · checked in ${ms} ms`, !(main && main.success));
  } catch (err) {
    setState(`The request failed: ${err.message}`, true);
  } finally {
    byId('submit').disabled = false;
  }
}

byId('ask').addEventListener('submit', ask);
