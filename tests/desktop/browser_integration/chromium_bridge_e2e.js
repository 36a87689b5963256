// A real Chromium reaching the desktop's socket server through the link that the browser
// integration made: a temporary HOME and XDG_CONFIG_HOME, the integration installed for a
// program folder holding the test build of the native host, then Chromium started on that
// configuration's own profile with the unpacked test extension.
//
// usage: node chromium_bridge_e2e.js <bridge-test-server> <test native host> <node_modules>
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const {
  HOST_NAME, EXTENSION_ORIGIN, launchWithTestExtension, extensionWorker, sendNativeMessage,
} = require('../../native-host/chromium_with_extension');

const [serverProgram, hostProgram, nodeModules] = process.argv.slice(2);

// Starts the server and gives its first two lines: the install statuses and "ready".
function startServer(env, programFolder) {
  const child = spawn(serverProgram, [programFolder], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const seen = [];
    child.on('exit', (code) => reject(new Error(`bridge-test-server exited with ${code}`)));
    lines.on('line', (line) => {
      seen.push(line);
      if (line === 'ready') resolve({ child, statuses: JSON.parse(seen[0]) });
    });
  });
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillnest-bridge-e2e-'));
  const home = path.join(root, 'home');
  const config = path.join(root, 'config');
  const program = path.join(root, 'program');
  const runtime = path.join(root, 'run');
  fs.mkdirSync(home);
  fs.mkdirSync(program);
  fs.mkdirSync(runtime, { mode: 0o700 });
  // The native host as it ships: beside the desktop program, under its product name.
  fs.symlinkSync(path.resolve(hostProgram), path.join(program, 'quillnest-native-host'));

  // The browser starts the host with its own environment, so both programs compute the same
  // socket from the same values.
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: config,
    XDG_RUNTIME_DIR: runtime,
    QUILLNEST_DATA_DIR: path.join(root, 'data'),
    USERNAME: 'bridge-e2e',
  };
  let server;
  let context;
  try {
    server = await startServer(env, program);
    const profile = path.join(config, 'chromium');
    const link = path.join(profile, 'NativeMessagingHosts', `${HOST_NAME}.json`);
    assert.deepEqual(server.statuses.map((s) => [s.browser, s.installed]),
      [['Chrome', true], ['Chromium', true], ['Edge', true], ['Firefox', true]]);
    assert.equal(server.statuses[1].location, link);
    assert.ok(fs.lstatSync(link).isSymbolicLink());
    assert.ok(path.isAbsolute(fs.readlinkSync(link)));

    context = await launchWithTestExtension(nodeModules, profile, env);
    const worker = await extensionWorker(context);
    assert.ok(worker.url().startsWith(EXTENSION_ORIGIN), `extension id: ${worker.url()}`);
    const send = (message) => sendNativeMessage(worker, message);

    // Answered by the server, not by the host's local status.
    assert.deepEqual(await send({ v: 1, id: 's1', type: 'status' }), {
      id: 's1', ok: true, v: 1,
      result: { browser: 'chrome', extension: EXTENSION_ORIGIN, type: 'status' },
    });
    assert.deepEqual(await send({ v: 1, id: 'l1', type: 'list_matches', origin: 'https://example.com' }), {
      id: 'l1', ok: true, v: 1,
      result: { browser: 'chrome', extension: EXTENSION_ORIGIN, origin: 'https://example.com', type: 'list_matches' },
    });
    console.log('chromium through the installed link: ok');
  } finally {
    if (context) await context.close();
    if (server) {
      server.child.stdin.end();
      await new Promise((resolve) => server.child.on('close', resolve));
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
