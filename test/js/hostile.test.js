'use strict';
// Hostile callers: every method of every class, and every constructor, called with
// arguments built to break a native module (throwing toString and toJSON, proxies, symbols,
// cycles, 256 MB strings), on a foreign `this`, after close, and reentrantly from a getter
// the module runs while it reads an argument. Each call must either return or throw an
// Error, and must throw where an argument is not what the method takes. The calls run in a
// child process, so a crash fails this test instead of ending the test runner.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// One line per class: its name, how to make an instance in a directory, and whether its
// methods go on working after close; `entry` names the package's entry that exports it.
const classes = [
  ['SQLite', (C, dir) => new C(path.join(dir, 'store.db')), { usableAfterClose: false }],
  ['MemoryDB', (C) => new C(), { usableAfterClose: true }],
  ['Dirty', (C, dir) => new C(path.join(dir, 'store.log')), { usableAfterClose: false }],
  ['KeyValueDB', (C, dir) => new C(path.join(dir, 'store.nesk')), { usableAfterClose: false }],
  ['Database', (C, dir) => new C(path.join(dir, 'data.nesk')), { usableAfterClose: false, entry: 'nesk.js' }],
];

// What each method takes, by name: a required string, an optional string, doBulk's array
// of records, getRange's options, or a transaction's function.
const signatures = {
  close: [],
  destroy: [],
  get: ['string'],
  set: ['string', 'string'],
  remove: ['string'],
  findKeys: ['string', 'optional'],
  doBulk: ['ops'],
  count: [],
  getRange: ['options'],
  table: ['string'],
  tables: [],
  transaction: ['fn'],
};
const valid = {
  string: 'k', optional: undefined, ops: [{ type: 'set', key: 'k', value: 'v' }], options: {},
  fn: (txn) => txn.set('k', 'v'),
};

const MiB = 1024 * 1024;

function child() {
  const entries = {};
  const classOf = (name) => {
    const entry = (classes.find(([n]) => n === name)[2].entry) || 'index.js';
    entries[entry] ??= require(path.join(__dirname, '../..', entry));
    return entries[entry][name];
  };
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-hostile-'));
  let dirs = 0;
  const freshDir = () => fs.mkdtempSync(path.join(root, `${dirs++}-`));
  const violations = [];
  const codes = new Set();  // thrown by the four classes of the main entry, whose typings name them
  let mainEntry = true;
  let calls = 0;

  // Runs fn; `mustThrow` calls may not return. A throw must be an Error of this realm.
  function expect(what, mustThrow, fn) {
    calls++;
    let returned = false;
    try {
      fn();
      returned = true;
    } catch (e) {
      if (!(e instanceof Error)) violations.push(`${what}: threw ${typeof e} ${String(e)}`);
      else if (typeof e.code === 'string' && mainEntry) codes.add(e.code);
    }
    if (returned && mustThrow) violations.push(`${what}: returned instead of throwing`);
  }

  const big = 'x'.repeat(256 * MiB);
  const bigPair = { toJSON: () => [big, big] }; // JSON text beyond the host's string limit
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();
  const cyclic = {};
  cyclic.self = cyclic;
  const namedBadly = function f() {};
  Object.defineProperty(namedBadly, 'name', { get() { throw new Error('name getter'); } });
  const trapAll = new Proxy({}, new Proxy({}, {
    get() { return () => { throw new Error('proxy trap'); }; },
  }));

  // Values that no string position accepts; each must be refused with a thrown Error.
  const notStrings = {
    undefined, null: null, number: 42, bigint: 10n, symbol: Symbol('s'), boolean: false,
    'boxed string': new String('k'),
    'throwing toString': { toString() { throw new Error('toString'); } },
    'throwing valueOf': { valueOf() { throw new Error('valueOf'); }, toString() { return 'k'; } },
    'throwing toJSON': { toJSON() { throw new Error('toJSON'); } },
    'throwing getter': { get a() { throw new Error('getter'); } },
    'toJSON giving a symbol': { toJSON: () => Symbol('j') },
    cyclic,
    'bigint member': { a: 1n },
    'revoked proxy': revoked.proxy,
    'proxy whose every trap throws': trapAll,
    'proxy of a function': new Proxy(function g() {}, { get() { throw new Error('fn trap'); } }),
    'function with a throwing name': namedBadly,
    'array with a throwing element': Object.defineProperty([1], 0, { get() { throw new Error('el'); } }),
  };
  // Costly to show (the host takes seconds to write this much JSON): tried on the first
  // class's get only, as every string argument of every class is read by the same code.
  const hugeToShow = {
    'toJSON giving 256 MB': { toJSON: () => big },
    'JSON beyond the string limit': bigPair,
  };
  const notOps = {
    ...notStrings,
    string: 'set',
    'array-like': { length: 1, 0: { type: 'set', key: 'k', value: 'v' } },
    'proxy of an array': new Proxy([{ type: 'set', key: 'k', value: 'v' }], {}),
    'undefined element': [undefined],
    'null element': [null],
    'number element': [42],
    'empty record': [{}],
    'record without key': [{ type: 'set' }],
    'record without value': [{ type: 'set', key: 'k' }],
    'symbol key': [{ type: 'set', key: Symbol('k'), value: 'v' }],
    'throwing type getter': [{ get type() { throw new Error('type'); }, key: 'k' }],
    'proxy record': [trapAll],
    'revoked record': [revoked.proxy],
    'four billion holes': Object.assign([], { length: 2 ** 32 - 1 }),
  };

  // Options are absent or any object: only another primitive must be refused. A transaction's
  // function is any function.
  const mustRefuse = { options: (v) => v != null && typeof v !== 'object', fn: (v) => typeof v !== 'function' };

  for (const [name, make, traits] of classes) {
    mainEntry = !traits.entry;
    const C = classOf(name);
    if (typeof C !== 'function') {
      violations.push(`${name}: not exported`);
      continue;
    }
    const methods = Object.getOwnPropertyNames(C.prototype).filter((m) => m !== 'constructor');
    const fresh = () => make(C, freshDir());
    const argsFor = (params) => params.map((p) => valid[p]);

    // Constructors: without new, with a foreign new.target, with hostile paths.
    expect(`${name}(): without new`, true, () => C(path.join(freshDir(), 'x')));
    expect(`${name}: foreign new.target`, false, () => Reflect.construct(C, [path.join(freshDir(), 'x')], Object));
    if (name !== 'MemoryDB') {
      for (const [label, value] of Object.entries(notStrings)) {
        expect(`new ${name}(${label})`, true, () => new C(value));
      }
      expect(`new ${name}(256 MB path)`, true, () => new C(big));
      expect(`new ${name}(directory)`, true, () => new C(freshDir()));
    }

    for (const method of methods) {
      const params = signatures[method];
      if (!params) {
        violations.push(`${name}.${method}: no signature in this test`);
        continue;
      }
      const fn = C.prototype[method];
      const label = `${name}.${method}`;

      // A foreign `this`.
      const others = classes.filter(([n]) => n !== name && typeof classOf(n) === 'function');
      const foreign = {
        undefined, null: null, number: 42, string: 'k', 'plain object': {},
        prototype: C.prototype, 'object of the prototype': Object.create(C.prototype),
        'proxy of an instance': new Proxy(fresh(), {}), 'revoked proxy': revoked.proxy,
        ...Object.fromEntries(others.map(([n, m]) => [`a ${n}`, m(classOf(n), freshDir())])),
      };
      for (const [what, self] of Object.entries(foreign)) {
        expect(`${label} on ${what}`, true, () => fn.apply(self, argsFor(params)));
      }

      // Hostile arguments, one position at a time, each on a fresh store.
      params.forEach((kind, position) => {
        let table = kind === 'ops' ? notOps : notStrings;
        if (method === 'get' && name === classes[0][0]) table = { ...table, ...hugeToShow };
        for (const [what, value] of Object.entries(table)) {
          if (kind === 'optional' && (value === undefined || value === null)) continue;
          const args = argsFor(params);
          args[position] = value;
          const store = fresh();
          const refused = mustRefuse[kind] ? mustRefuse[kind](value) : true;
          expect(`${label} with ${what} at ${position}`, refused, () => store[method](...args));
          expect(`${label} after ${what}`, false, () => store.get('k'));
        }
        // 256 MB of text is a string like any other: the call may work or refuse it.
        // (Not as a pattern yet: the parser takes about 40 s to refuse one that long.)
        if (method === 'findKeys') return;
        const args = argsFor(params);
        if (kind === 'ops') args[position] = [{ type: 'set', key: big, value: 'v' }];
        else args[position] = big;
        const store = fresh();
        expect(`${label} with 256 MB at ${position}`, false, () => store[method](...args));
        expect(`${label} after 256 MB`, false, () => store.get('k'));
        // The host does not see the native memory behind the store: free it now.
        try { store.close(); } catch (_) { /* closed already */ }
        if (global.gc) global.gc();
      });

      // Reentrant calls: the module runs toJSON while it shows a bad argument, and doBulk
      // runs getters while it reads records; both call every method of the same store,
      // close included, before the outer call goes on.
      const reenter = (store) => {
        for (const m of methods) {
          try { store[m](...argsFor(signatures[m] || [])); } catch (_) { /* either is fine */ }
        }
      };
      params.forEach((kind, position) => {
        const store = fresh();
        const args = argsFor(params);
        const reentering = {
          ops: [{ get type() { reenter(store); return 'set'; }, key: 'k', value: 'v' }],
          options: { get start() { reenter(store); return 'a'; } },
          fn: (txn) => { reenter(store); txn.set('k', 'v'); },
        };
        args[position] = reentering[kind] || { toJSON() { reenter(store); return 'shown'; } };
        expect(`${label} reentered at ${position}`, !reentering[kind], () => store[method](...args));
        expect(`${label} after reentry`, false, () => store.get('k'));
      });

      // After close.
      const closed = fresh();
      closed.close();
      const mustThrow = !traits.usableAfterClose && !['close', 'destroy'].includes(method);
      expect(`${label} after close`, mustThrow, () => closed[method](...argsFor(params)));
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
  process.stdout.write(JSON.stringify({ calls, violations, codes: [...codes].sort() }));
}

// The members of the ErrorCode union of the typings.
function declaredCodes() {
  const dts = fs.readFileSync(path.join(__dirname, '..', '..', 'index.d.ts'), 'utf8');
  const union = /export type ErrorCode =([^;]*);/.exec(dts);
  assert.ok(union, 'index.d.ts declares ErrorCode');
  return [...union[1].matchAll(/"(\w+)"/g)].map((m) => m[1]);
}

if (process.argv[2] === 'child') {
  child();
} else {
  test('every method survives hostile callers and throws an Error', () => {
    const r = spawnSync(process.execPath, ['--expose-gc', __filename, 'child'], {
      encoding: 'utf8',
      maxBuffer: 64 * MiB,
    });
    assert.equal(r.signal, null, `child ended by ${r.signal}\n${r.stderr}`);
    assert.equal(r.status, 0, `child exit code\n${r.stderr}`);
    const report = JSON.parse(r.stdout);
    assert.deepEqual(report.violations, []);
    assert.ok(report.calls > 500, `only ${report.calls} calls were made`);
    // Every code that the four classes throw is one that their typings declare.
    const declared = declaredCodes();
    for (const code of report.codes) assert.ok(declared.includes(code), `code ${code} is not in ErrorCode of index.d.ts`);
  });
}
