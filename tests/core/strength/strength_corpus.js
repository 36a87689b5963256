#!/usr/bin/env node
// Writes tests/data/strength/corpus.json: the passwords that the reference test rates with both
// our estimator and zxcvbn 4.4.2. Deterministic (a seeded generator), so the file only changes
// when this script does.
//
//   node tests/core/strength/strength_corpus.js
'use strict';
const fs = require('fs');
const path = require('path');

const output = path.join(__dirname, '../../data/strength/corpus.json');

let seed = 20261213;
function random() {
  // xorshift32
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
const randomString = (alphabet, length) =>
  Array.from({length}, () => alphabet[Math.floor(random() * alphabet.length)]).join('');

const corpus = [];
const add = (...items) => corpus.push(...items);

// Common passwords, from the top of the lists and further down.
add('password', '123456', '12345678', 'qwerty', 'abc123', 'football', 'monkey', 'letmein',
    'shadow', 'master', 'dragon', 'iloveyou', 'trustno1', 'sunshine', 'princess', 'welcome',
    'baseball', 'superman', 'michael', 'Password1', 'PASSWORD', 'password1!', 'passw0rd',
    'Passw0rd!', '123456789a', 'qwerty123', 'letmein2024', 'iloveyou2', 'admin', 'administrator',
    'starwars', 'whatever', 'freedom', 'access14', 'mustang', 'batman', 'hello123', 'football1',
    'jordan23', 'liverpool');

// Keyboard patterns.
add('qwertyuiop', 'asdfghjkl', 'zxcvbnm', 'qazwsx', '1qaz2wsx', '1qaz2wsx3edc', 'qweasdzxc',
    'poiuytrewq', 'mnbvcxz', '!@#$%^&*', 'QWERTYUIOP', 'QwErTy', 'asdf1234', 'zaq12wsx',
    '7894561230', '147258369', '159357', '963852741', '0147852369', 'aoeuidhtns', ',.pyfgcrl',
    'qwerty!@#', 'wasd', '1q2w3e4r5t', 'q1w2e3r4', '`1234567890-=', 'plokijuhygtf',
    'xsw2zaq1', 'ytrewq', 'asdfghjkl;\'');

// Dates and years.
add('01011990', '12/25/1985', '25.12.1985', '1985-12-25', '3/4/05', '19-07-1969', '071969',
    '19690719', '010203', '31121999', '1.1.2000', '2000_01_01', 'june2011', 'march1987',
    '11/11/11', '12-12-2012', '7/4/1776', '20200202', '1999', '2012', '1984', '2023', '2026',
    '1776', '1000', '2050', '20502050', '1965bday', 'born1992', 'since2008', 'class of 2015');

// l33t.
add('p@ssw0rd', 'P@$$w0rd', 'l3tm31n', 'dr@g0n', 'h4ck3r', '5up3rm4n', 'm0nk3y!', 'tr0ub4dor',
    'Tr0ub4dor&3', 'b4s3b4ll', 'sh4d0w', 'pr1nc3ss', '5t4rw4r5', 'c0mput3r', 'f00tb4ll',
    '|3|3|3', 'w1nt3r', '$ummer', 'qu1lln3st', 'm@$t3r', '7r4v3l', 'g4m3r', 'h3ll0w0rld',
    '1ll1n015', '(h3353', '<0d3', 'ph0t0gr@ph3r', '5m1th', 'j0hn50n', 'd4v1d', 'l0v3', 'l0v3ly!',
    '3l3ph4nt', 'fr33d0m', 'n1nj4', 'w@t3rm3l0n', 'pa55word', 'pa$$word1', 'adm1n', 'r00t');

// Repeats and sequences.
add('aaaaaaaa', 'aaaaaaaaaaaa', 'zzzzzz', '11111111', '0000', 'abcabcabc', 'abababab',
    '123123123', 'lollollol', 'hahahaha', 'passwordpassword', 'qwertyqwerty', 'abcdabcd',
    'xyzxyzxyzxyz', 'aabbaabb', '!!!!!!!!', '121212', 'byebyebye', 'kissykissy', '7777777',
    'abcdefgh', 'abcdefghijklmnop', 'zyxwvuts', '12345678901', '9876543210', '13579', '2468024',
    'acegikm', 'ABCDEF', 'ZYXWV', 'αβγδεζ', 'абвгдеж', '123abc', 'abc123xyz', 'a1b2c3d4');

// Names.
add('michael', 'jennifer', 'smith', 'johnson', 'williams', 'Jessica', 'ASHLEY', 'robert1',
    'johnsmith', 'maryjones', 'davidbrown', 'Christopher', 'elizabeth88', 'thomasanderson',
    'garcia', 'rodriguez', 'nguyen', 'sarahconnor', 'bobbyfischer', 'jamesbond007', 'emmawatson',
    'alexander', 'katherine', 'benjamin', 'margaret');

// The user's own words.
add('quillnest', 'QuillNest', 'QUILLNEST', 'quill nest', 'quillnest1', 'quillnest2026',
    'myquillnest', 'tsenlliuq', 'quillnestmaster', 'masterpassword', 'master password',
    'passwordmaster', 'Quill Nest!', 'quill-nest', 'nestquill');

// Passphrases.
add('correcthorsebatterystaple', 'correct horse battery staple', 'Correct-Horse-Battery-Staple',
    'iliketurtles', 'thequickbrownfox', 'the quick brown fox jumps', 'mydogisnamedrex',
    'purple monkey dishwasher', 'ilovemymom', 'letitbe', 'allyouneedislove', 'whatisthematrix',
    'tobeornottobe', 'maytheforcebewithyou', 'open sesame', 'bluehousecar', 'dogcatfish12',
    'coffee-table-lamp', 'sunny day at the beach', 'elephant giraffe zebra', 'horse staple',
    'winteriscoming', 'hello world', 'helloworld', 'goodmorning', 'thereforeunto',
    'xkcdpassword', 'correcthorse1', 'blue sky green grass', 'rain in spain');

// Random strings: short and long, from several alphabets.
const lower = 'abcdefghijklmnopqrstuvwxyz';
const alnum = lower + 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
const printable = alnum + '!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~ ';
for (const [alphabet, lengths] of [[lower, [4, 6, 8, 10, 12, 16]],
                                    [alnum, [6, 8, 10, 12, 14, 16, 20, 24]],
                                    [printable, [8, 10, 11, 12, 16, 20, 24, 32]],
                                    ['0123456789', [4, 6, 8, 10, 12, 16]],
                                    ['0123456789abcdef', [8, 16, 32]]]) {
  for (const length of lengths) add(randomString(alphabet, length), randomString(alphabet, length));
}

// Mixtures of the above.
const words = ['sun', 'moon', 'river', 'tiger', 'apple', 'house', 'dragon', 'music', 'winter',
               'summer', 'coffee', 'pizza', 'guitar', 'ocean', 'forest', 'rocket'];
for (let k = 0; k < 40; k++) {
  const parts = [];
  for (let p = int(1, 3); p > 0; p--) {
    switch (int(0, 5)) {
      case 0: parts.push(pick(words)); break;
      case 1: parts.push(String(int(0, 9999))); break;
      case 2: parts.push(pick(['!', '@', '#', '$', '%', '&', '*', '?', '.', '_'])); break;
      case 3: { const w = pick(words); parts.push(w[0].toUpperCase() + w.slice(1)); break; }
      case 4: parts.push(String(int(1950, 2030))); break;
      default: parts.push(randomString(alnum, int(2, 5)));
    }
  }
  add(parts.join(''));
}

// Beyond ASCII.
add('пароль', 'пароль123', 'Пароль!', 'ΑΒΓΔΕΖ', 'ΣΊΣΥΦΟΣ', 'σίσυφος', 'İstanbul', 'istanbul34',
    'ıııııı', 'Straße', 'STRASSE', 'ßßßß', 'naïveté', 'crème brûlée', 'smörgåsbord',
    '日本語のパスワード', 'パスワード', '密码密码', '비밀번호', 'كلمةالسر', 'סיסמה',
    '😀😁😂🤣😃', '🔑🔑🔑🔑', 'p@ss😀word', 'café2024', 'Ǆungla', 'ﬀﬁﬂ', 'ɐɐɐɐ', 'mañana',
    'çççççç', '\u00a0\u00a0\u00a0', 'tab\there', 'line\nbreak', 'ab\nab\nab', '𝔭𝔞𝔰𝔰𝔴𝔬𝔯𝔡');

// Long ones.
add('a'.repeat(60), 'ab'.repeat(40), 'password'.repeat(8), 'correcthorsebatterystaple'.repeat(3),
    'the quick brown fox jumps over the lazy dog',
    'It was the best of times, it was the worst of times',
    'Lorem ipsum dolor sit amet, consectetur adipiscing elit',
    randomString(printable, 64), randomString(printable, 100), randomString(alnum, 128),
    randomString(lower, 80), 'qwertyuiop'.repeat(6), '1234567890'.repeat(8),
    'abcdefghijklmnopqrstuvwxyz'.repeat(3), 'Tr0ub4dor&3'.repeat(5),
    '01/01/2000 02/02/2001 03/03/2002 04/04/2003', 'aaaaaaaaaa' + randomString(alnum, 60),
    randomString(alnum, 40) + 'passwordpasswordpassword', 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz1',
    'I never had a password this long before, did you?');

fs.mkdirSync(path.dirname(output), {recursive: true});
fs.writeFileSync(output, '[\n' + corpus.map((p) => JSON.stringify(p)).join(',\n') + '\n]\n');
console.log(`wrote ${path.relative(process.cwd(), output)}: ${corpus.length} passwords`);
