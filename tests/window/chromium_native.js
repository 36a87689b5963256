// A real headless Chromium with the unpacked test extension, as a line-oriented helper for the
// window tests: it starts on the given profile (user-data folder) with the environment it was
// given, prints "ready", then for each line of JSON on its standard input sends that message
// with the extension's sendNativeMessage and prints the reply as one line of JSON
// ({"error": <text>} when the browser reports a failure). It ends when its input ends.
//
// usage: node chromium_native.js <profile folder> <node_modules folder>
'use strict';

const path = require('node:path');
const readline = require('node:readline');

const [profile, nodeModules] = process.argv.slice(2);
const { chromium } = require(require.resolve('playwright-core', { paths: [nodeModules] }));

const HOST_NAME = 'com.quillnest.native';
const extension = path.join(__dirname, '..', 'native-host', 'test-extension');

async function main() {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: false,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--disable-extensions-except=${extension}`, `--load-extension=${extension}`],
    env: process.env,
  });
  try {
    const worker = context.serviceWorkers()[0] || await context.waitForEvent('serviceworker');
    process.stdout.write(JSON.stringify({ ready: worker.url() }) + '\n');
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      if (!line.trim()) continue;
      let answer;
      try {
        answer = await worker.evaluate(
          ([name, m]) => chrome.runtime.sendNativeMessage(name, m), [HOST_NAME, JSON.parse(line)]);
      } catch (error) {
        answer = { error: String(error && error.message || error) };
      }
      process.stdout.write(JSON.stringify(answer) + '\n');
    }
  } finally {
    await context.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
