// Evidence decoding and signature verification, independent of the host:
// everything the page shows as "verified" is checked here with WebCrypto.
'use strict';

const Evidence = (() => {
  const MAGIC = 'TOLK-EV3';
  const MIN_LENGTH = 114;      // fixed part; payload info follows
  const MAX_LENGTH = 178;      // at most 64 bytes of payload info
  const NOT_APPLICABLE = 0xffffffff;

  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function bytesToBase64(bytes) {
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
    return diff === 0;
  }

  async function sha256(bytes) {
    return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  }

  // Layout (big-endian): magic(8) auth_mode(1) up_policy(1) session_id(16)
  // session_sequence(4) uv_age_ms(4) uv_window_ms(4) up_age_ms(4)
  // up_window_ms(4) sign_counter(4) ask_pub_hash(32) payload_hash(32)
  // payload_info(rest). Returns null for anything that is not such a record.
  function decode(bytes) {
    if (bytes.length < MIN_LENGTH || bytes.length > MAX_LENGTH) return null;
    const magic = String.fromCharCode(...bytes.subarray(0, 8));
    if (magic !== MAGIC) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const authMode = bytes[8];
    return {
      authMode,
      presence: ['none', 'direct', 'cached', 'unknown'][authMode & 0x03],
      userVerification: { 0x04: 'direct', 0x08: 'session' }[authMode & 0x0c] || 'unknown',
      upPolicy: { 1: 'DIRECT', 2: 'CACHED', 3: 'NONE' }[bytes[9]] || `unknown (${bytes[9]})`,
      sessionId: hex(bytes.subarray(10, 26)),
      sessionSequence: view.getUint32(26),
      uvAgeMs: view.getUint32(30),
      uvWindowMs: view.getUint32(34),
      upAgeMs: view.getUint32(38) === NOT_APPLICABLE ? null : view.getUint32(38),
      upWindowMs: view.getUint32(42),
      signCounter: view.getUint32(46),
      askPubHash: bytes.slice(50, 82),
      payloadHash: bytes.slice(82, 114),
      payloadInfo: hex(bytes.subarray(114)),
    };
  }

  // ECDSA P-256 / SHA-256 over the evidence bytes with the raw (65-byte,
  // uncompressed) public key; the signature is r || s, as WebCrypto wants it.
  async function verifySignature(publicKeyRaw, evidence, signature) {
    try {
      const key = await crypto.subtle.importKey(
        'raw', publicKeyRaw, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
      return await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, signature, evidence);
    } catch (e) {
      return false;  // a malformed key or signature is simply not a valid signature
    }
  }

  // Everything a signature reply must satisfy: a well-formed evidence record
  // that names this digest and this key, and a valid signature over it.
  async function check(publicKeyRaw, digest, evidence, signature) {
    const fields = decode(evidence);
    const signatureValid = await verifySignature(publicKeyRaw, evidence, signature);
    const namesDigest = fields !== null && sameBytes(fields.payloadHash, digest);
    const namesKey = fields !== null && sameBytes(fields.askPubHash, await sha256(publicKeyRaw));
    return {
      fields,
      signatureValid,
      namesDigest,
      namesKey,
      verified: signatureValid && namesDigest && namesKey,
    };
  }

  return { base64ToBytes, bytesToBase64, hex, sha256, decode, verifySignature, check };
})();
