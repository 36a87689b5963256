// A real Chromium with the unpacked test extension (test-extension/ beside this file), as the
// end-to-end tests start it: headless, on a profile of the test's own, with the environment that
// the native hosts it starts inherit.
'use strict';

const path = require('node:path');

const HOST_NAME = 'com.quillnest.native';
const EXTENSION_ID = 'emeclpdeiojpabkkpdhbgkcaokpdnbnd'; // from the test extension's key
const EXTENSION_ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
const EXTENSION = path.join(__dirname, 'test-extension');

// Debian's Chromium through playwright-core from the given node_modules folder.
function launchWithTestExtension(nodeModules, profile, env) {
  const { chromium } = require(require.resolve('playwright-core', { paths: [nodeModules] }));
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: false,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--disable-extensions-except=${EXTENSION}`, `--load-extension=${EXTENSION}`],
    env,
    timeout: scaled(180000),
  });
}

// Time limits: generous, and multiplied by QUILLNEST_TEST_WAIT_SCALE on a loaded machine (the
// window tests read the same setting).
const WAIT_SCALE = Math.max(1, Number(process.env.QUILLNEST_TEST_WAIT_SCALE || 1) || 1);
const scaled = (ms) => ms * WAIT_SCALE;

// The extension's service worker, once it runs.
async function extensionWorker(context) {
  return context.serviceWorkers()[0] ||
    await context.waitForEvent('serviceworker', { timeout: scaled(60000) });
}

// The extension's sendNativeMessage to our host; the promise has the host's reply.
function sendNativeMessage(worker, message) {
  return worker.evaluate(
    ([name, m]) => chrome.runtime.sendNativeMessage(name, m), [HOST_NAME, message]);
}

module.exports = {
  HOST_NAME, EXTENSION_ID, EXTENSION_ORIGIN, launchWithTestExtension, extensionWorker,
  sendNativeMessage, scaled,
};
