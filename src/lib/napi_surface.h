// The class surface: one generic path for every constructor and method of every class.
// A class contributes its JavaScript name, its type tag and its store operations; reading
// arguments, unwrapping `this`, building results and throwing are written once, here.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/store_error.h"
#include "common/utf8.h"
#include "database/database_session.h"
#include "lib/instance_data.h"
#include "sqlite/bulk_object.h"

namespace tarnwell::napi {

// Throws `error` into JavaScript (the module's only throwing routine).
void throw_error(napi_env env, StoreError error);

StoreError host_error(napi_status status, std::string message);

// A string argument, read in place: short texts (nearly all keys) live in the inline
// buffer, so reading one costs no allocation.
class TextArg {
 public:
  TextArg() = default;
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;

  std::string_view view() const noexcept { return {data_, size_}; }
  // Room for `capacity` bytes; the previous contents are dropped.
  char* reserve(std::size_t capacity);
  void set_size(std::size_t size) noexcept { size_ = size; }
  static constexpr std::size_t kInline = 256;

 private:
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t size_ = 0;
};

// The options of a range read, read in place; `query` views the two texts.
struct RangeArg {
  TextArg start;
  TextArg end;
  RangeQuery query;
  operator const RangeQuery&() const noexcept { return query; }
};

// Argument readers, one per argument kind.
Result<void> read_text(napi_env env, napi_value value, TextArg& out);
Result<std::string> read_string(napi_env env, napi_value value);
Result<std::vector<BulkObject>> read_bulk_objects(napi_env env, napi_value value);
// `undefined`, `null` or an object of optional start, end, limit and reverse.
Result<void> read_range_query(napi_env env, napi_value value, RangeArg& out);
// How a value that has the wrong type is shown in an error message.
Result<std::string> describe_value(napi_env env, napi_value value);

// Result builders, one per result kind. A result may view a store's memory: each builder
// makes every string it needs before it does anything that can run JavaScript.
Result<napi_value> make_undefined(napi_env env);
Result<napi_value> make_string(napi_env env, std::string_view text);
Result<napi_value> make_string(napi_env env, StoredText text);
Result<napi_value> make_value(napi_env env, const std::optional<std::string>& text);
Result<napi_value> make_value(napi_env env, const std::optional<std::string_view>& text);
Result<napi_value> make_value(napi_env env, const std::string& text);
Result<napi_value> make_value(napi_env env, std::int32_t number);
Result<napi_value> make_value(napi_env env, const std::vector<std::string>& list);
Result<napi_value> make_value(napi_env env, const std::vector<std::string_view>& list);
Result<napi_value> make_value(napi_env env, const std::optional<StoredText>& text);
Result<napi_value> make_value(napi_env env, const std::vector<StoredText>& list);
Result<napi_value> make_value(napi_env env, std::span<const StoredText> list);
Result<napi_value> make_value(napi_env env, bool flag);
Result<napi_value> make_value(napi_env env, std::uint64_t number);
// The texts of the pairs in one array: key, value, key, value, ...
Result<napi_value> make_texts(napi_env env, const std::vector<StoredPair>& pairs);

// What a class tells the surface about itself.
template <class Store>
struct ClassTraits;  // static constexpr const char* name; static constexpr napi_type_tag tag;
                     // optional: static constexpr bool closes_at_exit = true;

namespace detail {

// The owned form of each parameter type a store operation may take.
template <class P>
struct ArgKind;
// Each reads one argument into its owned form in place.
template <>
struct ArgKind<std::string_view> {
  using Owned = TextArg;
  static Result<void> read(napi_env env, napi_value v, Owned& out) { return read_text(env, v, out); }
};
template <>
struct ArgKind<std::optional<std::string_view>> {
  using Owned = std::optional<TextArg>;
  static Result<void> read(napi_env env, napi_value v, Owned& out) {
    napi_valuetype type;
    napi_status s = napi_typeof(env, v, &type);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
    if (type == napi_undefined || type == napi_null) return {};
    return read_text(env, v, out.emplace());
  }
};
template <>
struct ArgKind<RangeQuery> {
  using Owned = RangeArg;
  static Result<void> read(napi_env env, napi_value v, Owned& out) { return read_range_query(env, v, out); }
};
template <>
struct ArgKind<std::vector<BulkObject>> {
  using Owned = std::vector<BulkObject>;
  static Result<void> read(napi_env env, napi_value v, Owned& out) {
    auto r = read_bulk_objects(env, v);
    if (!r) return nesk::forward_error(r);
    out = std::move(*r);
    return {};
  }
};
template <class P>
using Arg = ArgKind<std::remove_cvref_t<P>>;

template <class P>
decltype(auto) pass(typename Arg<P>::Owned& owned) {
  if constexpr (std::is_same_v<std::remove_cvref_t<P>, std::optional<std::string_view>>) {
    return owned ? std::optional<std::string_view>(owned->view()) : std::optional<std::string_view>();
  } else if constexpr (std::is_same_v<std::remove_cvref_t<P>, std::string_view>) {
    return owned.view();
  } else {
    return (owned);
  }
}

// Reads argv[0..] into `out` left to right; stops at the first failure.
template <class... P, std::size_t... I>
bool read_args(napi_env env, napi_value* argv, std::tuple<typename Arg<P>::Owned...>& out,
               StoreError& error, std::index_sequence<I...>) {
  auto read_one = [&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    using Kind = Arg<std::tuple_element_t<i, std::tuple<P...>>>;
    auto r = Kind::read(env, argv[i], std::get<i>(out));
    if (!r) {
      error = std::move(r).error();
      return false;
    }
    return true;
  };
  (void)read_one;  // unused for operations without arguments
  return (read_one(std::integral_constant<std::size_t, I>{}) && ...);
}

template <class R>
Result<napi_value> to_js(napi_env env, Result<R>& result) {
  if (!result) return nesk::unexpected(std::move(result).error());
  if constexpr (std::is_void_v<R>) {
    return make_undefined(env);
  } else {
    return make_value(env, *result);
  }
}

template <class Store>
constexpr std::size_t receiver_slot() {
  constexpr std::uint64_t slot = ClassTraits<Store>::tag.upper;
  static_assert(slot < InstanceData::kClasses, "a class's tag names its receiver slot");
  return slot;
}

template <class Store>
Result<Store*> unwrap(napi_env env, napi_value self) {
  auto refused = [](napi_status status) {
    return nesk::unexpected(host_error(status, std::string("Failed to unwrap exclusive reference of `") +
                                                   ClassTraits<Store>::name + "` type from napi value"));
  };
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, self, &ClassTraits<Store>::tag, &tagged);
  if (s != napi_ok) return refused(s);
  if (!tagged) return refused(napi_invalid_arg);
  void* native = nullptr;
  s = napi_unwrap(env, self, &native);
  if (s != napi_ok || native == nullptr) return refused(s == napi_ok ? napi_invalid_arg : s);
  return static_cast<Store*>(native);
}

// The store behind `this` when it is the instance of the class's last call, else null.
// Both host lookups of unwrap cost more than most store operations, so a call on that same
// instance skips them: a live instance that once passed them still carries its tag and its
// store.
template <class Store>
Store* remembered(napi_env env, InstanceData* state, napi_value self) {
  if (state == nullptr) return nullptr;
  const Receiver& last = state->last[receiver_slot<Store>()];
  if (last.store == nullptr) return nullptr;
  napi_value instance = nullptr;
  bool same = false;
  if (napi_get_reference_value(env, last.instance, &instance) != napi_ok || instance == nullptr ||
      napi_strict_equals(env, instance, self, &same) != napi_ok || !same) {
    return nullptr;
  }
  return static_cast<Store*>(last.store);
}

// Any other `this` is unwrapped, and becomes the one remembered.
template <class Store>
Result<Store*> receiver(napi_env env, InstanceData* state, napi_value self) {
  if (Store* store = remembered<Store>(env, state, self)) return store;
  auto store = unwrap<Store>(env, self);
  if (store && state != nullptr) state->last[receiver_slot<Store>()].remember(env, self, *store);
  return store;
}

template <class F>
struct Signature;
template <class Store, class R, class... P>
struct Signature<Result<R> (Store::*)(P...)> {
  using Return = R;
  using Params = std::tuple<P...>;
};
template <class R, class... P>
struct Signature<Result<R> (*)(P...)> {
  using Return = R;
  using Params = std::tuple<P...>;
};

// A store whose class says so is closed when its environment ends (a worker thread ending,
// the process exiting normally) if it is still open then: a store that is never collected
// would otherwise never release what it holds. Its `close` unregisters the hook.
template <class Store>
constexpr bool closes_at_exit() {
  if constexpr (requires { ClassTraits<Store>::closes_at_exit; }) {
    return ClassTraits<Store>::closes_at_exit;
  } else {
    return false;
  }
}

template <class Store>
void close_at_exit(void* store) {
  // A store whose `close` may refuse (as a database does while a transaction runs) has a
  // release that never does.
  auto* s = static_cast<Store*>(store);
  if constexpr (requires { s->release_at_exit(); }) {
    s->release_at_exit();
  } else {
    (void)s->close();
  }
}

template <class Store>
void forget_exit_hook(napi_env env, Store* store) {
  // Removing a hook that already ran or was removed does nothing.
  if constexpr (closes_at_exit<Store>()) napi_remove_env_cleanup_hook(env, close_at_exit<Store>, store);
}

// Not constexpr: sanitizer builds do not fold a comparison of member pointers.
template <class Store, auto Method>
bool is_close() {
  if constexpr (!requires { &Store::close; }) {
    return false;
  } else if constexpr (std::is_same_v<decltype(Method), decltype(&Store::close)>) {
    return Method == &Store::close;
  } else {
    return false;
  }
}

// `hint` is the environment's instance data, which the store holds until here.
template <class Store>
void finalize(napi_env env, void* data, void* hint) {
  forget_exit_hook(env, static_cast<Store*>(data));
  auto* state = static_cast<InstanceData*>(hint);
  Receiver& last = state->last[receiver_slot<Store>()];
  if (last.store == data) last.forget(env);
  delete static_cast<Store*>(data);
  InstanceData::release(state);
}

template <class Params>
struct Caller;
template <class... P>
struct Caller<std::tuple<P...>> {
  using Owned = std::tuple<typename Arg<P>::Owned...>;
  static constexpr std::size_t arity = sizeof...(P);

  template <class F>
  static auto call(napi_env env, napi_value* argv, F&& f)
      -> decltype(f(pass<P>(std::declval<typename Arg<P>::Owned&>())...)) {
    Owned owned;
    StoreError error;
    if (!read_args<P...>(env, argv, owned, error, std::index_sequence_for<P...>{})) {
      return nesk::unexpected(std::move(error));
    }
    return std::apply([&](auto&... o) { return f(pass<P>(o)...); }, owned);
  }
};

// Reads the call information with room for `arity` arguments (missing ones read as
// undefined), `this`, and the environment's instance data, which every callback carries.
inline napi_status call_info(napi_env env, napi_callback_info info, std::size_t arity,
                             napi_value* argv, napi_value* self, InstanceData** state) {
  std::size_t argc = arity;
  void* data = nullptr;
  const napi_status s = napi_get_cb_info(env, info, &argc, argv, self, &data);
  *state = static_cast<InstanceData*>(data);
  return s;
}
StoreError call_info_failed(napi_status status);

// Tags `self` and wraps `made` in it; on success the JavaScript object owns the store.
template <class Store>
Result<napi_value> bind_store(napi_env env, InstanceData* state, napi_value self, std::unique_ptr<Store>& made) {
  const char* failed = "Failed to initialize class `constructor`";
  napi_status s = napi_type_tag_object(env, self, &ClassTraits<Store>::tag);
  if (s != napi_ok) return nesk::unexpected(host_error(s, failed));
  if constexpr (closes_at_exit<Store>()) {
    s = napi_add_env_cleanup_hook(env, close_at_exit<Store>, made.get());
    if (s != napi_ok) return nesk::unexpected(host_error(s, failed));
  }
  // On failure `made` still owns the store and destroys it.
  s = napi_wrap(env, self, made.get(), finalize<Store>, state, nullptr);
  if (s != napi_ok) {
    forget_exit_hook(env, made.get());
    return nesk::unexpected(host_error(s, failed));
  }
  made.release();
  state->hold();
  return self;
}

}  // namespace detail

namespace detail {

// Runs a callback body and throws its failure: the one exit from native code to JavaScript.
// Nothing that goes wrong below may end the host process: an exception that escapes a
// store (out of memory, say) is reported like any other failure.
template <class Body>
napi_value run(napi_env env, Body&& body) {
  Result<napi_value> result = [&]() -> Result<napi_value> {
    try {
      return body();
    } catch (const std::exception& e) {
      return fail(std::string("internal error: ") + e.what());
    } catch (...) {
      return fail("internal error");
    }
  }();
  if (!result) {
    throw_error(env, std::move(result).error());
    return nullptr;
  }
  return *result;
}

}  // namespace detail

// The callback of a method: unwrap `this`, read the arguments, run, convert.
template <class Store, auto Method>
napi_value method(napi_env env, napi_callback_info info) {
  using Call = detail::Caller<typename detail::Signature<decltype(Method)>::Params>;
  return detail::run(env, [&]() -> Result<napi_value> {
    napi_value argv[Call::arity == 0 ? 1 : Call::arity];
    napi_value self = nullptr;
    InstanceData* state = nullptr;
    napi_status s = detail::call_info(env, info, Call::arity, argv, &self, &state);
    if (s != napi_ok) return nesk::unexpected(detail::call_info_failed(s));
    Store* store = detail::remembered<Store>(env, state, self);
    if (store == nullptr) {
      auto unwrapped = detail::receiver<Store>(env, state, self);
      if (!unwrapped) return nesk::forward_error(unwrapped);
      store = *unwrapped;
    }
    auto result = Call::call(env, argv, [&](auto&&... a) { return (store->*Method)(a...); });
    // A close that was refused leaves the store open, and the hook with it.
    if (detail::is_close<Store, Method>() && result) detail::forget_exit_hook(env, store);
    return detail::to_js(env, result);
  });
}

// The constructor callback: read the arguments, build the store, tag and wrap `this`.
template <class Store, auto Create>
napi_value construct(napi_env env, napi_callback_info info) {
  using Call = detail::Caller<typename detail::Signature<decltype(Create)>::Params>;
  return detail::run(env, [&]() -> Result<napi_value> {
    napi_value argv[Call::arity == 0 ? 1 : Call::arity];
    napi_value self = nullptr;
    InstanceData* state = nullptr;
    napi_status status = detail::call_info(env, info, Call::arity, argv, &self, &state);
    if (status != napi_ok) return nesk::unexpected(detail::call_info_failed(status));
    napi_value new_target = nullptr;
    if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) {
      return fail(Status::InvalidArg, std::string("Class constructor ") +
                                          ClassTraits<Store>::name +
                                          " cannot be invoked without 'new'");
    }
    Result<std::unique_ptr<Store>> made =
        Call::call(env, argv, [](auto&&... a) { return Create(a...); });
    if (!made) return nesk::forward_error(made);
    return detail::bind_store(env, state, self, *made);
  });
}

// The constructor callback of a class whose instances native code makes (make_instance):
// it takes the store handed to it. Called from JavaScript, it refuses.
template <class Store>
napi_value adopt(napi_env env, napi_callback_info info) {
  return detail::run(env, [&]() -> Result<napi_value> {
    napi_value self = nullptr;
    InstanceData* state = nullptr;
    napi_status status = detail::call_info(env, info, 0, nullptr, &self, &state);
    if (status != napi_ok) return nesk::unexpected(detail::call_info_failed(status));
    if (state == nullptr || state->constructing == nullptr || state->constructing_tag != &ClassTraits<Store>::tag) {
      return fail(Status::InvalidArg, std::string(ClassTraits<Store>::name) + " cannot be constructed: " +
                                          ClassTraits<Store>::made_by);
    }
    std::unique_ptr<Store> store(static_cast<Store*>(state->constructing));
    state->constructing = nullptr;  // taken: from here on `store` owns it
    state->constructing_tag = nullptr;
    return detail::bind_store(env, state, self, store);
  });
}

// A new instance of the class registered as `klass` for `store`.
template <class Store>
Result<napi_value> make_instance(napi_env env, InstanceData* state, std::size_t klass, std::unique_ptr<Store> store) {
  napi_value constructor = nullptr;
  napi_status s = napi_get_reference_value(env, state->classes.at(klass), &constructor);
  if (s != napi_ok || constructor == nullptr) {
    return nesk::unexpected(host_error(s, std::string("Failed to find class `") + ClassTraits<Store>::name + "`"));
  }
  state->constructing = store.get();
  state->constructing_tag = &ClassTraits<Store>::tag;
  napi_value instance = nullptr;
  s = napi_new_instance(env, constructor, 0, nullptr, &instance);
  if (state->constructing == nullptr) {
    store.release();  // the constructor took it
  } else {
    state->constructing = nullptr;
    state->constructing_tag = nullptr;
  }
  if (s != napi_ok) {
    return nesk::unexpected(host_error(s, std::string("Failed to create `") + ClassTraits<Store>::name + "` instance"));
  }
  return instance;
}

}  // namespace tarnwell::napi
