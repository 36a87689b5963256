#!/usr/bin/env node
// Times the reference estimator, zxcvbn 4.4.2 (tests/node, make deps-test), on the passwords in
// a JSON array file, with the user words that follow. Prints a JSON array: for each password the
// median time of one call in microseconds.
'use strict';
const fs = require('fs');
const path = require('path');

const zxcvbn = require(path.join(__dirname, '../tests/node/node_modules/zxcvbn'));
const [file, ...userWords] = process.argv.slice(2);
const passwords = JSON.parse(fs.readFileSync(file, 'utf8'));

const medians = passwords.map((password) => {
  // Warm up the JIT: three calls, or one when a call takes long.
  const warm = process.hrtime.bigint() + 300_000_000n;
  for (let k = 0; k < 3 && (k === 0 || process.hrtime.bigint() < warm); k++) {
    zxcvbn(password, userWords);
  }
  const times = [];
  const until = process.hrtime.bigint() + 1_000_000_000n;  // about a second per password
  while (times.length < 5 || (times.length < 200 && process.hrtime.bigint() < until)) {
    const start = process.hrtime.bigint();
    zxcvbn(password, userWords);
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
});
process.stdout.write(JSON.stringify(medians) + '\n');
