// The signing extension in a headless browser (Chromium or Firefox) against a
// simulated HSM: the browser starts tolk_ostrel_host through native messaging
// and the test drives the extension page like a person (PIN field, buttons),
// pressing the simulated button when the page asks for it.
//
//   node browser_e2e.js --browser chromium|firefox --build BUILD_DIR
//                       --extension EXTENSION_DIR [--artifacts DIR]
//
// HEXRA_CHROMIUM and HEXRA_FIREFOX override the browsers' programs (defaults
// /usr/lib/chromium/chromium and /usr/bin/firefox-esr).
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error(`puppeteer-core is not installed: run "npm ci" in ${__dirname} (make deps does)`);
  process.exit(1);
}

// The id that extension/manifest.json's key gives (documented in extension/README.md).
const EXTENSION_ID = 'jeafnkoaahlebobcjnpeagolbdiabbfo';
// Firefox: the manifest's gecko id, and the internal UUID the test gives the
// add-on so its pages have a known address.
const GECKO_ID = 'signing-demo@hexra.example';
const FIREFOX_UUID = '3f1d7c52-8a4e-4b6f-9d20-6c1e5a7b8f94';
const HOST_NAME = 'com.hexra.tolk_ostrel_host';
const SERIAL = 'HX00BROWSER1';
const PIN = '482916';
const DID = '7e5a0c2d9b8f41a6a3e0d1c2b3a49587';

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument ${argv[i]}`);
    const name = argv[i].slice(2);
    opts[name] = name === 'browser' ? argv[i + 1] : path.resolve(argv[i + 1]);
  }
  if (!opts.build || !opts.extension || !['chromium', 'firefox'].includes(opts.browser)) {
    throw new Error('usage: browser_e2e.js --browser chromium|firefox --build DIR --extension DIR [--artifacts DIR]');
  }
  opts.artifacts ||= path.join(opts.build, 'tests', 'browser', 'artifacts', opts.browser);
  return opts;
}

// What differs between the browsers: how each starts with the extension,
// where the extension's page is, where the host's manifest goes and what it
// lists, and how each says that it will not start a host.
const BROWSERS = {
  chromium: {
    program: process.env.HEXRA_CHROMIUM || '/usr/lib/chromium/chromium',
    launch: (opts, dirs, env) => puppeteer.launch({
      executablePath: BROWSERS.chromium.program,
      headless: true,
      enableExtensions: true,
      userDataDir: dirs.profile,
      env,
      timeout: 25000,
      protocolTimeout: 20000,
      args: [
        // Root cannot use the sandbox, and containers often offer none to
        // other users either; the profile only ever opens the extension's page.
        '--no-sandbox', '--disable-dev-shm-usage',
        '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        `--load-extension=${opts.extension}`,
        `--disable-extensions-except=${opts.extension}`,
      ],
    }),
    installExtension: async () => {},
    pageUrl: `chrome-extension://${EXTENSION_ID}/page.html`,
    // hexra-host-install's arguments naming the extension (`id` or another).
    installArgs: (dirs, id = EXTENSION_ID) =>
      ['--browser', 'chromium', '--user-data-dir', dirs.profile, '--extension-id', id],
    manifestPath: (dirs) => path.join(dirs.profile, 'NativeMessagingHosts', `${HOST_NAME}.json`),
    otherId: 'abcdefghijklmnopabcdefghijklmnop',
    checkManifest: (m) => {
      assert.deepEqual(m.allowed_origins, [`chrome-extension://${EXTENSION_ID}/`]);
      assert.equal(m.allowed_extensions, undefined);
    },
    notFound: /native messaging host not found/i,
    forbidden: /access to the specified native messaging host is forbidden/i,
  },
  firefox: {
    program: process.env.HEXRA_FIREFOX || '/usr/bin/firefox-esr',
    launch: (opts, dirs, env) => puppeteer.launch({
      browser: 'firefox',
      executablePath: BROWSERS.firefox.program,
      headless: true,
      userDataDir: dirs.profile,
      env,
      timeout: 25000,
      protocolTimeout: 20000,
      extraPrefsFirefox: {
        'extensions.webextensions.uuids': JSON.stringify({ [GECKO_ID]: FIREFOX_UUID }),
        'datareporting.policy.dataSubmissionEnabled': false,
        'app.update.enabled': false,
      },
    }),
    // A temporary add-on, as about:debugging loads one (WebDriver BiDi's
    // webExtension.install).
    installExtension: async (browser, opts) => {
      const id = await browser.installExtension(opts.extension);
      assert.equal(id, GECKO_ID, 'Firefox knows the extension by its gecko id');
    },
    pageUrl: `moz-extension://${FIREFOX_UUID}/page.html`,
    installArgs: (dirs, id = GECKO_ID) => ['--browser', 'firefox', '--firefox-extension', id],
    manifestPath: (dirs) => path.join(dirs.home, '.mozilla', 'native-messaging-hosts', `${HOST_NAME}.json`),
    otherId: 'someone-else@hexra.example',
    checkManifest: (m) => {
      assert.deepEqual(m.allowed_extensions, [GECKO_ID]);
      assert.equal(m.allowed_origins, undefined);
    },
    notFound: /no such native application/i,
    forbidden: /does not have permission to use native application|no such native application/i,
  },
};

// Chromium's id for an unpacked extension with a "key": the first 128 bits of
// SHA-256 over the public key's DER, as hex digits written with a-p.
function extensionIdFromKey(keyBase64) {
  const hash = crypto.createHash('sha256').update(Buffer.from(keyBase64, 'base64')).digest('hex');
  return [...hash.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function step(what, ms, fn) {
  const t0 = Date.now();
  const result = await withTimeout(Promise.resolve().then(fn), ms, what);
  console.log(`ok   ${what} (${Date.now() - t0} ms)`);
  return result;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- independent checks (node:crypto, not the page's code) ----------------

const P256_SPKI_PREFIX = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');

function nodeVerify(publicKeyRaw, evidence, signature) {
  const key = crypto.createPublicKey({
    key: Buffer.concat([P256_SPKI_PREFIX, publicKeyRaw]), format: 'der', type: 'spki',
  });
  return crypto.verify('sha256', evidence, { key, dsaEncoding: 'ieee-p1363' }, signature);
}

// The same check by the openssl program: the public key as PEM, the r||s
// signature as DER, `openssl dgst -sha256 -verify` over the evidence bytes.
let opensslDir = null;
function derInteger(bytes) {
  let i = 0;
  while (i < bytes.length - 1 && bytes[i] === 0) i++;
  let v = bytes.subarray(i);
  if (v[0] & 0x80) v = Buffer.concat([Buffer.from([0]), v]);
  return Buffer.concat([Buffer.from([0x02, v.length]), v]);
}
function opensslVerify(publicKeyRaw, evidence, signature) {
  opensslDir ||= fs.mkdtempSync(path.join(os.tmpdir(), 'hexra-openssl-'));
  const key = crypto.createPublicKey({
    key: Buffer.concat([P256_SPKI_PREFIX, publicKeyRaw]), format: 'der', type: 'spki',
  });
  const body = Buffer.concat([derInteger(signature.subarray(0, 32)), derInteger(signature.subarray(32))]);
  const files = { key: 'key.pem', sig: 'sig.der', data: 'evidence.bin' };
  for (const k of Object.keys(files)) files[k] = path.join(opensslDir, files[k]);
  fs.writeFileSync(files.key, key.export({ type: 'spki', format: 'pem' }));
  fs.writeFileSync(files.sig, Buffer.concat([Buffer.from([0x30, body.length]), body]));
  fs.writeFileSync(files.data, evidence);
  try {
    execFileSync('openssl', ['dgst', '-sha256', '-verify', files.key, '-signature', files.sig, files.data],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    return true;
  } catch {
    return false;
  }
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest();
}

function checkSignatureReply(reply, publicKeyRaw, text, op) {
  assert.equal(reply.ok, true, `${op} "${text}": ${JSON.stringify(reply)}`);
  const evidence = Buffer.from(reply.evidence_base64, 'base64');
  const signature = Buffer.from(reply.signature_base64, 'base64');
  assert.equal(signature.length, 64, 'signature is r||s');
  assert.equal(evidence.subarray(0, 8).toString('latin1'), 'TOLK-EV3');
  assert.deepEqual(evidence.subarray(50, 82), sha256(publicKeyRaw), 'evidence names the login key');
  assert.deepEqual(evidence.subarray(82, 114), sha256(Buffer.from(text, 'utf8')), 'evidence names the digest');
  assert.equal(nodeVerify(publicKeyRaw, evidence, signature), true, 'signature verifies with node:crypto');
  assert.equal(opensslVerify(publicKeyRaw, evidence, signature), true, 'signature verifies with openssl dgst');
  assert.deepEqual(reply.check, { verified: true, signatureValid: true, namesDigest: true, namesKey: true },
    "the page's own WebCrypto verdict");
  return {
    evidence, signature,
    presence: evidence[8] & 0x03,
    counter: evidence.readUInt32BE(46),
  };
}

function certificatesOf(pem) {
  return (pem.match(/-----BEGIN CERTIFICATE-----[\s\S]+?-----END CERTIFICATE-----/g) || [])
    .map((c) => new crypto.X509Certificate(c));
}

// ---- processes ------------------------------------------------------------

function waitForExit(pid, ms) {
  const deadline = Date.now() + ms;
  const alive = () => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return !/^\d+ \(.*\) Z/.test(stat);
    } catch {
      return false;
    }
  };
  return (async () => {
    while (alive()) {
      if (Date.now() > deadline) return false;
      await sleep(50);
    }
    return true;
  })();
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const build = opts.build;
  const sim = path.join(build, 'sim', 'hexra-sim');
  const tool = path.join(build, 'tools', 'hexra-tolk');
  const installer = path.join(build, 'tools', 'hexra-host-install');
  const hostBin = path.join(build, 'host', 'tolk_ostrel_host');
  const kind = BROWSERS[opts.browser];
  for (const f of [sim, tool, installer, hostBin, kind.program]) {
    assert.ok(fs.existsSync(f), `missing ${f}`);
  }

  const manifest = JSON.parse(fs.readFileSync(path.join(opts.extension, 'manifest.json'), 'utf8'));
  assert.equal(extensionIdFromKey(manifest.key), EXTENSION_ID, 'the manifest key gives the documented id');
  assert.ok(manifest.permissions.includes('nativeMessaging'));
  assert.equal(manifest.browser_specific_settings.gecko.id, GECKO_ID, 'the manifest gives the gecko id');

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hexra-browser-'));
  const dirs = {};
  for (const d of ['sim', 'profile', 'home', 'config']) {
    dirs[d] = path.join(tmp, d);
    fs.mkdirSync(dirs[d]);
  }
  fs.rmSync(opts.artifacts, { recursive: true, force: true });
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const simLog = path.join(tmp, 'sim.log');
  const hostLog = path.join(tmp, 'host.log');
  const hostPids = path.join(tmp, 'host.pids');

  const deviceEnv = {
    ...process.env,
    HEXRA_SIM_DIR: dirs.sim,
    LD_LIBRARY_PATH: [path.join(build, 'sim', 'hidsim'), process.env.LD_LIBRARY_PATH].filter(Boolean).join(':'),
    HEXRA_LIB_DIR: `${path.join(build, 'hexra', 'src')}:${path.join(build, 'hexra', 'tolk')}`,
  };
  delete deviceEnv.LD_PRELOAD;
  const run = (file, args, env = deviceEnv) =>
    execFileSync(file, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 });
  const ctl = (...args) => run(sim, ['ctl', '--dir', dirs.sim, ...args], process.env);

  let simProcess = null;
  let browser = null;
  let passed = false;
  try {
    // A fresh simulated device, provisioned as the demo does it.
    await step('simulator ready', 15000, async () => {
      simProcess = spawn(sim, ['serve', '--dir', dirs.sim, '--serial', SERIAL],
        { stdio: ['ignore', fs.openSync(simLog, 'w'), fs.openSync(simLog, 'a')] });
      run(sim, ['wait', '--dir', dirs.sim, '--timeout', '10'], process.env);
    });
    await step('device provisioned with hexra-tolk', 60000, () => {
      run(sim, ['provision', '--dir', dirs.sim, '--serial', SERIAL], process.env);
      const pki = path.join(dirs.sim, 'pki');
      const pinFile = path.join(tmp, 'pin');
      fs.writeFileSync(pinFile, `${PIN}\n`);
      const accountKey = path.join(tmp, 'account.pem');
      run('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', accountKey]);
      run(tool, ['pin', 'set', '--pin-file', pinFile]);
      run(tool, ['cert', 'inject', '4', path.join(pki, 'root-ca.der'), '--pin-file', pinFile]);
      run(tool, ['cert', 'inject', '5', path.join(pki, 'inter-ca.der'), '--pin-file', pinFile]);
      run(tool, ['cert', 'inject', '6', path.join(pki, 'issuing-ca.der'), '--pin-file', pinFile]);
      run(tool, ['cert', 'inject', '2', path.join(pki, `device-${SERIAL}.der`), '--pin-file', pinFile]);
      run(tool, ['keys', 'generate', 'tevaro-witness', '--did', DID, '--account-key', accountKey,
        '--pin-file', pinFile]);
    });

    // The browser gets a clean environment; only the wrapper the manifest
    // names knows where the simulator and the libraries are.
    const wrapper = path.join(tmp, 'host-wrapper.sh');
    const q = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
    fs.writeFileSync(wrapper, [
      '#!/bin/sh',
      `export HEXRA_SIM_DIR=${q(deviceEnv.HEXRA_SIM_DIR)}`,
      `export LD_LIBRARY_PATH=${q(deviceEnv.LD_LIBRARY_PATH)}`,
      `export HEXRA_LIB_DIR=${q(deviceEnv.HEXRA_LIB_DIR)}`,
      `echo $$ >> ${q(hostPids)}`,
      `exec ${q(hostBin)} "$@" 2>> ${q(hostLog)}`,
      '',
    ].join('\n'), { mode: 0o755 });
    const browserEnv = { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config };
    for (const k of ['HEXRA_SIM_DIR', 'HEXRA_LIB_DIR', 'LD_LIBRARY_PATH', 'LD_PRELOAD']) delete browserEnv[k];
    browser = await step(`${opts.browser} started`, 30000, () => kind.launch(opts, dirs, browserEnv));
    await step('extension installed', 15000, () => kind.installExtension(browser, opts));

    // Installing the extension opens its page, as a person sees it.
    const page = await step('extension page opened by the extension', 15000, async () => {
      // Found by the address its document reports (Firefox does not tell
      // WebDriver BiDi clients about a tab's move to an extension page).
      let p = null;
      while (p === null) {
        for (const candidate of await browser.pages()) {
          const href = await candidate.evaluate(() => location.href).catch(() => '');
          if (href === kind.pageUrl) p = candidate;
        }
        if (p === null) await sleep(100);
      }
      p.setDefaultTimeout(10000);
      p.on('pageerror', (e) => console.log(`page error: ${e.message}`));
      await p.waitForFunction(() => document.readyState === 'complete' && typeof window.hexraPage === 'object');
      return p;
    });

    // A button press on the page and what the action ended with.
    const resultCount = () => page.evaluate(() => window.hexraPage.results.length);
    const waitResult = async (n, ms) => {
      await page.waitForFunction((k) => window.hexraPage.results.length > k, { timeout: ms }, n);
      return page.evaluate((k) => window.hexraPage.results[k], n);
    };
    const press = async (selector, ms = 10000) => {
      const n = await resultCount();
      await page.click(selector);
      return waitResult(n, ms);
    };
    const setText = (text) => page.$eval('#text', (el, t) => { el.value = t; }, text);
    const login = async (pin) => {
      await page.type('#pin', pin);
      return press('#login', 15000);
    };

    const frames = () => Number(/frames=(\d+)/.exec(ctl('stats', SERIAL))[1]);
    const install = (...args) =>
      run(installer, [...args, '--host-path', wrapper], { ...process.env, HOME: dirs.home });

    // Before the host is registered the page must say so, not hang.
    await step('no host registered yet: the page reports it', 10000, async () => {
      const reply = await press('#probe');
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'HOST_DISCONNECTED');
      assert.match(reply.message, kind.notFound);
    });

    // A manifest for another extension: the browser refuses and never starts
    // the host, so the device sees nothing.
    await step('host manifest for another extension: refused, host never started', 10000, async () => {
      install(...kind.installArgs(dirs, kind.otherId));
      const before = frames();
      const reply = await press('#probe');
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'HOST_DISCONNECTED');
      assert.match(reply.message, kind.forbidden);
      console.log(`     ${opts.browser} says: ${reply.message}`);
      assert.equal(fs.existsSync(hostPids), false, 'the host was not started');
      assert.equal(frames(), before, 'the device saw no frame');
    });

    await step('host manifest installed with hexra-host-install', 10000, () => {
      install(...kind.installArgs(dirs));
      const hostManifest = JSON.parse(fs.readFileSync(kind.manifestPath(dirs), 'utf8'));
      assert.equal(hostManifest.name, HOST_NAME);
      assert.equal(hostManifest.path, wrapper);
      assert.equal(hostManifest.type, 'stdio');
      kind.checkManifest(hostManifest);
    });

    await step('probe: device present', 10000, async () => {
      const reply = await press('#probe');
      assert.deepEqual(reply, { ok: true, device_present: true });
      assert.equal(await page.$eval('#device-state', (el) => el.dataset.state), 'present');
    });

    await step('login with a wrong PIN: PIN_INVALID', 15000, async () => {
      const reply = await login('000000');
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'PIN_INVALID');
      assert.equal(await page.$eval('#identity', (el) => el.hidden), true);
      assert.equal(await page.$eval('#sign', (el) => el.disabled), true, 'no signing without a login');
    });

    let publicKey;
    await step('login with the right PIN: key, DID and device chain', 15000, async () => {
      const reply = await login(PIN);
      assert.equal(reply.ok, true, JSON.stringify(reply));
      publicKey = Buffer.from(reply.public_key_raw_base64, 'base64');
      assert.equal(publicKey.length, 65);
      assert.equal(publicKey[0], 0x04);
      assert.match(reply.bound_did, new RegExp(DID, 'i'));
      assert.ok(reply.ask_cert_base64, 'key certificate returned');
      // The chain runs from the device certificate up to the demo root.
      const chain = certificatesOf(reply.device_chain_pem);
      assert.ok(chain.length >= 3, `device chain has ${chain.length} certificates`);
      const root = new crypto.X509Certificate(fs.readFileSync(path.join(dirs.sim, 'pki', 'root-ca.der')));
      for (let i = 0; i + 1 < chain.length; i++) assert.ok(chain[i].verify(chain[i + 1].publicKey), `chain link ${i}`);
      assert.ok(chain[chain.length - 1].verify(root.publicKey), 'chain ends at the demo root');
      // What the page shows.
      assert.equal(await page.$eval('#identity', (el) => el.hidden), false);
      assert.equal(await page.$eval('#public-key', (el) => el.textContent), publicKey.toString('hex'));
      assert.equal(await page.$eval('#did', (el) => el.textContent), reply.bound_did);
      assert.equal(await page.$eval('#chain-count', (el) => el.textContent), String(chain.length));
    });

    let lastSigned;
    const counters = [];
    for (const text of ['first statement', 'second statement', 'héllo wörld ✓']) {
      await step(`silent signature over "${text}", verified by the page`, 15000, async () => {
        await setText(text);
        const reply = await press('#sign', 12000);
        const s = checkSignatureReply(reply, publicKey, text, 'sign');
        assert.notEqual(s.presence, 1, 'a silent signature does not claim a fresh press');
        counters.push(s.counter);
        assert.equal(await page.$eval('#log li', (el) => el.dataset.verified), 'true');
        lastSigned = { text, reply };
      });
    }
    assert.ok(counters[0] < counters[1] && counters[1] < counters[2], `signature counters rise: ${counters}`);

    await step('a signature after the session window: renewed silently', 15000, async () => {
      const before = lastSigned.reply;
      ctl('advance', SERIAL, '1900000');  // past the 30-minute window
      await setText('after the window');
      const reply = await press('#sign', 12000);
      const s = checkSignatureReply(reply, publicKey, 'after the window', 'sign');
      const sessionOf = (r) => Buffer.from(r.evidence_base64, 'base64').subarray(10, 26).toString('hex');
      assert.notEqual(sessionOf(reply), sessionOf(before), 'a new signing session');
      counters.push(s.counter);
      lastSigned = { text: 'after the window', reply };
    });

    const screenshot = async (name) => {
      const file = path.join(opts.artifacts, name);
      await page.screenshot({ path: file, fullPage: true });
      console.log(`     screenshot: ${file}`);
    };
    await step('screenshot of the page after a signature', 10000, () => screenshot('signed.png'));

    await step('a flipped byte fails the page\'s own verification', 10000, async () => {
      const verdicts = await page.evaluate(async (pub, ev, sig, text) => {
        const { verifySignature, check } = window.hexraPage;
        const b64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
        const key = b64(pub), evidence = b64(ev), signature = b64(sig);
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
        const flipped = (bytes, i) => { const c = bytes.slice(); c[i] ^= 0x01; return c; };
        const otherDigest = flipped(digest, 31);
        return {
          original: await verifySignature(key, evidence, signature),
          signatureR: await verifySignature(key, evidence, flipped(signature, 5)),
          signatureS: await verifySignature(key, evidence, flipped(signature, 63)),
          evidenceCounter: await verifySignature(key, flipped(evidence, 49), signature),
          evidencePayload: await verifySignature(key, flipped(evidence, 100), signature),
          otherKey: await verifySignature(flipped(key, 64), evidence, signature),
          checkOriginal: (await check(key, digest, evidence, signature)).verified,
          checkFlippedEvidence: (await check(key, digest, flipped(evidence, 100), signature)).verified,
          checkOtherDigest: (await check(key, otherDigest, evidence, signature)).namesDigest,
        };
      }, publicKey.toString('base64'), lastSigned.reply.evidence_base64,
      lastSigned.reply.signature_base64, lastSigned.text);
      assert.deepEqual(verdicts, {
        original: true, signatureR: false, signatureS: false, evidenceCounter: false,
        evidencePayload: false, otherKey: false,
        checkOriginal: true, checkFlippedEvidence: false, checkOtherDigest: false,
      });
      const evidence = Buffer.from(lastSigned.reply.evidence_base64, 'base64');
      const signature = Buffer.from(lastSigned.reply.signature_base64, 'base64');
      evidence[100] ^= 0x01;
      assert.equal(opensslVerify(publicKey, evidence, signature), false, 'openssl refuses a flipped byte too');
    });

    await step('signature with presence: waits for the button, then signs', 20000, async () => {
      const text = 'signed with a press';
      await setText(text);
      const n = await resultCount();
      await page.click('#sign-presence');
      await page.waitForSelector('#prompt:not([hidden])', { timeout: 5000 });
      // The device holds the reply until its button is pressed.
      await sleep(500);
      assert.equal(await resultCount(), n, 'the signature waited for the button');
      ctl('press', SERIAL);
      const reply = await waitResult(n, 10000);
      const s = checkSignatureReply(reply, publicKey, text, 'sign_with_presence');
      assert.equal(s.presence, 1, 'evidence records a direct press');
      assert.ok(s.counter > counters[counters.length - 1]);
      assert.equal(await page.$eval('#prompt', (el) => el.hidden), true);
      await screenshot('signed-with-presence.png');
    });

    await step('device unplugged: the next signature gives NO_TOKEN_FOUND', 20000, async () => {
      ctl('unplug', SERIAL);
      await setText('after unplug');
      const reply = await press('#sign', 15000);
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'NO_TOKEN_FOUND', JSON.stringify(reply));
      assert.equal(await page.$eval('#log li', (el) => el.dataset.error), 'NO_TOKEN_FOUND');
      const probe = await press('#probe');
      assert.deepEqual(probe, { ok: true, device_present: false });
    });

    await step('device plugged in again: probe finds it', 10000, async () => {
      ctl('replug', SERIAL);
      const probe = await press('#probe');
      assert.deepEqual(probe, { ok: true, device_present: true });
    });

    await step('browser closed, host exits', 15000, async () => {
      await browser.close();
      browser = null;
      const pids = fs.readFileSync(hostPids, 'utf8').trim().split('\n');
      assert.equal(pids.length, 1, 'one host process served the whole page');
      assert.ok(await waitForExit(Number(pids[0]), 10000), 'host exited after the browser closed');
    });
    const log = fs.existsSync(hostLog) ? fs.readFileSync(hostLog, 'utf8') : '';
    assert.doesNotMatch(log, /AddressSanitizer|LeakSanitizer|runtime error:/, 'host log is clean');
    passed = true;
    console.log('browser end-to-end test passed');
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (simProcess) {
      simProcess.kill('SIGTERM');
      await withTimeout(new Promise((r) => (simProcess.exitCode !== null ? r() : simProcess.once('exit', r))),
        5000, 'simulator exit').catch(() => simProcess.kill('SIGKILL'));
    }
    if (!passed) {
      for (const [name, file] of [['host log', hostLog], ['simulator log', simLog]]) {
        if (fs.existsSync(file)) {
          fs.copyFileSync(file, path.join(opts.artifacts, path.basename(file)));
          console.log(`---- ${name} ----\n${fs.readFileSync(file, 'utf8').slice(-4000)}`);
        }
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
    if (opensslDir) fs.rmSync(opensslDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exitCode = 1;
});
