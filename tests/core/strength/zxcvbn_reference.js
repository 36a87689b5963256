#!/usr/bin/env node
// Rates passwords with the reference estimator, zxcvbn 4.4.2 from tests/node (make deps-test).
//
//   node zxcvbn_reference.js <passwords.json> [user word...]
//
// passwords.json holds a JSON array of texts. Prints a JSON array with, for each text, the
// score, the guesses and the feedback exactly as zxcvbn gives them.
'use strict';
const fs = require('fs');
const path = require('path');

const zxcvbn = require(path.join(__dirname, '../../node/node_modules/zxcvbn'));
const [file, ...userWords] = process.argv.slice(2);
const passwords = JSON.parse(fs.readFileSync(file, 'utf8'));
const results = passwords.map((password) => {
  const r = zxcvbn(password, userWords);
  return {score: r.score, guesses: r.guesses, warning: r.feedback.warning,
          suggestions: r.feedback.suggestions};
});
process.stdout.write(JSON.stringify(results) + '\n');
