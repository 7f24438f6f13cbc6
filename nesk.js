'use strict';
// tarnwell/nesk: the Nesk engine for JavaScript, over the same files as KeyValueDB, from the
// second native addon, nesk.node (binding.js finds a build that loads).
module.exports = require('./binding.js').load('nesk');
