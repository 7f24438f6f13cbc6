'use strict';
// The four store classes of the native addon tarnwell.node (binding.js finds a build that loads).
module.exports = require('./binding.js').load('tarnwell');
