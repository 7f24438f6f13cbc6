// The ES module entry: the same classes as index.js, as named and default exports.
import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const native = require('./index.js');

export const { SQLite, MemoryDB, Dirty, KeyValueDB } = native;
export default native;
