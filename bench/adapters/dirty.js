'use strict';
// Our append-only log store. It has no batch call, so a bulk load is a run of sets.
const { ourStore } = require('./tarnwell');

module.exports = ourStore({ name: 'Dirty', durable: false, file: 'store.log' });
