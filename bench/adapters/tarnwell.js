'use strict';
// Loads the module from this checkout's build; a class the build does not export yet is skipped.
const path = require('path');

let loaded;
function tarnwell() {
  if (loaded === undefined) {
    try {
      loaded = require(path.resolve(__dirname, '..', '..'));
    } catch (e) {
      loaded = { error: e };
    }
  }
  return loaded;
}

function classOf(name) {
  const m = tarnwell();
  if (m.error) return { reason: `module not built (${m.error.message.split('\n')[0]})` };
  if (typeof m[name] !== 'function') return { reason: `this build has no ${name} class` };
  return { cls: m[name] };
}

module.exports = { classOf };
