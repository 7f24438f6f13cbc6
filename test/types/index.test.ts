// Compiled by typings.test.js with `tsc --noEmit --strict`: the lines below must type-check,
// and each line marked @ts-expect-error must not.
import { SQLite, MemoryDB, KeyValueDB, Dirty, BulkObject, ErrorCode, TarnwellError } from "tarnwell";

const db = new SQLite(":memory:");

// Records as the README shows them, inline and from a variable.
db.doBulk([
  { type: "set", key: "user:2", value: "grace" },
  { type: "remove", key: "user:1" },
  { type: "delete", key: "user:3", value: "ignored" },
]);
const batch: BulkObject[] = [{ type: "set", key: "a", value: "1" }, { type: "remove", key: "a" }];
db.doBulk(batch);
const typeFromElsewhere: string = "remove";
db.doBulk([{ type: typeFromElsewhere, key: "a" }]);

// A write without its value fails at run time, so it must not compile.
// @ts-expect-error a "set" record needs value
db.doBulk([{ type: "set", key: "a" }]);
// @ts-expect-error a "set" record needs value, also beside other records
db.doBulk([{ type: "remove", key: "b" }, { type: "set", key: "a" }]);
// @ts-expect-error a "set" record needs value, also when typed ahead
const missing: BulkObject<"set"> = { type: "set", key: "a" };
// @ts-expect-error a value is a string
db.doBulk([{ type: "set", key: "a", value: 1 }]);
// @ts-expect-error every record has a key
db.doBulk([{ type: "remove" }]);

const value: string | null = db.get("a");
const changed: number = db.set("a", "b");
const keys: string[] = db.findKeys("a*", null);
new MemoryDB().findKeys("a*", "b*");
new Dirty("x.log").close();
new KeyValueDB("x.nesk").destroy();

// Errors: code is one of the module's codes.
try {
  db.get("a");
} catch (e) {
  const error = e as TarnwellError;
  const code: ErrorCode = error.code;
  const message: string = error.message;
  if (code === "GenericFailure" || code === "InvalidArg" || code === "StringExpected") void message;
  // @ts-expect-error not a code of this module
  if (code === "NotFound") void 0;
}

void [missing, value, changed, keys];
