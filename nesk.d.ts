// Type declarations of tarnwell/nesk: the Nesk engine for JavaScript, over the same files as
// KeyValueDB. Every method is synchronous and throws an Error whose `code` names the failure
// ("GenericFailure" for the store's own failures, "StringExpected" for an argument that is not
// a string, "InvalidArg" for a bad option).

/** A pair of a range read. */
export interface Pair {
  key: string;
  value: string;
}

/** Which pairs a range read returns. Every option may be left out. */
export interface RangeOptions {
  /** The lowest key, included. */
  start?: string | null;
  /** The key past the last one, excluded. */
  end?: string | null;
  /** At most this many pairs: a non-negative integer. */
  limit?: number | null;
  /** From the greatest key in range down to the lowest. */
  reverse?: boolean | null;
}

/** The operations of every table of strings: a Database's own, a Table's and a Transaction's. */
export interface TableOperations {
  /** The value of `key`, or null. */
  get(key: string): string | null;
  /** Writes `key` = `value`: one durable commit outside a transaction. */
  set(key: string, value: string): void;
  /** Removes `key`; true when it was there. One durable commit outside a transaction. */
  remove(key: string): boolean;
  /** The number of pairs, kept with the table: nothing is walked. */
  count(): number;
  /** The pairs with start <= key < end in byte order of their UTF-8 keys (descending with `reverse`). */
  getRange(options?: RangeOptions | null): Pair[];
}

/**
 * A table of strings of a Database, made by `Database#table` or `Transaction#table`; it is
 * created by its first write. A table of a transaction works inside that transaction only.
 */
export interface Table extends TableOperations {}

/** The one write transaction of `Database#transaction`, usable only while its function runs. */
export interface Transaction extends TableOperations {
  /** Another table, inside this transaction. */
  table(name: string): Table;
}

/** A Nesk file: the table "store" (as KeyValueDB's), more tables, transactions. */
export declare class Database implements TableOperations {
  /**
   * Creates or opens the file at `path`, repairing it first if it was left open; throws
   * "DatabaseAlreadyOpen" while another Database or KeyValueDB holds it.
   */
  constructor(path: string);
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): boolean;
  count(): number;
  getRange(options?: RangeOptions | null): Pair[];
  /** Another table of this file. */
  table(name: string): Table;
  /** The names of the tables, in byte order. */
  tables(): string[];
  /**
   * Calls `fn(txn)` once, in one write transaction, and commits it durably when fn returns;
   * returns what fn returned. When fn throws, nothing is written and the exception goes on.
   * A fn that returns a promise is refused and its transaction aborted.
   */
  transaction<T>(fn: (txn: Transaction) => T): T;
  /** Closes the file; refused while a transaction runs. Later calls throw "Db not initialized". */
  close(): void;
}
