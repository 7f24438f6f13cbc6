#!/usr/bin/env node
// Generates src/pattern/unicode_data.inc from the Unicode Character Database files that
// Debian's `unicode-data` package installs in /usr/share/unicode.
//
//   node scripts/gen-unicode-tables.js [ucd-dir]
//
// The output is committed, so building never needs this script or the package. Sets are
// written as ranges, delta-coded: for each range the gap after the previous range and the
// range's length minus one.
'use strict';

const fs = require('fs');
const path = require('path');

const ucd = process.argv[2] || '/usr/share/unicode';
const out = path.join(__dirname, '..', 'src', 'pattern', 'unicode_data.inc');
const MAX = 0x10ffff;

function read(name) {
  return fs.readFileSync(path.join(ucd, name), 'utf8');
}

// Data lines of a UCD file as arrays of trimmed fields, comments dropped.
function records(name) {
  const rows = [];
  for (const raw of read(name).split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (line) rows.push(line.split(';').map((f) => f.trim()));
  }
  return rows;
}

function parseRange(text) {
  const [lo, hi] = text.split('..');
  return [parseInt(lo, 16), parseInt(hi === undefined ? lo : hi, 16)];
}

// Sorted, merged ranges without surrogates.
function normalize(ranges) {
  const cut = [];
  for (const [lo, hi] of ranges) {
    if (hi < 0xd800 || lo > 0xdfff) cut.push([lo, hi]);
    else {
      if (lo < 0xd800) cut.push([lo, 0xd7ff]);
      if (hi > 0xdfff) cut.push([0xe000, hi]);
    }
  }
  cut.sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const r of cut) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1] + 1) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  return merged;
}

function complement(ranges) {
  const out = [];
  let next = 0;
  for (const [lo, hi] of normalize(ranges)) {
    if (lo > next) out.push([next, lo - 1]);
    next = hi + 1;
  }
  if (next <= MAX) out.push([next, MAX]);
  return normalize(out);
}

// Property-file sets: name -> ranges.
function propertySets(name, into) {
  for (const [cps, prop] of records(name)) {
    if (!into.has(prop)) into.set(prop, []);
    into.get(prop).push(parseRange(cps));
  }
  return into;
}

// The loose matching of names: case, spaces, '_' and '-' ignored, an "is" prefix dropped.
function symbolicNormalize(name) {
  let s = name;
  const isPrefix = s.length >= 2 && s.slice(0, 2).toLowerCase() === 'is';
  if (isPrefix) s = s.slice(2);
  let r = '';
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === ' ' || ch === '_' || ch === '-') continue;
    if (c >= 0x41 && c <= 0x5a) r += ch.toLowerCase();
    else if (c <= 0x7f) r += ch;
  }
  if (isPrefix && r === 'c') r = 'isc';
  return r;
}

// ---- General categories (leaf categories by long name).
const gcLong = new Map(); // short -> long
const gcAliases = new Map(); // normalized -> long
const scAliases = new Map();
const ageAliases = new Map();
for (const row of records('PropertyValueAliases.txt')) {
  const [prop, ...names] = row;
  const target = { gc: gcAliases, sc: scAliases, age: ageAliases }[prop];
  if (!target) continue;
  const long = prop === 'age' ? names[1] : names[1];
  if (prop === 'gc') gcLong.set(names[0], names[1]);
  if (prop === 'age' && long === 'Unassigned') continue;
  for (const n of names) target.set(symbolicNormalize(n), long);
}

const leafCats = new Map();
{
  let first = null;
  for (const raw of read('UnicodeData.txt').split('\n')) {
    if (!raw) continue;
    const f = raw.split(';');
    const cp = parseInt(f[0], 16);
    const cat = f[2];
    if (f[1].endsWith(', First>')) {
      first = cp;
      continue;
    }
    const lo = f[1].endsWith(', Last>') ? first : cp;
    if (!leafCats.has(cat)) leafCats.set(cat, []);
    leafCats.get(cat).push([lo, cp]);
  }
}
const assigned = [];
for (const r of leafCats.values()) assigned.push(...r);
leafCats.set('Cn', complement(assigned));
leafCats.delete('Cs'); // surrogates are never scalar values

// Bidi_Mirrored from UnicodeData field 9.
const bidiMirrored = [];
for (const raw of read('UnicodeData.txt').split('\n')) {
  const f = raw.split(';');
  if (f.length > 9 && f[9] === 'Y') bidiMirrored.push([parseInt(f[0], 16), parseInt(f[0], 16)]);
}

// ---- Scripts and script extensions.
const scripts = propertySets('Scripts.txt', new Map());
const scriptShortToLong = new Map();
for (const row of records('PropertyValueAliases.txt')) {
  if (row[0] === 'sc') scriptShortToLong.set(row[1], row[2]);
}
{
  const listed = [];
  for (const r of scripts.values()) listed.push(...r);
  scripts.set('Unknown', complement(listed));
}
const scxListed = []; // every code point that has an explicit Script_Extensions value
const scxMembers = new Map(); // long script name -> code points listing it
for (const [cps, list] of records('ScriptExtensions.txt')) {
  const r = parseRange(cps);
  scxListed.push(r);
  for (const short of list.split(/\s+/)) {
    const long = scriptShortToLong.get(short);
    if (!long) throw new Error(`unknown script ${short}`);
    if (!scxMembers.has(long)) scxMembers.set(long, []);
    scxMembers.get(long).push(r);
  }
}

// ---- Binary properties.
const binary = new Map();
propertySets('PropList.txt', binary);
propertySets('DerivedCoreProperties.txt', binary);
propertySets(path.join('emoji', 'emoji-data.txt'), binary);
binary.set('Bidi_Mirrored', bidiMirrored);
for (const name of binary.keys()) {
  if (!/^[A-Za-z_]+$/.test(name)) throw new Error(`odd property name ${name}`);
}

const propAliases = new Map();
for (const row of records('PropertyAliases.txt')) {
  const long = row[1];
  for (const n of row) propAliases.set(symbolicNormalize(n), long);
}

// ---- Ages: the code points first assigned in each version.
const ages = propertySets('DerivedAge.txt', new Map());

// ---- Simple case folding: classes of code points that fold to the same one.
const foldClasses = new Map();
for (const [code, status, mapping] of records('CaseFolding.txt')) {
  if (status !== 'C' && status !== 'S') continue;
  const from = parseInt(code, 16);
  const to = parseInt(mapping, 16);
  if (!foldClasses.has(to)) foldClasses.set(to, new Set([to]));
  foldClasses.get(to).add(from);
}
const orbits = [...foldClasses.values()]
  .map((s) => [...s].sort((a, b) => a - b))
  .sort((a, b) => a[0] - b[0]);

// ---- Output.
const data = [];
function addSet(ranges) {
  const n = normalize(ranges);
  const offset = data.length / 2;
  let prev = -1;
  for (const [lo, hi] of n) {
    data.push(lo - prev - 1, hi - lo);
    prev = hi;
  }
  return { offset, count: n.length };
}

function setTable(name, entries) {
  const lines = entries
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([key, ranges]) => {
      const { offset, count } = addSet(ranges);
      return `    {"${key}", ${offset}, ${count}},`;
    });
  return `inline constexpr NamedSet ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

function aliasTable(name, map) {
  const lines = [...map.entries()]
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([k, v]) => `    {"${k}", "${v}"},`);
  return `inline constexpr Alias ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

function wrap(values, per) {
  const lines = [];
  for (let i = 0; i < values.length; i += per) {
    lines.push('    ' + values.slice(i, i + per).join(','));
  }
  return lines.join(',\n');
}

const version = (read('ReadMe.txt').match(/Version (\d+\.\d+\.\d+)/) || [])[1] || 'unknown';
const parts = [];
parts.push(`// Generated by scripts/gen-unicode-tables.js from the Unicode Character Database
// ${version}. Do not edit; run the script again instead.
`);
parts.push(`inline constexpr char kUnicodeVersion[] = "${version}";\n`);
parts.push(
  setTable(
    'kGeneralCategories',
    [...leafCats.entries()].map(([short, r]) => [gcLong.get(short), r]),
  ),
);
parts.push(setTable('kScripts', [...scripts.entries()].map(([n, r]) => [n, r])));
parts.push(setTable('kScriptExtensionMembers', [...scxMembers.entries()]));
parts.push(setTable('kScriptExtensionListed', [['listed', scxListed]]));
parts.push(setTable('kBinaryProperties', [...binary.entries()]));
parts.push(setTable('kAges', [...ages.entries()].map(([v, r]) => [`V${v.replace('.', '_')}`, r])));
parts.push(aliasTable('kPropertyAliases', propAliases));
parts.push(aliasTable('kGeneralCategoryAliases', gcAliases));
parts.push(aliasTable('kScriptAliases', scAliases));
parts.push(aliasTable('kAgeAliases', ageAliases));

const orbitFlat = [];
for (const o of orbits) orbitFlat.push(o.length, ...o.map((c) => '0x' + c.toString(16)));
parts.push(
  `// Simple case folding classes: a length, then that many code points, ascending.\n` +
    `inline constexpr std::uint32_t kCaseFoldClasses[] = {\n${wrap(orbitFlat, 12)}\n};\n`,
);
parts.splice(
  2,
  0,
  `// Ranges of every set: the gap after the previous range, then the length minus one.\n` +
    `inline constexpr std::uint32_t kRangeData[] = {\n${wrap(data, 24)}\n};\n`,
);
fs.writeFileSync(out, parts.join('\n'));
console.log(`wrote ${out}: ${data.length / 2} ranges, ${orbits.length} case folding classes`);
