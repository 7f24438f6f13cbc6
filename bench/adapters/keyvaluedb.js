'use strict';
// Our B-tree engine store. Every set is its own durable commit and there is no batch call, so a
// bulk load is a run of commits that stops at the deadline; the rows say how far it got.
const { ourStore } = require('./tarnwell');

module.exports = ourStore({
  name: 'KeyValueDB',
  durable: true,
  boundedBulk: true,
  file: 'store.nesk',
  bulk(db, keys, values, deadline) {
    let i = 0;
    for (; i < keys.length && process.hrtime.bigint() < deadline; i++) db.set(keys[i], values[i]);
    return { loaded: i };
  },
});
