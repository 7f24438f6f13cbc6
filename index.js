'use strict';
// Loads the native addon built by `npm install` (scripts/build.js) into build/.
const path = require('path');

module.exports = require(path.join(__dirname, 'build', 'tarnwell.node'));
