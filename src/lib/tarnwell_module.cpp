// Registration: the class table and the module's entry point.
#include <node_api.h>

#include <string>
#include <vector>

#include "dirty/dirty_store.h"
#include "keyvaluedb/keyvaluedb_store.h"
#include "lib/napi_surface.h"
#include "memory/memory_store.h"
#include "sqlite/sqlite_store.h"

namespace tarnwell::napi {

// Type tags tell the classes apart when a method is called on a foreign `this`.
template <>
struct ClassTraits<SqliteStore> {
  static constexpr const char* name = "SQLite";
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

struct MethodEntry {
  const char* name;
  napi_callback callback;
};

struct ClassEntry {
  const char* name;
  napi_callback constructor;
  std::vector<MethodEntry> methods;  // in definition order
};

template <class Store>
ClassEntry entry(napi_callback constructor, std::vector<MethodEntry> methods) {
  return ClassEntry{ClassTraits<Store>::name, constructor, std::move(methods)};
}

std::vector<ClassEntry> class_table() {
  using S = SqliteStore;
  using M = MemoryStore;
  using D = DirtyStore;
  using K = KeyValueDbStore;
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

// Per-environment state, so that nothing is shared between worker threads that load the
// module. Stores not yet finalized keep it until they are.
void delete_instance_data(napi_env env, void* data, void*) {
  auto* instance = static_cast<InstanceData*>(data);
  for (napi_ref ref : instance->classes) napi_delete_reference(env, ref);
  instance->classes.clear();
  for (Receiver& last : instance->last) last.forget(env);
  InstanceData::release(instance);
}

napi_value register_classes(napi_env env, napi_value exports) {
  auto* instance = new InstanceData();
  if (napi_set_instance_data(env, instance, delete_instance_data, nullptr) != napi_ok) {
    delete instance;
    napi_throw_error(env, "GenericFailure", "Failed to set the module's instance data");
    return nullptr;
  }
  constexpr auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  for (const ClassEntry& c : class_table()) {
    napi_value klass = nullptr;
    napi_value prototype = nullptr;
    napi_ref ref = nullptr;
    // Every callback carries the environment's state as its data.
    napi_status s = napi_define_class(env, c.name, NAPI_AUTO_LENGTH, c.constructor, instance, 0,
                                      nullptr, &klass);
    if (s == napi_ok) s = napi_create_reference(env, klass, 1, &ref);
    if (s == napi_ok) instance->classes.push_back(ref);
    // Methods go on the prototype as plain functions rather than class members: the host
    // would otherwise refuse a foreign `this` itself, before the unwrap check can name the class.
    if (s == napi_ok) s = napi_get_named_property(env, klass, "prototype", &prototype);
    for (const MethodEntry& m : c.methods) {
      if (s != napi_ok) break;
      napi_value function = nullptr;
      s = napi_create_function(env, m.name, NAPI_AUTO_LENGTH, m.callback, instance, &function);
      if (s != napi_ok) break;
      napi_property_descriptor property = {m.name,  nullptr, nullptr,    nullptr,
                                           nullptr, function, attributes, nullptr};
      s = napi_define_properties(env, prototype, 1, &property);
    }
    if (s == napi_ok) s = napi_set_named_property(env, exports, c.name, klass);
    if (s != napi_ok) {
      throw_error(env, host_error(s, std::string("Failed to register class `") + c.name +
                                         "` generate by struct `" + c.name + "`"));
      return nullptr;
    }
  }
  return exports;
}

}  // namespace
}  // namespace tarnwell::napi

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tarnwell::napi::register_classes(env, exports);
}
