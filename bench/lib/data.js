'use strict';
// Keys, values and orders shared by every workload; deterministic so runs compare.
const fs = require('fs');
const path = require('path');

const num = (x) => x.toLocaleString('en-US');
// Hot rows cycle through the first this many keys, which stay in the processor's caches.
const HOT_KEYS = 1024;
const key = (i) => 'key:' + String(i).padStart(6, '0');
const absentKey = (i) => 'nokey:' + String(i).padStart(6, '0');

// A printable value of exactly `size` bytes that differs per key (no run-length luck).
function value(i, size) {
  const head = 'v' + i.toString(36) + ':';
  const fill = 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ';
  let s = head;
  let k = i % fill.length;
  while (s.length < size) {
    s += fill.slice(k) + fill.slice(0, k);
    k = (k + 7) % fill.length;
  }
  return s.slice(0, size);
}

function rng(seed) {
  let x = seed >>> 0 || 0x9e3779b9;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

// A random permutation of 0..n-1.
function shuffled(n, seed = 12345) {
  const next = rng(seed);
  const a = new Uint32Array(n);
  for (let i = 0; i < n; i++) a[i] = i;
  for (let i = n - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    const t = a[i]; a[i] = a[j]; a[j] = t;
  }
  return a;
}

// Bytes on disk under a path (a file or a directory of files).
function diskBytes(p) {
  let st;
  try { st = fs.statSync(p); } catch { return 0; }
  if (!st.isDirectory()) return st.size;
  let total = 0;
  for (const name of fs.readdirSync(p)) total += diskBytes(path.join(p, name));
  return total;
}

module.exports = { num, key, absentKey, value, shuffled, diskBytes, HOT_KEYS };
