'use strict';
// Our SQLite store over a database file; bulk loads go through doBulk.
const { ourStore } = require('./tarnwell');

module.exports = ourStore({
  name: 'SQLite',
  durable: true,
  file: 'store.db',
  bulk(db, keys, values) {
    const ops = new Array(keys.length);
    for (let i = 0; i < keys.length; i++) ops[i] = { type: 'set', key: keys[i], value: values[i] };
    db.doBulk(ops);
    return { loaded: keys.length };
  },
});
