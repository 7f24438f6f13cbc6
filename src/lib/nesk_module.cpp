// The module `tarnwell/nesk`: the engine for JavaScript. It exports `Database`; its tables
// and transactions are instances of two more classes that only this module makes.
#include <node_api.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/database_handles.h"
#include "lib/napi_surface.h"
#include "lib/registration.h"

namespace tarnwell::napi {

// Tags after those of the four store classes: the two addons may be loaded side by side.
template <>
struct ClassTraits<DatabaseStore> {
  static constexpr const char* name = "Database";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000005ULL};
  // An engine file left open keeps its repair mark; the next open would repair it.
  static constexpr bool closes_at_exit = true;
};
// A table or a transaction holds its database open, so each closes it at exit too.
template <>
struct ClassTraits<TableStore> {
  static constexpr const char* name = "Table";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000006ULL};
  static constexpr bool closes_at_exit = true;
  static constexpr const char* made_by = "tables come from Database#table and Transaction#table";
};
template <>
struct ClassTraits<TransactionStore> {
  static constexpr const char* name = "Transaction";
  static constexpr napi_type_tag tag = {0x7461726e77656c6cULL, 0x0000000000000007ULL};
  static constexpr bool closes_at_exit = true;
  static constexpr const char* made_by = "transactions come from Database#transaction";
};

namespace {

// The classes in the order of the class table.
enum ClassIndex : std::size_t { kDatabaseClass, kTableClass, kTransactionClass };

// The callback of a method that needs the host itself, to make an instance or to call back
// into JavaScript: `body` gets the store behind `this`, the arguments as they came and the
// environment's state.
template <class Store, std::size_t Arity, class Body>
napi_value host_method(napi_env env, napi_callback_info info, Body&& body) {
  return detail::run(env, [&]() -> Result<napi_value> {
    napi_value argv[Arity];
    napi_value self = nullptr;
    InstanceData* state = nullptr;
    napi_status s = detail::call_info(env, info, Arity, argv, &self, &state);
    if (s != napi_ok) return nesk::unexpected(detail::call_info_failed(s));
    auto store = detail::receiver<Store>(env, state, self);
    if (!store) return nesk::forward_error(store);
    return body(**store, argv, state);
  });
}

// Database#table(name) and Transaction#table(name): the table in the owner's scope.
template <class Owner>
napi_value table(napi_env env, napi_callback_info info) {
  return host_method<Owner, 1>(env, info, [&](Owner& owner, napi_value* argv, InstanceData* state) -> Result<napi_value> {
    auto name = read_string(env, argv[0]);
    if (!name) return nesk::forward_error(name);
    // A table of a closed database or of a transaction that has ended could only throw.
    if (auto ok = owner.session()->check(owner.scope()); !ok) return nesk::forward_error(ok);
    return make_instance(env, state, kTableClass,
                         std::make_unique<TableStore>(owner.session(), std::move(*name), owner.scope()));
  });
}

// Turns [key, value, key, value, ...] into [{ key, value }, ...]. Objects made in JavaScript
// take their shape from a literal; made through Node-API, every property of every pair goes
// through the host's generic property store, which costs more than the rest of a range read.
// A fixed text of this module, compiled once per environment.
constexpr const char* kPairMaker =
    "(function pairs(texts) {\n"
    "  const out = [];\n"
    "  for (let i = 0, j = 0; i < texts.length; i += 2, j++) out[j] = { key: texts[i], value: texts[i + 1] };\n"
    "  return out;\n"
    "})";

napi_status make_pair_maker(napi_env env, InstanceData* state) {
  napi_value source = nullptr;
  napi_value maker = nullptr;
  napi_status s = napi_create_string_utf8(env, kPairMaker, NAPI_AUTO_LENGTH, &source);
  if (s == napi_ok) s = napi_run_script(env, source, &maker);
  if (s == napi_ok) s = napi_create_reference(env, maker, 1, &state->helper);
  return s;
}

// getRange(options) of each class: the pairs in range as { key, value } objects.
template <class Store>
napi_value get_range(napi_env env, napi_callback_info info) {
  return host_method<Store, 1>(env, info, [&](Store& store, napi_value* argv, InstanceData* state) -> Result<napi_value> {
    RangeArg range;
    if (auto read = read_range_query(env, argv[0], range); !read) return nesk::forward_error(read);
    auto pairs = store.getRange(range.query);
    if (!pairs) return nesk::forward_error(pairs);
    auto texts = make_texts(env, *pairs);
    if (!texts) return texts;
    napi_value maker = nullptr;
    napi_value undefined = nullptr;
    napi_value result = nullptr;
    napi_status s = napi_get_reference_value(env, state->helper, &maker);
    if (s == napi_ok) s = napi_get_undefined(env, &undefined);
    if (s == napi_ok) s = napi_call_function(env, undefined, maker, 1, &*texts, &result);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create the pairs of the range"));
    return result;
  });
}

// Whether `value` is a promise or another thenable: an object or function whose `then` is a
// function. A getter of `then` that throws leaves its exception pending.
Result<bool> is_thenable(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
  if (type != napi_object && type != napi_function) return false;
  napi_value then = nullptr;
  s = napi_get_named_property(env, value, "then", &then);
  if (s == napi_ok) s = napi_typeof(env, then, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get property with field `then`"));
  return type == napi_function;
}

// Database#transaction(fn): calls fn(txn) once, inside one write transaction, and commits it
// when fn returns; when fn throws, the transaction is aborted and the exception goes on.
napi_value transaction(napi_env env, napi_callback_info info) {
  return host_method<DatabaseStore, 1>(env, info, [&](DatabaseStore& db, napi_value* argv,
                                                        InstanceData* state) -> Result<napi_value> {
    napi_valuetype type;
    napi_status s = napi_typeof(env, argv[0], &type);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
    if (type != napi_function) {
      auto shown = describe_value(env, argv[0]);
      if (!shown) return nesk::forward_error(shown);
      return fail(Status::FunctionExpected, *shown + " is not a function");
    }
    DatabaseSession& session = *db.session();
    auto scope = session.begin();
    if (!scope) return nesk::forward_error(scope);
    // Whatever way this call ends without a commit, the transaction is aborted.
    struct AbortUnlessCommitted {
      DatabaseSession& session;
      Scope scope;
      ~AbortUnlessCommitted() { session.abort(scope); }
    } guard{session, *scope};

    auto txn = make_instance(env, state, kTransactionClass, std::make_unique<TransactionStore>(db.session(), *scope));
    if (!txn) return nesk::forward_error(txn);
    napi_value undefined = nullptr;
    s = napi_get_undefined(env, &undefined);
    napi_value result = nullptr;
    if (s == napi_ok) s = napi_call_function(env, undefined, argv[0], 1, &*txn, &result);
    // fn threw: its exception is pending and is what the caller gets.
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to call the transaction function"));
    auto thenable = is_thenable(env, result);
    if (!thenable) return nesk::forward_error(thenable);
    if (*thenable) {
      return fail("Transaction function returned a promise: a transaction cannot span an await, so it was aborted");
    }
    auto committed = session.commit(*scope);
    if (!committed) return nesk::forward_error(committed);
    return result;
  });
}

std::vector<ClassEntry> class_table() {
  using D = DatabaseStore;
  using T = TableStore;
  using X = TransactionStore;
  // In the order of ClassIndex.
  return {
      entry<D>(construct<D, &D::create>,
               {{"close", method<D, &D::close>},
                {"count", method<D, &D::count>},
                {"get", method<D, &D::get>},
                {"getRange", get_range<D>},
                {"remove", method<D, &D::remove>},
                {"set", method<D, &D::set>},
                {"table", table<D>},
                {"tables", method<D, &D::tables>},
                {"transaction", transaction}}),
      entry<T>(adopt<T>,
               {{"count", method<T, &T::count>},
                {"get", method<T, &T::get>},
                {"getRange", get_range<T>},
                {"remove", method<T, &T::remove>},
                {"set", method<T, &T::set>}},
               /*exported=*/false),
      entry<X>(adopt<X>,
               {{"count", method<X, &X::count>},
                {"get", method<X, &X::get>},
                {"getRange", get_range<X>},
                {"remove", method<X, &X::remove>},
                {"set", method<X, &X::set>},
                {"table", table<X>}},
               /*exported=*/false),
  };
}

}  // namespace
}  // namespace tarnwell::napi

namespace tarnwell::napi {
namespace {

napi_value register_module(napi_env env, napi_value exports) {
  napi_value registered = register_classes(env, exports, class_table());
  if (registered == nullptr) return nullptr;
  void* data = nullptr;
  napi_status s = napi_get_instance_data(env, &data);
  if (s == napi_ok) s = make_pair_maker(env, static_cast<InstanceData*>(data));
  if (s != napi_ok) {
    throw_error(env, host_error(s, "Failed to make the pair maker of `Database`"));
    return nullptr;
  }
  return registered;
}

}  // namespace
}  // namespace tarnwell::napi

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tarnwell::napi::register_module(env, exports);
}
