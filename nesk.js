'use strict';
// tarnwell/nesk: the Nesk engine for JavaScript, over the same files as KeyValueDB. Loads the
// second native addon that `npm install` (scripts/build.js) builds into build/.
const path = require('path');

module.exports = require(path.join(__dirname, 'build', 'nesk.node'));
