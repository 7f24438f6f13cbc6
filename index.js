'use strict';
// The four store classes of the native addon (binding.js finds a build that loads here).
module.exports = require('./binding.js').load();
