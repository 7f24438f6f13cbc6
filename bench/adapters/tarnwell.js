'use strict';
// Loads the module from this checkout's build; a class the build does not export yet is skipped.
const path = require('path');

const loaded = {};
function entry(file) {
  if (loaded[file] === undefined) {
    try {
      loaded[file] = require(path.resolve(__dirname, '..', '..', file));
    } catch (e) {
      loaded[file] = { error: e };
    }
  }
  return loaded[file];
}

// A class of the package's main entry, or of another entry such as 'nesk.js' (tarnwell/nesk).
function classOf(name, file = 'index.js') {
  const m = entry(file);
  if (m.error) return { reason: `module not built (${m.error.message.split('\n')[0]})` };
  if (typeof m[name] !== 'function') return { reason: `this build has no ${name} class` };
  return { cls: m[name] };
}

module.exports = { classOf };

// One of our store classes as an adapter. `file` names the store's file inside the
// benchmark directory (none for an in-memory store); `bulk(db, keys, values, deadline)`
// loads pairs, by default one set after another.
function ourStore({ name, file, bulk, ...traits }) {
  const load =
    bulk ??
    ((db, keys, values) => {
      for (let i = 0; i < keys.length; i++) db.set(keys[i], values[i]);
      return { loaded: keys.length };
    });
  return {
    name,
    ours: true,
    file: Boolean(file),
    ...traits,
    available: () => classOf(name).reason ?? true,
    open(dir) {
      const Store = classOf(name).cls;
      const db = file ? new Store(path.join(dir, file)) : new Store();
      return {
        get: (k) => db.get(k),
        set: (k, v) => db.set(k, v),
        remove: (k) => db.remove(k),
        findPrefix: (prefix) => db.findKeys(prefix + '*'),
        bulk: (keys, values, deadline) => load(db, keys, values, deadline),
        close: () => db.close(),
      };
    },
  };
}

module.exports.ourStore = ourStore;
