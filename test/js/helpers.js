'use strict';
// What the JavaScript tests share: temporary directories and the check of a thrown code.
const fs = require('fs');
const os = require('os');
const path = require('path');

// A fresh temporary directory, removed when the test ends.
function tempDir(t, prefix = 'tarnwell-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Asserts that fn throws a plain Error with the given code and a message that
// equals `message` (string) or matches it (RegExp).
function throwsCode(assert, fn, code, message) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  assert.ok(caught, `expected a throw with code ${code}`);
  assert.ok(caught instanceof Error, 'thrown value is an Error');
  assert.equal(caught.constructor, Error, 'thrown value is a plain Error');
  assert.equal(caught.code, code, `code of: ${caught.message}`);
  if (typeof message === 'string') assert.equal(caught.message, message);
  else if (message) assert.match(caught.message, message);
  return caught;
}

module.exports = { tempDir, throwsCode };
