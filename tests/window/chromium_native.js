// A real headless Chromium with the unpacked test extension, as a line-oriented helper for the
// window tests: it starts on the given profile (user-data folder) with the environment it was
// given, prints "ready", then for each line of JSON on its standard input sends that message
// with the extension's sendNativeMessage and prints the reply as one line of JSON
// ({"error": <text>} when the browser reports a failure). It ends when its input ends.
//
// usage: node chromium_native.js <profile folder> <node_modules folder>
'use strict';

const readline = require('node:readline');

const {
  launchWithTestExtension, extensionWorker, sendNativeMessage,
} = require('../native-host/chromium_with_extension');

const [profile, nodeModules] = process.argv.slice(2);

async function main() {
  const context = await launchWithTestExtension(nodeModules, profile, process.env);
  try {
    const worker = await extensionWorker(context);
    process.stdout.write(JSON.stringify({ ready: worker.url() }) + '\n');
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      if (!line.trim()) continue;
      let answer;
      try {
        answer = await sendNativeMessage(worker, JSON.parse(line));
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
