// The signing page: one long-lived connection to the native host (the host
// keeps the login for as long as the connection lives), a PIN login, silent
// and presence-confirmed signatures, each verified here with WebCrypto.
'use strict';

const HOST_NAME = 'com.hexra.tolk_ostrel_host';

// The host answers requests one at a time, in order, so replies are matched
// to requests first-in first-out.
class HostConnection {
  constructor(name, onGone) {
    this.name = name;
    this.onGone = onGone;
    this.port = null;
    this.waiting = [];
  }

  request(message) {
    if (this.port === null) this.connect();
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.port.postMessage(message);
    });
  }

  connect() {
    const port = chrome.runtime.connectNative(this.name);
    port.onMessage.addListener((reply) => {
      const next = this.waiting.shift();
      if (next) next.resolve(reply);
    });
    port.onDisconnect.addListener((gone) => {
      // Chromium says why in runtime.lastError, Firefox in the port's error.
      const error = (gone && gone.error) || chrome.runtime.lastError;
      const why = (error && error.message) || 'the host exited';
      if (this.port === port) this.port = null;
      for (const w of this.waiting.splice(0)) w.reject(new Error(why));
      this.onGone(why);
    });
    this.port = port;
  }
}

const $ = (id) => document.getElementById(id);
const host = new HostConnection(HOST_NAME, hostGone);

// What the login returned; null while logged out.
let session = null;

// Page state the tests read as well as people.
const hexraPage = {
  history: [],            // { op, request, reply } for every exchange
  results: [],            // what each button press ended with, in order
  get session() { return session; },
  probe, login, sign,
  verifySignature: Evidence.verifySignature,
  check: Evidence.check,
  decodeEvidence: Evidence.decode,
};
window.hexraPage = hexraPage;

// ---- activity log -------------------------------------------------------

function addEntry(title) {
  const li = document.createElement('li');
  li.dataset.state = 'pending';
  const head = document.createElement('div');
  head.className = 'title';
  head.textContent = title;
  li.append(head);
  $('log').prepend(li);
  return li;
}

function addLine(entry, text, className) {
  const div = document.createElement('div');
  if (className) div.className = className;
  div.textContent = text;
  entry.append(div);
  return div;
}

function finishEntry(entry, reply) {
  entry.dataset.state = reply.ok ? 'ok' : 'error';
  if (!reply.ok) {
    entry.dataset.error = reply.error || 'UNKNOWN';
    addLine(entry, `failed: ${reply.error || JSON.stringify(reply)}`);
  }
}

function fieldsTable(fields) {
  const ms = (v) => (v === null ? 'n/a' : `${v} ms`);
  const rows = [
    ['presence', fields.presence],
    ['user verification', fields.userVerification],
    ['presence policy', fields.upPolicy],
    ['session', `${fields.sessionId} #${fields.sessionSequence}`],
    ['UV age / window', `${ms(fields.uvAgeMs)} / ${ms(fields.uvWindowMs)}`],
    ['presence age / window', `${ms(fields.upAgeMs)} / ${ms(fields.upWindowMs)}`],
    ['signature counter', String(fields.signCounter)],
    ['key hash', Evidence.hex(fields.askPubHash)],
    ['payload hash', Evidence.hex(fields.payloadHash)],
    ['payload info', fields.payloadInfo || '(none)'],
  ];
  const table = document.createElement('table');
  table.className = 'fields';
  for (const [name, value] of rows) {
    const tr = table.insertRow();
    tr.insertCell().textContent = name;
    tr.insertCell().textContent = value;
  }
  return table;
}

// ---- talking to the host ------------------------------------------------

async function exchange(entry, request) {
  let reply;
  try {
    reply = await host.request(request);
  } catch (e) {
    reply = { ok: false, error: 'HOST_DISCONNECTED', message: e.message };
  }
  const shown = { ...request };
  if ('pin' in shown) shown.pin = '***';
  hexraPage.history.push({ op: request.op, request: shown, reply });
  finishEntry(entry, reply);
  if (reply.message) addLine(entry, reply.message);
  return reply;
}

function hostGone(why) {
  setLoggedIn(null);
  addEntry(`connection to the host closed: ${why}`).dataset.state = 'error';
}

function setBusy(busy) {
  for (const id of ['probe', 'login']) $(id).disabled = busy;
  for (const id of ['sign', 'sign-presence']) $(id).disabled = busy || session === null;
}

function setLoggedIn(value) {
  session = value;
  $('identity').hidden = value === null;
  setBusy(false);
}

async function probe() {
  const entry = addEntry('probe');
  const reply = await exchange(entry, { op: 'probe' });
  const state = $('device-state');
  if (reply.ok) {
    state.dataset.state = reply.device_present ? 'present' : 'absent';
    state.textContent = reply.device_present ? 'device present' : 'no device found';
    addLine(entry, state.textContent);
  }
  return reply;
}

async function login(pin) {
  const entry = addEntry('login');
  const reply = await exchange(entry, { op: 'login', pin });
  if (!reply.ok) {
    setLoggedIn(null);
    return reply;
  }
  const publicKey = Evidence.base64ToBytes(reply.public_key_raw_base64);
  const chain = reply.device_chain_pem || '';
  setLoggedIn({ publicKey, did: reply.bound_did || null, chain });
  $('public-key').textContent = Evidence.hex(publicKey);
  $('did').textContent = reply.bound_did || '(none)';
  $('key-cert').textContent = reply.ask_cert_base64
    ? `${Evidence.base64ToBytes(reply.ask_cert_base64).length} bytes` : '(none)';
  $('chain').textContent = chain || '(none)';
  $('chain-count').textContent = String((chain.match(/-----BEGIN CERTIFICATE-----/g) || []).length);
  addLine(entry, `logged in; key ${Evidence.hex(publicKey).slice(0, 16)}…`);
  return reply;
}

// op is 'sign' or 'sign_with_presence'. Returns the host's reply with the
// page's own verdict in reply.check when the host signed.
async function sign(op, text) {
  const digest = await Evidence.sha256(new TextEncoder().encode(text));
  const entry = addEntry(`${op} "${text}"`);
  entry.dataset.op = op;
  addLine(entry, `digest ${Evidence.hex(digest)}`);
  const reply = await exchange(entry, { op, digest_sha256_base64: Evidence.bytesToBase64(digest) });
  if (!reply.ok) return reply;

  const evidence = Evidence.base64ToBytes(reply.evidence_base64);
  const signature = Evidence.base64ToBytes(reply.signature_base64);
  const check = await Evidence.check(session.publicKey, digest, evidence, signature);
  reply.check = {
    verified: check.verified, signatureValid: check.signatureValid,
    namesDigest: check.namesDigest, namesKey: check.namesKey,
  };
  entry.dataset.verified = String(check.verified);
  const verdict = (ok, good, bad) => addLine(entry, ok ? `✔ ${good}` : `✘ ${bad}`, `verdict ${ok ? 'good' : 'bad'}`);
  verdict(check.signatureValid, 'signature valid (WebCrypto, ECDSA P-256)', 'signature does NOT verify');
  verdict(check.namesDigest, 'evidence names this digest', 'evidence names another digest');
  verdict(check.namesKey, 'evidence names the login key', 'evidence names another key');
  addLine(entry, `signature ${Evidence.hex(signature)}`);
  if (check.fields) entry.append(fieldsTable(check.fields));
  return reply;
}

// ---- buttons --------------------------------------------------------------

async function run(action) {
  setBusy(true);
  let result;
  try {
    result = await action();
    return result;
  } finally {
    hexraPage.results.push(result || { ok: false, error: 'PAGE_ERROR' });
    $('prompt').hidden = true;
    setBusy(false);
  }
}

$('probe').addEventListener('click', () => run(probe));
$('login-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const pin = $('pin').value;
  $('pin').value = '';
  run(() => login(pin));
});
$('sign').addEventListener('click', () => run(() => sign('sign', $('text').value)));
$('sign-presence').addEventListener('click', () => run(() => {
  $('prompt').hidden = false;
  return sign('sign_with_presence', $('text').value);
}));
