// Floors for the benchmarks. echo(s) is the cheapest native call that carries a string each way:
// read one string argument with one copy and hand the same text back as a new string, the floor
// under any native `get`. new Wrapped(size).get(key) is the same call as a store's method makes
// it: `this` unwrapped to its native object, the key read, and a value of `size` bytes that
// the object holds returned (as Latin-1, as the stores return ASCII text).
#include <node_api.h>

#include <cstdint>
#include <string>

namespace {

napi_value echo(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 1) {
    napi_throw_type_error(env, nullptr, "expected one string");
    return nullptr;
  }
  // The store calls copy the key out of the JavaScript string once, into a buffer on the
  // stack when it is short, and build a new result string; do the same here so the floor
  // counts both and nothing more.
  char inline_buffer[256];
  std::string heap;
  char* buffer = inline_buffer;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, argv[0], buffer, sizeof inline_buffer, &length) != napi_ok) {
    napi_throw_type_error(env, nullptr, "expected one string");
    return nullptr;
  }
  if (length + 4 >= sizeof inline_buffer) {  // perhaps cut short: ask for the length, copy again
    if (napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length) != napi_ok) return nullptr;
    heap.resize(length + 1);
    buffer = heap.data();
    if (napi_get_value_string_utf8(env, argv[0], buffer, heap.size(), &length) != napi_ok) return nullptr;
  }
  napi_value result;
  if (napi_create_string_utf8(env, buffer, length, &result) != napi_ok) return nullptr;
  return result;
}

// strings(template, count): an array of `count` new strings as long as `template`, the last
// digits of each replaced by its index. This is all that a search has left to do once it knows
// which keys matched, so it is the floor of any native `findKeys`.
napi_value strings(napi_env env, napi_value template_value, uint32_t count) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, template_value, nullptr, 0, &length) != napi_ok) return nullptr;
  std::string text(length + 1, '\0');
  if (napi_get_value_string_utf8(env, template_value, text.data(), text.size(), &length) != napi_ok) return nullptr;
  text.resize(length);
  napi_value array;
  if (napi_create_array_with_length(env, count, &array) != napi_ok) return nullptr;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = i;
    for (size_t d = text.size(); d > 0 && n > 0; d--, n /= 10) text[d - 1] = static_cast<char>('0' + n % 10);
    napi_value s;
    if (napi_create_string_utf8(env, text.data(), text.size(), &s) != napi_ok) return nullptr;
    if (napi_set_element(env, array, i, s) != napi_ok) return nullptr;
  }
  return array;
}

napi_value strings_entry(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  uint32_t count = 0;
  napi_valuetype type = napi_undefined;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 2 ||
      napi_typeof(env, argv[0], &type) != napi_ok || type != napi_string ||
      napi_get_value_uint32(env, argv[1], &count) != napi_ok) {
    napi_throw_type_error(env, nullptr, "expected a string and a count");
    return nullptr;
  }
  return strings(env, argv[0], count);
}

struct WrappedValue {
  std::string value;
};

napi_value wrapped_construct(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_value self = nullptr;
  uint32_t size = 0;
  if (napi_get_cb_info(env, info, &argc, argv, &self, nullptr) != napi_ok || argc < 1 ||
      napi_get_value_uint32(env, argv[0], &size) != napi_ok) {
    napi_throw_type_error(env, nullptr, "expected a value size");
    return nullptr;
  }
  auto* native = new WrappedValue{std::string(size, 'v')};
  auto finalize = [](napi_env, void* data, void*) { delete static_cast<WrappedValue*>(data); };
  if (napi_wrap(env, self, native, finalize, nullptr, nullptr) != napi_ok) {
    delete native;
    return nullptr;
  }
  return self;
}

napi_value wrapped_get(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  napi_value self = nullptr;
  void* native = nullptr;
  if (napi_get_cb_info(env, info, &argc, argv, &self, nullptr) != napi_ok || argc < 1 ||
      napi_unwrap(env, self, &native) != napi_ok || native == nullptr) {
    napi_throw_type_error(env, nullptr, "expected a Wrapped and a key");
    return nullptr;
  }
  char key[256];
  size_t length = 0;
  if (napi_get_value_string_utf8(env, argv[0], key, sizeof key, &length) != napi_ok) {
    napi_throw_type_error(env, nullptr, "expected a string key");
    return nullptr;
  }
  const std::string& value = static_cast<WrappedValue*>(native)->value;
  napi_value result;
  if (napi_create_string_latin1(env, value.data(), value.size(), &result) != napi_ok) return nullptr;
  return result;
}

bool export_function(napi_env env, napi_value exports, const char* name, napi_callback cb) {
  napi_value fn;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn) == napi_ok &&
         napi_set_named_property(env, exports, name, fn) == napi_ok;
}

napi_value init(napi_env env, napi_value exports) {
  if (!export_function(env, exports, "echo", echo) || !export_function(env, exports, "strings", strings_entry)) {
    return nullptr;
  }
  napi_property_descriptor get = {"get", nullptr, wrapped_get, nullptr, nullptr, nullptr, napi_default, nullptr};
  napi_value wrapped;
  if (napi_define_class(env, "Wrapped", NAPI_AUTO_LENGTH, wrapped_construct, nullptr, 1, &get, &wrapped) != napi_ok ||
      napi_set_named_property(env, exports, "Wrapped", wrapped) != napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
