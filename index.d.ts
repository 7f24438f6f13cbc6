// Type declarations of tarnwell's store classes. Every method is synchronous and throws
// a TarnwellError: an Error whose `code` names the failure.

/**
 * The `code` of an error that a store class throws: "GenericFailure" for a store's own
 * failures (a file that cannot be opened, a refused pattern, a closed store, ...),
 * "StringExpected" for an argument that is not a string, "InvalidArg" for a malformed one
 * (a `doBulk` argument that is not an array, a record without `type` or `key`, a "set"
 * record without `value`, a method called on an object that is not an instance of its class).
 */
export type ErrorCode = "GenericFailure" | "InvalidArg" | "StringExpected";

/**
 * What the store classes throw: a plain `Error` (not a subclass) with a `code`. An exception
 * that the module meets while it reads an argument (a throwing getter, say) is thrown as it is
 * instead.
 */
export interface TarnwellError extends Error {
  code: ErrorCode;
}

/** A `SQLite#doBulk` record as the module reads it: `type`, `key` and an optional `value`. */
export interface BulkRecord<T extends string = string> {
  type: T;
  key: string;
  value?: string;
}

/** A `SQLite#doBulk` record that writes `key` = `value`. */
export interface BulkSet extends BulkRecord<"set"> {
  value: string;
}

/**
 * One entry of `SQLite#doBulk`: type "set" (a `BulkSet`) writes `key` = `value` and needs the
 * value; any other type ("remove", say) deletes `key`, and its `value` is ignored.
 */
export type BulkObject<T extends string = string> = T extends "set" ? BulkSet : BulkRecord<T>;

/** Pairs in the table `store` of an SQLite database file, or of a private ":memory:" database. */
export declare class SQLite {
  constructor(filename: string);
  /** The value of `key`, or null. */
  get(key: string): string | null;
  /** Writes `key` = `value`; returns the number of rows the statement changed (1). */
  set(key: string, value: string): number;
  remove(key: string): void;
  /** Keys matching `key` as an SQL LIKE pattern with `*` for any run (`_` matches one character; ASCII case is ignored). */
  findKeys(key: string, notKey?: string | null): string[];
  /** Applies every entry in one transaction; nothing is applied if one fails. */
  doBulk<T extends string>(ops: ReadonlyArray<BulkRecord<T> & BulkObject<T>>): void;
  close(): void;
}

/** Pairs in a hash map in process memory. */
export declare class MemoryDB {
  constructor();
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  /** Keys matching the pattern (`*` = any run of characters, the rest a regular expression), in no particular order. */
  findKeys(key: string, notKey?: string | null): string[];
  /** Empties the map; the store stays usable. */
  close(): void;
}

/**
 * Pairs in an append-only log file of JSON lines. Every change appends one line; reads search
 * the file from its end, so the latest line of a key decides. The file is never rewritten.
 */
export declare class Dirty {
  /** Opens the log at `path` for reading and appending, creating it if it does not exist. */
  constructor(path: string);
  /** The value of the key's latest line, or null when there is none or it is a removal. */
  get(key: string): string | null;
  /** Appends one line; the value "UNDEFINED" reads back as absent. */
  set(key: string, value: string): void;
  /** Appends a removal line, whether or not the key is present. */
  remove(key: string): void;
  /** Keys matching the pattern (`*` = any run of characters, the rest a regular expression), in no particular order. */
  findKeys(key: string, notKey?: string | null): string[];
  /** Closes the file; every later call but `close` throws "File error: File not opened". */
  close(): void;
}

/**
 * Pairs in the table "store" of a Nesk file, the copy-on-write B-tree engine of this package.
 * Every `set` and `remove` is committed durably before it returns; a file left open by a
 * crashed process is repaired on its next open.
 */
export declare class KeyValueDB {
  /** Creates or opens the file at `path`; throws "DatabaseAlreadyOpen" while another instance holds it. */
  constructor(path: string);
  /** The value of `key`, or null. */
  get(key: string): string | null;
  /** Writes `key` = `value` in one durable commit. */
  set(key: string, value: string): void;
  /** Removes `key` (absent or not) in one durable commit. */
  remove(key: string): void;
  /** Keys matching the pattern (`*` = any run of characters, the rest a regular expression), in ascending byte order. */
  findKeys(key: string, notKey?: string | null): string[];
  /** Deletes the file; an open store stays usable until `close`. */
  destroy(): void;
  /** Closes the file; every later call but `close` and `destroy` throws "Db not initialized". */
  close(): void;
}
