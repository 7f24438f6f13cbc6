'use strict';
// Every store the suite measures, ours first. An adapter whose store is missing (a class this
// build does not export, a peer that is not installed) reports why and is skipped.
module.exports = [
  require('./sqlite'),
  require('./memorydb'),
  require('./dirty'),
  require('./keyvaluedb'),
  require('./database'),
  ...require('./better-sqlite3'),
  require('./lmdb'),
  require('./classic-level'),
  require('./dirty-npm'),
  require('./map'),
];
