'use strict';
// Our in-memory store.
const { ourStore } = require('./tarnwell');

module.exports = ourStore({ name: 'MemoryDB', durable: false, native: true });
