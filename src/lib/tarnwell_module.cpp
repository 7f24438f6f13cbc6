// The module `tarnwell`: the class table of the four store classes and the entry point.
#include <node_api.h>

#include <vector>

#include "dirty/dirty_store.h"
#include "keyvaluedb/keyvaluedb_store.h"
#include "lib/napi_surface.h"
#include "lib/registration.h"
#include "memory/memory_store.h"
#include "sqlite/sqlite_store.h"

namespace tarnwell::napi {

// Type tags tell the classes apart when a method is called on a foreign `this`.
template <>
struct ClassTraits<SqliteStore> {
  // The same string becomes the class's own name and its property on the exports object, so
  // changing it changes what JavaScript code must import.
  static constexpr const char* name = "SQLite";
  // The first half is the same in each tag of both modules, so the second half alone separates the
  // classes: 1 to 4 here, 5 to 7 in `tarnwell/nesk`. A further class in either module would start
  // at 8.
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000001ULL};
};
template <>
struct ClassTraits<MemoryStore> {
  static constexpr const char* name = "MemoryDB";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000002ULL};
};
template <>
struct ClassTraits<DirtyStore> {
  static constexpr const char* name = "Dirty";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000003ULL};
};
template <>
struct ClassTraits<KeyValueDbStore> {
  static constexpr const char* name = "KeyValueDB";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000004ULL};
  // An engine file left open keeps its repair mark; the next open would repair it.
  static constexpr bool closes_at_exit = true;
};

namespace {

// The table is only needed while register_classes runs: its names are string literals and its
// callbacks plain function pointers, so nothing handed to the host points into the vectors.
std::vector<ClassEntry> class_table() {
  using S = SqliteStore;
  using M = MemoryStore;
  using D = DirtyStore;
  using K = KeyValueDbStore;
  // Each entry leaves `exported` at its default of true, so JavaScript can construct all four
  // classes itself. The order here is the order of the references kept in the environment's state.
  return {
      entry<S>(construct<S, &S::create>,
               {{"close", method<S, &S::close>},
                {"doBulk", method<S, &S::doBulk>},
                {"findKeys", method<S, &S::findKeys>},
                {"get", method<S, &S::get>},
                {"remove", method<S, &S::remove>},
                {"set", method<S, &S::set>}}),
      entry<M>(construct<M, &M::create>,
               {{"close", method<M, &M::close>},
                {"findKeys", method<M, &M::findKeys>},
                {"get", method<M, &M::get>},
                {"remove", method<M, &M::remove>},
                {"set", method<M, &M::set>}}),
      entry<D>(construct<D, &D::create>,
               {{"close", method<D, &D::close>},
                {"findKeys", method<D, &D::findKeys>},
                {"get", method<D, &D::get>},
                {"remove", method<D, &D::remove>},
                {"set", method<D, &D::set>}}),
      entry<K>(construct<K, &K::create>,
               {{"close", method<K, &K::close>},
                {"destroy", method<K, &K::destroy>},
                {"findKeys", method<K, &K::findKeys>},
                {"get", method<K, &K::get>},
                {"remove", method<K, &K::remove>},
                {"set", method<K, &K::set>}}),
  };
}

}  // namespace
}  // namespace tarnwell::napi

// Node.js looks this symbol up by its exact name, which `extern "C"` keeps unmangled, and calls it
// for each environment that loads the addon.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // When a class fails to register, the result is null and an exception is thrown; classes before
  // it in the table are already set on `exports`.
  return tarnwell::napi::register_classes(env, exports, tarnwell::napi::class_table());
}
