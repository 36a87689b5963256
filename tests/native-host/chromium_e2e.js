// A real Chromium, an unpacked test extension with a fixed id, and the test build of the native
// host registered in the profile: the extension's sendNativeMessage reaches a host process that
// Chromium starts, first with no desktop program running, then with a stand-in desktop on the
// socket the host looks for.
//
// usage: node chromium_e2e.js <host program> <node_modules folder>
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const {
  HOST_NAME, EXTENSION_ORIGIN, launchWithTestExtension, extensionWorker, sendNativeMessage,
} = require('./chromium_with_extension');

const [hostProgram, nodeModules] = process.argv.slice(2);

const USER = 'e2e';

// The pipe name's data-folder suffix: 32-bit FNV-1a of the folder's text.
function fnv1a32(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

// A stand-in for the desktop program: one envelope per connection, answered ok.
function startDesktop(socketPath, envelopes) {
  fs.mkdirSync(path.dirname(socketPath), { mode: 0o700 });
  const server = net.createServer((connection) => {
    let buffer = Buffer.alloc(0);
    connection.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (buffer.length < 4 || buffer.length < 4 + buffer.readUInt32LE(0)) return;
      const envelope = JSON.parse(buffer.subarray(4, 4 + buffer.readUInt32LE(0)).toString());
      envelopes.push(envelope);
      const reply = Buffer.from(JSON.stringify(
        { id: envelope.request.id, ok: true, result: { matches: [] }, v: 1 }));
      const prefix = Buffer.alloc(4);
      prefix.writeUInt32LE(reply.length);
      connection.end(Buffer.concat([prefix, reply]));
    });
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve(server)));
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillnest-e2e-'));
  const profile = path.join(root, 'profile');
  const runtime = path.join(root, 'run');
  const data = path.join(root, 'data');
  fs.mkdirSync(path.join(profile, 'NativeMessagingHosts'), { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.writeFileSync(path.join(profile, 'NativeMessagingHosts', `${HOST_NAME}.json`), JSON.stringify({
    name: HOST_NAME,
    description: 'Quillnest native host (test build)',
    path: path.resolve(hostProgram),
    type: 'stdio',
    allowed_origins: [EXTENSION_ORIGIN],
  }, null, 2));

  // The host Chromium starts inherits these: its own data folder and socket folder.
  const context = await launchWithTestExtension(nodeModules, profile,
    { ...process.env, XDG_RUNTIME_DIR: runtime, QUILLNEST_DATA_DIR: data, USERNAME: USER });
  let server;
  try {
    const worker = await extensionWorker(context);
    assert.ok(worker.url().startsWith(EXTENSION_ORIGIN), `extension id: ${worker.url()}`);
    const send = (message) => sendNativeMessage(worker, message);

    // No desktop program: the host answers status itself.
    assert.deepEqual(await send({ v: 1, id: 's1', type: 'status' }), {
      id: 's1', ok: true, v: 1,
      result: { app: 'not_running', app_version: '0.1.5', mode: 'none', state: 'unknown' },
    });
    assert.deepEqual(await send({ v: 1, id: 'l1', type: 'list_matches', origin: 'https://example.com' }), {
      error: { code: 'app_not_running', message: "The Quillnest app isn't open." },
      id: 'l1', ok: false, v: 1,
    });
    // An id outside the id rule.
    assert.deepEqual(await send({ v: 1, id: 'bad id!', type: 'status' }), {
      error: { code: 'bad_request', message: 'The request was not valid.' },
      id: null, ok: false, v: 1,
    });

    // A desktop on the socket the host computes from the same environment.
    const envelopes = [];
    const socketPath = path.join(runtime, 'quillnest', `quillnest-v1-${USER}-${fnv1a32(data)}`);
    server = await startDesktop(socketPath, envelopes);
    const request = { v: 1, id: 'l2', type: 'list_matches', origin: 'https://example.com' };
    assert.deepEqual(await send(request), { id: 'l2', ok: true, result: { matches: [] }, v: 1 });
    assert.deepEqual(envelopes, [
      { caller: { browser: 'chrome', extension: EXTENSION_ORIGIN }, request, v: 1 },
    ]);
    console.log('chromium native messaging: ok');
  } finally {
    if (server) server.close();
    await context.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
