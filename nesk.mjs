// The ES module entry of tarnwell/nesk: the same Database as nesk.js, as a named and a default export.
import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const native = require('./nesk.js');

export const { Database } = native;
export default native;
