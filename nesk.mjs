import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const native = require('./nesk.js');

export const { Database } = native;
export default native;
